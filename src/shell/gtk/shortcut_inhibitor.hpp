// Asking a Wayland compositor to hold back its own keyboard shortcuts while a
// surface of ours has the keyboard focus (the keyboard-shortcuts-inhibit
// protocol), for windows other than the one GDK grabbed the keyboard for: GDK
// asks for that one itself.
#pragma once

#include <gtk/gtk.h>

#include <map>

struct wl_event_queue;
struct wl_registry;
struct zwp_keyboard_shortcuts_inhibit_manager_v1;
struct zwp_keyboard_shortcuts_inhibitor_v1;

namespace kw::gtk {

class ShortcutInhibitor {
 public:
  // Binds the compositor's protocol when `display` is Wayland and offers it.
  explicit ShortcutInhibitor(GdkDisplay* display);
  ~ShortcutInhibitor();
  ShortcutInhibitor(const ShortcutInhibitor&) = delete;
  ShortcutInhibitor& operator=(const ShortcutInhibitor&) = delete;

  bool offered() const { return manager_ != nullptr; }
  // While `window` (a shown toplevel) has the focus, the compositor keeps its
  // shortcuts back; until restore(). Once per window.
  void inhibit(GtkWidget* window);
  void restore(GtkWidget* window);
  void restore_all();

 private:
  static void on_global(void* self, wl_registry* registry, uint32_t name, const char* interface, uint32_t version);

  GdkDisplay* display_;
  wl_event_queue* queue_ = nullptr;
  zwp_keyboard_shortcuts_inhibit_manager_v1* manager_ = nullptr;
  std::map<GtkWidget*, zwp_keyboard_shortcuts_inhibitor_v1*> inhibitors_;
};

}  // namespace kw::gtk
