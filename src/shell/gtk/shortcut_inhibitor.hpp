// Asking a Wayland compositor to hold back its own keyboard shortcuts while a
// surface of ours has the keyboard focus (the keyboard-shortcuts-inhibit
// protocol). One request at a time, from the window that holds the keyboard:
// a compositor that asks the user first (gnome-shell) then shows one dialog.
// The compositor's answer is followed: when it refuses (by an inactive event,
// or by no answer at all while the window has the focus, as gnome-shell does)
// or lifts the inhibition, that is said once on standard error, and no new
// request is made until restore().
#pragma once

#include <gtk/gtk.h>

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
  // Asks for `window` (a shown toplevel), dropping the request of any other
  // window; asks again when its surface is new (the window was shown again).
  // Nothing once the compositor has refused or lifted an inhibition, until
  // restore().
  void inhibit(GtkWidget* window);
  // Withdraws the request, if any; the next inhibit() asks afresh.
  void restore();
  // Whether the compositor has yet to answer the request, asked a short while
  // ago: gnome-shell may be asking the user.
  bool awaiting_answer() const;
  // Withdraws the request of a window going off screen (its surface goes), and
  // leaves the compositor's last answer standing.
  void drop(GtkWidget* window);

 private:
  static void on_global(void* self, wl_registry* registry, uint32_t name, const char* interface, uint32_t version);
  static void on_active(void* self, zwp_keyboard_shortcuts_inhibitor_v1* inhibitor);
  static void on_inactive(void* self, zwp_keyboard_shortcuts_inhibitor_v1* inhibitor);
  static gboolean judge(gpointer self);
  void judge_later();
  void withdraw();

  GdkDisplay* display_;
  wl_event_queue* queue_ = nullptr;
  zwp_keyboard_shortcuts_inhibit_manager_v1* manager_ = nullptr;
  zwp_keyboard_shortcuts_inhibitor_v1* inhibitor_ = nullptr;
  GtkWidget* window_ = nullptr;
  void* surface_ = nullptr;  // the wl_surface asked for
  bool active_ = false;      // the compositor holds its shortcuts back
  bool answered_ = false;
  int silent_checks_ = 0;  // checks in a row that found the request unanswered, its window focused
  gint64 asked_at_ = 0;
  bool ended_ = false;  // it refused or lifted them: asked no more until restore()
  bool told_ = false;   // said on standard error (once)
  guint judging_ = 0;
};

}  // namespace kw::gtk
