/*
 * Shows the items of a menu model as GTK widgets and keeps them in step with it. bind records a
 * shell, its menu and place in bound_, then fill destroys the shell's old children and appends one
 * widget per item through make_widget, which records the widget in shown_ and, for a submenu,
 * binds a new GtkMenu to that item. apply writes an item's text, sensitivity, check state, icon
 * and accelerator into a widget. items_changed refills the shells bound to a menu, and
 * item_changed reapplies an item to its widgets. Destroy handlers drop the matching entries, so
 * bound_ and shown_ hold only live widgets.
 */
#include "shell/gtk/menu_views.hpp"

#include <algorithm>
#include <cstdint>

namespace kw::gtk {

namespace menu = shell::menu;

namespace {

// apply scales an icon wider or taller than this to exactly 16 by 16, so a 32 by 24 icon loses its
// aspect; smaller icons are left as they are.
constexpr int kIconPixels = 16;  // menu item icons are scaled to this size
// The label and image keys are set only on Icon items, whose bin child is a box rather than a
// label.
constexpr const char* kLabelKey = "kw-label";
constexpr const char* kImageKey = "kw-image";
constexpr const char* kAccelKey = "kw-accelerator";

// Accelerators go through object data packed into one pointer-sized number: key in the low half.
gpointer pack(guint key, GdkModifierType mods) {
  // For example, key 97 with modifiers 4 packs to (4 << 32) | 97.
  return GUINT_TO_POINTER((static_cast<std::uintptr_t>(mods) << 32) | key);
}
void unpack(gpointer packed, guint& key, GdkModifierType& mods) {
  // Data that was never set reads as null and unpacks to key 0 with no modifiers, which apply
  // takes as no earlier accelerator.
  auto value = reinterpret_cast<std::uintptr_t>(packed);
  key = static_cast<guint>(value & 0xffffffffu);
  mods = static_cast<GdkModifierType>(value >> 32);
}

GtkWidget* label_of(GtkWidget* widget) {
  if (auto* label = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(widget), kLabelKey))) return label;
  return gtk_bin_get_child(GTK_BIN(widget));
}

// Leaves are the items that may carry an accelerator: not menus, submenus or separators.
bool is_leaf(const menu::Item& item) {
  return item.kind != menu::Kind::Submenu && item.kind != menu::Kind::Menu &&
         !(item.kind == menu::Kind::Predefined && item.predefined == menu::Predefined::Separator);
}

}  // namespace

// Returns null on a zero size or a byte count other than width × height × 4; a 16 by 16 icon needs
// exactly 1024 bytes. The pixbuf keeps its own reference on the bytes, so the local one is
// dropped.
GdkPixbuf* pixbuf_of(const menu::Pixels& pixels) {
  if (pixels.width == 0 || pixels.height == 0 ||
      pixels.rgba.size() != static_cast<std::size_t>(pixels.width) * static_cast<std::size_t>(pixels.height) * 4)
    return nullptr;
  GBytes* bytes = g_bytes_new(pixels.rgba.data(), pixels.rgba.size());
  int width = static_cast<int>(pixels.width), height = static_cast<int>(pixels.height);
  GdkPixbuf* image = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
  g_bytes_unref(bytes);
  return image;
}

// Disconnecting keeps destroy handlers of widgets that outlive this object from calling into it.
MenuViews::~MenuViews() {
  for (auto& bound : bound_) g_signal_handlers_disconnect_by_data(bound->shell, this);
  for (auto& [widget, shown] : shown_) g_signal_handlers_disconnect_by_data(widget, this);
}

void MenuViews::bind(GtkMenuShell* shell, menu::ItemPtr model, MenuPlace place) {
  // Each Bound sits on the heap so that the reference handed to fill survives the nested bind
  // calls that grow bound_.
  bound_.push_back(std::make_unique<Bound>(Bound{shell, std::move(model), std::move(place)}));
  g_signal_connect(shell, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer self) {
                     static_cast<MenuViews*>(self)->forget_shell(GTK_MENU_SHELL(widget));
                   }),
                   this);
  fill(*bound_.back());
}

void MenuViews::fill(Bound& bound) {
  GtkMenuShell* shell = bound.shell;
  menu::ItemPtr model = bound.menu;  // `bound` may go while the old items are destroyed
  MenuPlace place = bound.place;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  // Destroying an old item runs its destroy handler, which erases it from shown_ and, for a
  // submenu, erases that submenu's Bound.
  for (GList* each = children; each; each = each->next) gtk_widget_destroy(GTK_WIDGET(each->data));
  g_list_free(children);
  for (const menu::ItemPtr& item : model->items) {
    // A predefined item not shown on this desktop gets no widget at all.
    if (item->kind == menu::Kind::Predefined && !menu::shown_on_this_desktop(item->predefined)) continue;
    GtkWidget* widget = make_widget(item, place);
    gtk_menu_shell_append(shell, widget);
    gtk_widget_show_all(widget);
  }
}

