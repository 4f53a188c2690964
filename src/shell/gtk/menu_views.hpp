// Menus of the page's menu model shown as GTK widgets (a window's menu bar, a
// pop-up menu, a tray icon's menu), kept in step with every edit of the model.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/menu/model.hpp"

namespace kw::gtk {

// Where a shown menu lives: the page that made it (it hears the activations)
// and the window its system items act on.
struct MenuPlace {
  std::string owner;
  std::string window;
  GtkAccelGroup* accelerators = nullptr;  // the window's, for a menu bar: shortcuts work there
};

class MenuViews {
 public:
  // The user chose `item` in a menu shown at `place`.
  using Activated = std::function<void(const shell::menu::ItemPtr& item, const MenuPlace& place)>;

  explicit MenuViews(Activated activated) : activated_(std::move(activated)) {}
  ~MenuViews();
  MenuViews(const MenuViews&) = delete;
  MenuViews& operator=(const MenuViews&) = delete;

  // Fills `shell` (a GtkMenuBar or GtkMenu) with the items of `menu`, and keeps
  // it so until `shell` is destroyed.
  void bind(GtkMenuShell* shell, shell::menu::ItemPtr menu, MenuPlace place);

  // After an edit of `menu`'s list of items.
  void items_changed(const shell::menu::Item& menu);
  // After an edit of `item`'s text, state, accelerator or icon.
  void item_changed(const shell::menu::Item& item);

 private:
  struct Bound {
    GtkMenuShell* shell;
    shell::menu::ItemPtr menu;
    MenuPlace place;
  };
  struct Shown {
    GtkWidget* widget;
    shell::menu::ItemPtr item;
    MenuPlace place;
  };

  void fill(Bound& bound);
  GtkWidget* make_widget(const shell::menu::ItemPtr& item, const MenuPlace& place);
  void apply(GtkWidget* widget, const shell::menu::Item& item, const MenuPlace& place);
  void on_activate(GtkWidget* widget);
  void forget_shell(GtkMenuShell* shell);
  void forget_widget(GtkWidget* widget);

  Activated activated_;
  std::vector<std::unique_ptr<Bound>> bound_;
  std::map<GtkWidget*, Shown> shown_;
  bool updating_ = false;  // set while the model's state is written into widgets
};

// A GdkPixbuf of icon pixels (a new reference), or null when they do not make an image.
GdkPixbuf* pixbuf_of(const shell::menu::Pixels& pixels);

}  // namespace kw::gtk
