// What away mode closes of the program's own before the lock takes the
// screen: menus and popovers (which hold a GTK grab, and with it the keys of
// the windows in their group), pop-up windows, and dialogs, whether modal or
// transient for one of the program's web windows. The web windows themselves
// are hidden and put back by WebWindow; the lock's windows are left alone.
#pragma once

#include <gtk/gtk.h>

#include <vector>

namespace kw::gtk {

// Closes every menu, popover, pop-up window and dialog of the program; `web`
// are its web windows, which stay as they are.
void close_menus_and_dialogs(const std::vector<GtkWindow*>& web);

}  // namespace kw::gtk
