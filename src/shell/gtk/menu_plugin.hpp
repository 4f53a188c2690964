// The menu group of plugin commands: the page builds menus and items (page
// resources), pops them up, and sets them as a window's or the application's
// menu bar. Choosing an item sends "menu-item-activated" to the page that made it.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "shell/gtk/menu_views.hpp"
#include "shell/menu/model.hpp"
#include "shell/plugin_route.hpp"

namespace kw::gtk {

class DesktopWindows;

// A page's handle on a menu or menu item.
struct MenuHandle : shell::PageResource {
  static constexpr std::string_view kKind = "menu or menu item";
  explicit MenuHandle(shell::menu::ItemPtr i) : item(std::move(i)) {}
  shell::menu::ItemPtr item;
};

inline constexpr const char* kMenuActivatedEvent = "menu-item-activated";

// Error texts of the menu group.
inline constexpr const char* kWrongMenuKind = "resource id {} is not a {}";
inline constexpr const char* kOtherWindowsMenu = "a page may set menus only on its own window";
inline constexpr const char* kWindowNotShown = "the window is not shown";
inline constexpr const char* kPopupRefused = "the menu could not be shown: another program holds the pointer";
inline constexpr const char* kBadIcon = "the icon is not an image: {}";
inline constexpr const char* kNotAnItemPair = "a menu item must be given as [rid, kind]";

// What the menu and tray groups share: the shown menus and the activations.
class DesktopMenus;

// Item ids and the menu a page names by [rid, kind], for the tray group.
Result<shell::menu::ItemPtr> menu_of_page(shell::PluginCall& call, const nlohmann::json& pair);
// Icon pixels from a page's icon argument: an image resource id, or the bytes of an image file.
Result<std::shared_ptr<const shell::menu::Pixels>> icon_of_page(shell::PluginCall& call, const nlohmann::json& icon);

// Icon pixels from the bytes of an image file (PNG, ICO, JPEG).
Result<std::shared_ptr<const shell::menu::Pixels>> icon_from_bytes(std::span<const unsigned char> bytes);

std::shared_ptr<DesktopMenus> register_menu_plugin(shell::PluginRoute& route, DesktopWindows& windows);

// The menu views of `menus`, and where a tray icon's menu of `owner` acts.
MenuViews& menu_views(DesktopMenus& menus);

}  // namespace kw::gtk
