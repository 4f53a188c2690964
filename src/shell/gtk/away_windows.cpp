#include "shell/gtk/away_windows.hpp"

#include <algorithm>
#include <set>
#include <utility>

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

// The grabs of the default group and of `web`'s groups; the lock's group is its own.
void close_grabs(const std::vector<GtkWindow*>& web) {
  std::set<GtkWindowGroup*> groups{gtk_window_get_group(nullptr)};
  for (GtkWindow* window : web) groups.insert(gtk_window_get_group(window));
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
  close_grabs(web);
  GList* toplevels = gtk_window_list_toplevels();
  std::vector<GtkWindow*> closing;
  for (GList* each = toplevels; each; each = each->next) {
    auto* window = GTK_WINDOW(each->data);
    if (listed(web, window) || !gtk_widget_get_visible(GTK_WIDGET(window))) continue;
    // What belongs to a web window (GTK makes a menu or tooltip transient for
    // the window it comes from) and any dialog of no other window; the lock's
    // windows stand on their own.
    GtkWindow* parent = gtk_window_get_transient_for(window);
    const bool dialog = GTK_IS_DIALOG(window) || gtk_window_get_modal(window);
    if (listed(web, parent) || (dialog && !parent)) {
      if (gtk_window_get_window_type(window) == GTK_WINDOW_POPUP) {
        gtk_widget_hide(GTK_WIDGET(window));  // what is left of a menu, a tooltip, a drop-down list
      } else {
        closing.push_back(window);
      }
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

KeepClosed::KeepClosed(std::function<std::vector<GtkWindow*>()> web) : web_(std::move(web)) {
  signal_ = g_signal_lookup("show", GTK_TYPE_WIDGET);
  hook_ = g_signal_add_emission_hook(signal_, 0, on_show, this, nullptr);
}

KeepClosed::~KeepClosed() {
  g_signal_remove_emission_hook(signal_, hook_);
  if (close_) g_source_remove(close_);
}

// A window is being shown: once it is up (it cannot be stopped from here), the
// program's menus and dialogs are closed again.
gboolean KeepClosed::on_show(GSignalInvocationHint*, guint, const GValue* values, gpointer self) {
  auto* keep = static_cast<KeepClosed*>(self);
  if (GTK_IS_WINDOW(g_value_get_object(&values[0])) && !keep->close_)
    keep->close_ = g_idle_add_full(G_PRIORITY_HIGH_IDLE, on_close, keep, nullptr);
  return TRUE;  // the hook stays
}

gboolean KeepClosed::on_close(gpointer self) {
  auto* keep = static_cast<KeepClosed*>(self);
  keep->close_ = 0;
  close_menus_and_dialogs(keep->web_());
  return G_SOURCE_REMOVE;
}

}  // namespace kw::gtk
