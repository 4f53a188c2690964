#include "shell/gtk/away_windows.hpp"

#include <algorithm>
#include <set>

namespace kw::gtk {

namespace {

// A grab that its holder does not give up after being closed is removed: a
// few rounds at most, since closing one menu may hand the grab to its parent.
constexpr int kGrabRounds = 16;

bool listed(const std::vector<GtkWindow*>& windows, GtkWindow* window) {
  return window && std::ranges::find(windows, window) != windows.end();
}

// Closes whatever holds `grab`: a menu (its whole chain), a popover, else the
// grab alone (a modal dialog's window is closed with the other dialogs).
void close_grab_holder(GtkWidget* grab) {
  if (GTK_IS_MENU_SHELL(grab)) {
    gtk_menu_shell_cancel(GTK_MENU_SHELL(grab));
  } else if (GtkWidget* popover = gtk_widget_get_ancestor(grab, GTK_TYPE_POPOVER)) {
    gtk_popover_popdown(GTK_POPOVER(popover));
    gtk_widget_hide(popover);  // at once, without the closing transition
  }
}

void close_grabs() {
  std::set<GtkWindowGroup*> groups{gtk_window_get_group(nullptr)};
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* each = toplevels; each; each = each->next) groups.insert(gtk_window_get_group(GTK_WINDOW(each->data)));
  g_list_free(toplevels);
  for (GtkWindowGroup* group : groups) {
    for (int round = 0; round < kGrabRounds; ++round) {
      GtkWidget* grab = gtk_window_group_get_current_grab(group);
      if (!grab) break;
      close_grab_holder(grab);
      if (gtk_window_group_get_current_grab(group) == grab) gtk_grab_remove(grab);
    }
  }
}

// A dialog is answered as by its window's close button; what stays up is hidden.
void close_window(GtkWindow* window) {
  if (GTK_IS_DIALOG(window)) {
    gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_DELETE_EVENT);
  } else {
    gtk_window_close(window);
  }
  if (gtk_widget_get_visible(GTK_WIDGET(window))) gtk_widget_hide(GTK_WIDGET(window));
}

}  // namespace

void close_menus_and_dialogs(const std::vector<GtkWindow*>& web) {
  close_grabs();
  GList* toplevels = gtk_window_list_toplevels();
  std::vector<GtkWindow*> closing;
  for (GList* each = toplevels; each; each = each->next) {
    auto* window = GTK_WINDOW(each->data);
    if (listed(web, window) || !gtk_widget_get_visible(GTK_WIDGET(window))) continue;
    if (gtk_window_get_window_type(window) == GTK_WINDOW_POPUP) {
      gtk_widget_hide(GTK_WIDGET(window));  // what is left of a menu, a tooltip, a drop-down list
    } else if (GTK_IS_DIALOG(window) || gtk_window_get_modal(window) ||
               listed(web, gtk_window_get_transient_for(window))) {
      closing.push_back(window);
    }
  }
  // Held while closing: a dialog's answer may destroy it.
  for (GtkWindow* window : closing) g_object_ref(window);
  g_list_free(toplevels);
  for (GtkWindow* window : closing) {
    close_window(window);
    g_object_unref(window);
  }
}

}  // namespace kw::gtk
