#include "shell/gtk/shortcut_inhibitor.hpp"

#include <gdk/gdkwayland.h>

#include <cstring>

#include "keyboard-shortcuts-inhibit-unstable-v1-client-protocol.h"

namespace kw::gtk {

namespace {

void on_global_remove(void*, wl_registry*, uint32_t) {}

}  // namespace

ShortcutInhibitor::ShortcutInhibitor(GdkDisplay* display) : display_(display) {
  if (!GDK_IS_WAYLAND_DISPLAY(display)) return;
  wl_display* connection = gdk_wayland_display_get_wl_display(display);
  // A queue of our own: GDK's queue and its listeners are left alone.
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
  restore_all();
  if (manager_) zwp_keyboard_shortcuts_inhibit_manager_v1_destroy(manager_);
  if (queue_) wl_event_queue_destroy(queue_);
}

void ShortcutInhibitor::on_global(void* self, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* inhibitor = static_cast<ShortcutInhibitor*>(self);
  if (std::strcmp(interface, zwp_keyboard_shortcuts_inhibit_manager_v1_interface.name) != 0) return;
  inhibitor->manager_ = static_cast<zwp_keyboard_shortcuts_inhibit_manager_v1*>(
      wl_registry_bind(registry, name, &zwp_keyboard_shortcuts_inhibit_manager_v1_interface, 1));
}

void ShortcutInhibitor::inhibit(GtkWidget* window) {
  if (!manager_ || inhibitors_.contains(window)) return;
  GdkWindow* surface = gtk_widget_get_window(window);
  if (!surface || !gtk_widget_get_mapped(window)) return;
  wl_surface* wayland_surface = gdk_wayland_window_get_wl_surface(surface);
  wl_seat* seat = gdk_wayland_seat_get_wl_seat(gdk_display_get_default_seat(display_));
  if (!wayland_surface || !seat) return;
  inhibitors_[window] = zwp_keyboard_shortcuts_inhibit_manager_v1_inhibit_shortcuts(manager_, wayland_surface, seat);
  wl_display_flush(gdk_wayland_display_get_wl_display(display_));
}

void ShortcutInhibitor::restore(GtkWidget* window) {
  auto it = inhibitors_.find(window);
  if (it == inhibitors_.end()) return;
  zwp_keyboard_shortcuts_inhibitor_v1_destroy(it->second);
  inhibitors_.erase(it);
  wl_display_flush(gdk_wayland_display_get_wl_display(display_));
}

void ShortcutInhibitor::restore_all() {
  while (!inhibitors_.empty()) restore(inhibitors_.begin()->first);
}

}  // namespace kw::gtk
