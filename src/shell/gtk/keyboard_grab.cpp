#include "shell/gtk/keyboard_grab.hpp"

namespace kw::gtk {

namespace {

constexpr const char* kGrabFailed = "cannot grab the keyboard: {}";
// Off screen and one pixel: the sink only has to exist and be mapped.
constexpr int kSinkPosition = -100;
constexpr int kSinkSize = 1;

const char* grab_status_text(GdkGrabStatus status) {
  switch (status) {
    case GDK_GRAB_ALREADY_GRABBED: return "already grabbed";
    case GDK_GRAB_INVALID_TIME: return "invalid time";
    case GDK_GRAB_NOT_VIEWABLE: return "window not viewable";
    case GDK_GRAB_FROZEN: return "frozen";
    default: return "failed";
  }
}

}  // namespace

Status grab_whole_keyboard(GdkWindow* window) {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
  GdkGrabStatus status = gdk_seat_grab(seat, window, GDK_SEAT_CAPABILITY_KEYBOARD, FALSE, nullptr, nullptr,
                                       nullptr, nullptr);
  if (status != GDK_GRAB_SUCCESS) return fail(fill(kGrabFailed, grab_status_text(status)));
  return {};
}

void release_whole_keyboard(GdkDisplay* display) { gdk_seat_ungrab(gdk_display_get_default_seat(display)); }

Status KeyboardSink::grab() {
  release();
  GdkWindowAttr attributes{};
  attributes.wclass = GDK_INPUT_ONLY;
  attributes.window_type = GDK_WINDOW_TEMP;  // override-redirect: mapped at once, no window manager involved
  attributes.x = kSinkPosition;
  attributes.y = kSinkPosition;
  attributes.width = kSinkSize;
  attributes.height = kSinkSize;
  attributes.event_mask = GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK;
  window_ = gdk_window_new(nullptr, &attributes, GDK_WA_X | GDK_WA_Y);
  gdk_window_show(window_);
  if (auto grabbed = grab_whole_keyboard(window_); !grabbed) {
    gdk_window_destroy(window_);
    window_ = nullptr;
    return grabbed;
  }
  return {};
}

void KeyboardSink::release() {
  if (!window_) return;
  release_whole_keyboard(gdk_window_get_display(window_));
  gdk_window_destroy(window_);
  window_ = nullptr;
}

}  // namespace kw::gtk