GtkWidget* MenuViews::make_widget(const menu::ItemPtr& item, const MenuPlace& place) {
  if (item->kind == menu::Kind::Predefined && item->predefined == menu::Predefined::Separator)
    return gtk_separator_menu_item_new();
  GtkWidget* widget = nullptr;
  if (item->kind == menu::Kind::Check) {
    widget = gtk_check_menu_item_new_with_label("");
  } else if (item->kind == menu::Kind::Icon) {
    widget = gtk_menu_item_new();
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget* image = gtk_image_new();
    GtkWidget* label = gtk_accel_label_new("");
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    // The label then shows the accelerator that apply adds to the menu item itself.
    gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), widget);
    gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(widget), row);
    g_object_set_data(G_OBJECT(widget), kLabelKey, label);
    g_object_set_data(G_OBJECT(widget), kImageKey, image);
  } else {
    widget = gtk_menu_item_new_with_label("");
  }
  shown_.emplace(widget, Shown{widget, item, place});
  g_signal_connect(widget, "destroy",
                   G_CALLBACK(+[](GtkWidget* w, gpointer self) { static_cast<MenuViews*>(self)->forget_widget(w); }),
                   this);
  if (item->kind == menu::Kind::Submenu) {
    GtkWidget* submenu = gtk_menu_new();
    // A submenu shares the window's accelerator group, so its shortcuts also work in the window.
    if (place.accelerators) gtk_menu_set_accel_group(GTK_MENU(submenu), place.accelerators);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
    // The submenu is bound to the same item, so items_changed on that item refills the submenu.
    bind(GTK_MENU_SHELL(submenu), item, place);
  } else {
    g_signal_connect(widget, "activate",
                     G_CALLBACK(+[](GtkWidget* w, gpointer self) { static_cast<MenuViews*>(self)->on_activate(w); }),
                     this);
  }
  apply(widget, *item, place);
  return widget;
}

void MenuViews::apply(GtkWidget* widget, const menu::Item& item, const MenuPlace& place) {
  // Setting a check item's state emits "activate"; on_activate ignores it while this flag is set,
  // so writing the model is never taken for a user's choice.
  updating_ = true;
  GtkWidget* label = label_of(widget);
  if (GTK_IS_LABEL(label)) gtk_label_set_text(GTK_LABEL(label), item.text.c_str());
  // A predefined item stays sensitive whatever its enabled flag says.
  gtk_widget_set_sensitive(widget, item.kind == menu::Kind::Predefined || item.enabled);
  if (item.kind == menu::Kind::Check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
  if (auto* image = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(widget), kImageKey))) {
    GdkPixbuf* icon = item.icon ? pixbuf_of(*item.icon) : nullptr;
    if (icon && (gdk_pixbuf_get_width(icon) > kIconPixels || gdk_pixbuf_get_height(icon) > kIconPixels)) {
      GdkPixbuf* smaller = gdk_pixbuf_scale_simple(icon, kIconPixels, kIconPixels, GDK_INTERP_BILINEAR);
      g_object_unref(icon);
      icon = smaller;
    }
    gtk_image_set_from_pixbuf(GTK_IMAGE(image), icon);
    if (icon) g_object_unref(icon);
  }
  if (is_leaf(item)) {
    guint key = 0;
    GdkModifierType mods = GdkModifierType(0);
    // Without an accelerator, key stays 0: the label's accelerator is cleared and an earlier one
    // removed.
    if (item.accelerator) gtk_accelerator_parse(item.accelerator->gtk_text().c_str(), &key, &mods);
    if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
    if (place.accelerators) {
      guint old_key = 0;
      GdkModifierType old_mods;
      unpack(g_object_get_data(G_OBJECT(widget), kAccelKey), old_key, old_mods);
      // The group is touched only on a change, so repeated applies never stack accelerators; going
      // from one shortcut to none removes the old one and stores 0.
      if (old_key != key || old_mods != mods) {
        if (old_key) gtk_widget_remove_accelerator(widget, place.accelerators, old_key, old_mods);
        if (key) gtk_widget_add_accelerator(widget, "activate", place.accelerators, key, mods, GTK_ACCEL_VISIBLE);
        g_object_set_data(G_OBJECT(widget), kAccelKey, pack(key, mods));
      }
    }
  }
  updating_ = false;
}

void MenuViews::on_activate(GtkWidget* widget) {
  if (updating_) return;
  auto it = shown_.find(widget);
  if (it == shown_.end()) return;
  // The pointer and place are copied so that they outlive the entry if the callback destroys the
  // widget.
  menu::ItemPtr item = it->second.item;
  MenuPlace place = it->second.place;
  if (item->kind == menu::Kind::Check) {
    item->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
    item_changed(*item);  // the item's other widgets follow
  }
  if (activated_) activated_(item, place);
}

void MenuViews::items_changed(const menu::Item& model) {
  std::vector<GtkMenuShell*> shells;
  // Shells are gathered first because fill changes bound_ while it runs.
  for (auto& bound : bound_)
    if (bound->menu.get() == &model) shells.push_back(bound->shell);
  for (GtkMenuShell* shell : shells) {
    // Refilling one shell may destroy another (a submenu of it).
    auto it = std::ranges::find_if(bound_, [&](const auto& bound) { return bound->shell == shell; });
    if (it != bound_.end()) fill(**it);
  }
}

void MenuViews::item_changed(const menu::Item& item) {
  std::vector<std::pair<GtkWidget*, MenuPlace>> widgets;
  for (auto& [widget, shown] : shown_)
    if (shown.item.get() == &item) widgets.emplace_back(widget, shown.place);
  for (auto& [widget, place] : widgets) apply(widget, item, place);
}

void MenuViews::forget_shell(GtkMenuShell* shell) {
  // Erasing also drops the Bound's hold on its menu model.
  std::erase_if(bound_, [&](const auto& bound) { return bound->shell == shell; });
}

void MenuViews::forget_widget(GtkWidget* widget) { shown_.erase(widget); }

}  // namespace kw::gtk
