// What away mode closes of the program's own before the lock takes the
// screen, and closes again whenever it comes up while the lock lasts: menus
// and popovers (which hold a GTK grab, and with it the keys of the windows in
// their group), pop-up windows and dialogs of the program's web windows, and
// dialogs of no window. The web windows themselves are hidden and put back by
// WebWindow; the lock's windows are left alone.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <vector>

namespace kw::gtk {

// Closes every menu, popover, pop-up window and dialog of the program's web
// windows `web` (all but the lock's), and any dialog of no window; the web
// windows themselves stay as they are.
void close_menus_and_dialogs(const std::vector<GtkWindow*>& web);

// While it lives, a menu, pop-up or dialog of the program that comes up (a
// print dialog that a hidden page opens, for one) is closed again at once;
// `web` answers the web windows but the lock's at that time.
class KeepClosed {
 public:
  explicit KeepClosed(std::function<std::vector<GtkWindow*>()> web);
  ~KeepClosed();
  KeepClosed(const KeepClosed&) = delete;
  KeepClosed& operator=(const KeepClosed&) = delete;

 private:
  static gboolean on_show(GSignalInvocationHint*, guint, const GValue* values, gpointer self);
  static gboolean on_close(gpointer self);

  std::function<std::vector<GtkWindow*>()> web_;
  guint signal_ = 0;
  gulong hook_ = 0;
  guint close_ = 0;
};

}  // namespace kw::gtk
