#include "shell/gtk/shortcut_inhibitor.hpp"

#include <gdk/gdkwayland.h>

#include <cstring>
#include <utility>

#include "keyboard-shortcuts-inhibit-unstable-v1-client-protocol.h"
#include "platform/warning.hpp"

namespace kw::gtk {

namespace {

constexpr const char* kNotHeld =
    "Warning: the compositor does not hold back its own keyboard shortcuts for the away lock (refused, or lifted by "
    "the user): they work over the lock";

constexpr guint kJudgeDelayMs = 500;
// A request left unanswered while its window held the focus at this many
// checks in a row was turned down: gnome-shell says nothing to a Deny (the
// user's, or one remembered for the program).
constexpr int kSilentChecks = 2;
// Longer than a user takes to answer gnome-shell's question is not waited for:
// a Deny is not answered at all, and the lock must not stay behind another
// window (shown anew after that, it asks again).
constexpr gint64 kLongestQuestionUs = 10'000'000;

void on_global_remove(void*, wl_registry*, uint32_t) {}

}  // namespace

ShortcutInhibitor::ShortcutInhibitor(GdkDisplay* display) : display_(display) {
  if (!GDK_IS_WAYLAND_DISPLAY(display)) return;
  wl_display* connection = gdk_wayland_display_get_wl_display(display);
  // A queue of our own for the registry: GDK's queue and its listeners are left alone.
  queue_ = wl_display_create_queue(connection);
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(connection));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue_);
  wl_registry* registry = wl_display_get_registry(wrapper);
  wl_proxy_wrapper_destroy(wrapper);
  static const wl_registry_listener listener = {on_global, on_global_remove};
  wl_registry_add_listener(registry, &listener, this);
  wl_display_roundtrip_queue(connection, queue_);
  wl_registry_destroy(registry);
}

ShortcutInhibitor::~ShortcutInhibitor() {
  withdraw();
  if (judging_) g_source_remove(judging_);
  if (manager_) zwp_keyboard_shortcuts_inhibit_manager_v1_destroy(manager_);
  if (queue_) wl_event_queue_destroy(queue_);
}

void ShortcutInhibitor::on_global(void* self, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* inhibitor = static_cast<ShortcutInhibitor*>(self);
  if (std::strcmp(interface, zwp_keyboard_shortcuts_inhibit_manager_v1_interface.name) != 0) return;
  inhibitor->manager_ = static_cast<zwp_keyboard_shortcuts_inhibit_manager_v1*>(
      wl_registry_bind(registry, name, &zwp_keyboard_shortcuts_inhibit_manager_v1_interface, 1));
}

void ShortcutInhibitor::on_active(void* self, zwp_keyboard_shortcuts_inhibitor_v1*) {
  auto* inhibitor = static_cast<ShortcutInhibitor*>(self);
  inhibitor->active_ = true;
  inhibitor->answered_ = true;
}

// Some compositors also say inactive while the surface is without the
// keyboard focus, and active again when it has it back: the answer is judged
// a little later, once the window's own state has caught up.
void ShortcutInhibitor::on_inactive(void* self, zwp_keyboard_shortcuts_inhibitor_v1*) {
  auto* inhibitor = static_cast<ShortcutInhibitor*>(self);
  inhibitor->active_ = false;
  inhibitor->answered_ = true;
  inhibitor->judge_later();
}

void ShortcutInhibitor::judge_later() {
  if (judging_) g_source_remove(judging_);
  judging_ = g_timeout_add(kJudgeDelayMs, judge, this);
}

// Inactive, or never answered, while its window has the focus: refused or
// lifted. Unanswered without the focus, the user may be being asked (the
// compositor's dialog holds the focus): judged again later.
gboolean ShortcutInhibitor::judge(gpointer self) {
  auto* inhibitor = static_cast<ShortcutInhibitor*>(self);
  inhibitor->judging_ = 0;
  if (!inhibitor->inhibitor_ || inhibitor->active_ || inhibitor->ended_) return G_SOURCE_REMOVE;
  GdkWindow* surface = gtk_widget_get_window(inhibitor->window_);
  const bool focused = surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FOCUSED);
  if (!inhibitor->answered_) {
    // Unanswered, it counts as refused only while the window also has the
    // keyboard: while gnome-shell's question is up the window may stay the
    // active one, but the dialog has the keys.
    const bool has_keys = focused && gtk_window_has_toplevel_focus(GTK_WINDOW(inhibitor->window_));
    inhibitor->silent_checks_ = has_keys ? inhibitor->silent_checks_ + 1 : 0;
    if (inhibitor->silent_checks_ < kSilentChecks) {
      inhibitor->judge_later();
      return G_SOURCE_REMOVE;
    }
  } else if (!focused) {
    return G_SOURCE_REMOVE;
  }
  inhibitor->ended_ = true;
  if (!std::exchange(inhibitor->told_, true)) platform::write_warning(kNotHeld);
  return G_SOURCE_REMOVE;
}

void ShortcutInhibitor::inhibit(GtkWidget* window) {
  if (!manager_ || ended_) return;
  GdkWindow* surface = gtk_widget_get_window(window);
  if (!surface || !gtk_widget_get_mapped(window)) return;
  wl_surface* wayland_surface = gdk_wayland_window_get_wl_surface(surface);
  wl_seat* seat = gdk_wayland_seat_get_wl_seat(gdk_display_get_default_seat(display_));
  if (!wayland_surface || !seat) return;
  if (inhibitor_ && window_ == window && surface_ == wayland_surface) return;
  withdraw();
  inhibitor_ = zwp_keyboard_shortcuts_inhibit_manager_v1_inhibit_shortcuts(manager_, wayland_surface, seat);
  // Its answers come on GDK's queue, which GDK's main loop dispatches.
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(inhibitor_), nullptr);
  static const zwp_keyboard_shortcuts_inhibitor_v1_listener listener = {on_active, on_inactive};
  zwp_keyboard_shortcuts_inhibitor_v1_add_listener(inhibitor_, &listener, this);
  window_ = window;
  surface_ = wayland_surface;
  answered_ = false;
  silent_checks_ = 0;
  asked_at_ = g_get_monotonic_time();
  judge_later();
  wl_display_flush(gdk_wayland_display_get_wl_display(display_));
}

void ShortcutInhibitor::withdraw() {
  if (!inhibitor_) return;
  zwp_keyboard_shortcuts_inhibitor_v1_destroy(inhibitor_);
  inhibitor_ = nullptr;
  window_ = nullptr;
  surface_ = nullptr;
  active_ = false;
  wl_display_flush(gdk_wayland_display_get_wl_display(display_));
}

bool ShortcutInhibitor::awaiting_answer() const {
  return inhibitor_ && !answered_ && !ended_ && g_get_monotonic_time() - asked_at_ < kLongestQuestionUs;
}

void ShortcutInhibitor::drop(GtkWidget* window) {
  if (window_ == window) withdraw();
}

void ShortcutInhibitor::restore() {
  withdraw();
  ended_ = false;
}

}  // namespace kw::gtk
