#include "shell/gtk/keyboard_grab.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#undef Status  // Xlib's macro; the name is this program's own result type

#include <atomic>
#include <cstdio>

#include "platform/warning.hpp"
#include "shell/gtk/held_keyboard.hpp"

namespace kw::gtk {

namespace {

constexpr const char* kGrabFailed = "cannot grab the keyboard: {}";
// Off screen and one pixel: the sink only has to exist and be mapped.
constexpr int kSinkPosition = -100;
constexpr int kSinkSize = 1;

// A Wayland compositor sends each key to the surface that has the keyboard
// focus, and a client cannot take the keyboard from the others: GDK's grab only
// steers the keys that reach our own windows. GDK also asks the compositor to
// hold back its own shortcuts, which needs this protocol.
constexpr const char* kShortcutsInhibitor = "zwp_keyboard_shortcuts_inhibit_manager_v1";
constexpr const char* kWaylandFilterLimit =
    "Warning: on a Wayland session the Away Mode keyboard filter covers only this program's windows: other "
    "programs still receive the keys sent to them";
constexpr const char* kNoShortcutInhibition = ", and this compositor keeps its own keyboard shortcuts";

// Once per process, the first time the keyboard is taken on a Wayland display.
void tell_wayland_limits(GdkDisplay* display) {
  if (!GDK_IS_WAYLAND_DISPLAY(display)) return;
  static std::atomic<bool> told{false};
  if (told.exchange(true)) return;
  const bool inhibits = gdk_wayland_display_query_registry(display, kShortcutsInhibitor);
  platform::write_warning(std::string(kWaylandFilterLimit) + (inhibits ? "" : kNoShortcutInhibition));
}

const char* grab_status_text(GdkGrabStatus status) {
  switch (status) {
    case GDK_GRAB_ALREADY_GRABBED:
      return "already grabbed";
    case GDK_GRAB_INVALID_TIME:
      return "invalid time";
    case GDK_GRAB_NOT_VIEWABLE:
      return "window not viewable";
    case GDK_GRAB_FROZEN:
      return "frozen";
    default:
      return "failed";
  }
}

// While the keyboard is grabbed for a window on a Wayland display, every key
// event that reaches another window of ours (the compositor gives the focus to
// whichever it likes: a cover of another output, the main window) is handed
// to the grab window instead, as an X11 grab does.
GdkWindow* key_target = nullptr;  // weak, cleared if it goes
bool steering_installed = false;

void steer(GdkEvent* event, gpointer) {
  const bool key = event->type == GDK_KEY_PRESS || event->type == GDK_KEY_RELEASE;
  if (!key || !key_target || !event->key.window || gdk_window_get_toplevel(event->key.window) == key_target)
    return gtk_main_do_event(event);
  GdkEvent* steered = gdk_event_copy(event);
  g_object_unref(steered->key.window);
  steered->key.window = GDK_WINDOW(g_object_ref(key_target));
  gtk_main_do_event(steered);
  gdk_event_free(steered);
}

void steer_wayland_keys_to(GdkWindow* target) {
  if (target && !GDK_IS_WAYLAND_DISPLAY(gdk_window_get_display(target))) return;
  if (key_target) g_object_remove_weak_pointer(G_OBJECT(key_target), reinterpret_cast<gpointer*>(&key_target));
  key_target = target ? gdk_window_get_toplevel(target) : nullptr;
  if (!key_target) return;
  g_object_add_weak_pointer(G_OBJECT(key_target), reinterpret_cast<gpointer*>(&key_target));
  if (!steering_installed) {
    // GTK's own handler stays the one that does the work.
    gdk_event_handler_set(steer, nullptr, nullptr);
    steering_installed = true;
  }
}

}  // namespace

Status grab_whole_keyboard(GdkWindow* window, bool toolkit_inhibits) {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
  // The keyboard alone: only such a grab on a toplevel asks a Wayland
  // compositor to hold back its shortcuts. A tablet's stylus grabbed too (a
  // grab that steers only our own windows' events there) keeps GDK from asking.
  auto capabilities = GDK_SEAT_CAPABILITY_KEYBOARD;
  if (!toolkit_inhibits && GDK_IS_WAYLAND_DISPLAY(gdk_window_get_display(window)))
    capabilities = static_cast<GdkSeatCapabilities>(capabilities | GDK_SEAT_CAPABILITY_TABLET_STYLUS);
  GdkGrabStatus status = gdk_seat_grab(seat, window, capabilities, FALSE, nullptr, nullptr, nullptr, nullptr);
  if (status != GDK_GRAB_SUCCESS) return fail(fill(kGrabFailed, grab_status_text(status)));
  steer_wayland_keys_to(window);
  tell_wayland_limits(gdk_window_get_display(window));
  return {};
}

void release_whole_keyboard(GdkDisplay* display) {
  steer_wayland_keys_to(nullptr);
  gdk_seat_ungrab(gdk_display_get_default_seat(display));
}

KeyboardSink::KeyboardSink() = default;
KeyboardSink::~KeyboardSink() { release(); }

void KeyboardSink::grab() {
  release();
  make_window();
}

void KeyboardSink::make_window() {
  GdkWindowAttr attributes{};
  attributes.wclass = GDK_INPUT_ONLY;
  attributes.window_type = GDK_WINDOW_TEMP;
  attributes.x = kSinkPosition;
  attributes.y = kSinkPosition;
  attributes.width = kSinkSize;
  attributes.height = kSinkSize;
  attributes.event_mask = GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK;
  window_ = gdk_window_new(nullptr, &attributes, GDK_WA_X | GDK_WA_Y);
  // GDK makes only temporary windows that draw override-redirect; an input-only
  // one would be framed by the window manager and listed among the desktop's windows.
  gdk_window_set_override_redirect(window_, TRUE);
  gdk_window_show(window_);
  if (GDK_IS_X11_WINDOW(window_)) gdk_window_add_filter(window_, on_event, this);
  held_ = std::make_unique<HeldKeyboard>(window_);
  held_->hold();
}

void KeyboardSink::release() {
  if (remake_) g_source_remove(std::exchange(remake_, 0));
  if (!window_) return;
  held_->release();
  held_.reset();
  if (GDK_IS_X11_WINDOW(window_)) gdk_window_remove_filter(window_, on_event, this);
  gdk_window_destroy(window_);
  window_ = nullptr;
}

// Another client destroyed the window: the keyboard's grab went with it, so a
// new window takes it once GDK has let the old one go.
GdkFilterReturn KeyboardSink::on_event(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  auto* sink = static_cast<KeyboardSink*>(self);
  if (static_cast<XEvent*>(xevent)->type == DestroyNotify && !sink->remake_) {
    sink->remake_ = g_idle_add(
        +[](gpointer data) {
          auto* again = static_cast<KeyboardSink*>(data);
          again->remake_ = 0;
          again->release();
          again->make_window();
          return G_SOURCE_REMOVE;
        },
        sink);
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace kw::gtk
