// The menu model the pages build: menus, submenus and their items, with the
// rules for editing them. Pure data; the desktop shell shows it with GTK.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "shell/image.hpp"
#include "shell/menu/accelerator.hpp"

namespace kw::shell::menu {

enum class Kind { Menu, MenuItem, Predefined, Submenu, Check, Icon };

// The system's own items. Hide, HideOthers, ShowAll and Services exist only on
// macOS; elsewhere they are accepted and not shown.
enum class Predefined {
  Separator,
  Copy,
  Cut,
  Paste,
  SelectAll,
  Undo,
  Redo,
  Minimize,
  Maximize,
  Fullscreen,
  Hide,
  HideOthers,
  ShowAll,
  CloseWindow,
  Quit,
  About,
  Services,
};

std::optional<Kind> kind_from_name(std::string_view name);
std::string_view kind_name(Kind kind);
std::optional<Predefined> predefined_from_name(std::string_view name);
bool shown_on_this_desktop(Predefined item);

// An icon: the shell's decoded image.
using Pixels = shell::Image;

struct Item {
  Kind kind = Kind::MenuItem;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<Accelerator> accelerator;
  std::shared_ptr<const Pixels> icon;
  Predefined predefined = Predefined::Separator;
  std::vector<std::shared_ptr<Item>> items;  // Menu and Submenu only
  unsigned page_tag = 0;                     // the number its page first knew it by

  bool is_container() const { return kind == Kind::Menu || kind == Kind::Submenu; }
};

using ItemPtr = std::shared_ptr<Item>;

// Error texts.
inline constexpr const char* kNotAContainer = "a {} has no items";
inline constexpr const char* kMenuInMenu = "a Menu cannot be put inside another menu; use a Submenu";
inline constexpr const char* kSubmenuInItself = "a submenu cannot be put inside itself";
inline constexpr const char* kPositionPastEnd = "position {} is past the end of the menu";
inline constexpr const char* kItemNotInMenu = "the item is not in this menu";
inline constexpr const char* kNoSuchProperty = "a {} has no such property";
inline constexpr const char* kUnknownKind = "unknown menu item kind \"{}\"";
inline constexpr const char* kUnknownPredefined = "unknown predefined menu item \"{}\"";

// The options of a new item, as the page sends them.
struct ItemOptions {
  std::optional<std::string> id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<Accelerator> accelerator;
  std::shared_ptr<const Pixels> icon;
  Predefined predefined = Predefined::Separator;
};

// A new item; the id is the given one or a fresh one of the process.
ItemPtr make_item(Kind kind, ItemOptions options);
// The text a predefined item shows by default, and its standard accelerator.
std::string default_text(Predefined item, std::string_view product_name);
std::optional<Accelerator> default_accelerator(Predefined item);

// Editing a Menu or Submenu. Either every item goes in or none does.
Status insert_items(Item& menu, const std::vector<ItemPtr>& items, std::size_t position);
Status append_items(Item& menu, const std::vector<ItemPtr>& items);
Status remove_item(Item& menu, const Item& item);
// The removed item, or null when `position` is past the end.
Result<ItemPtr> remove_item_at(Item& menu, std::size_t position);
Result<std::vector<ItemPtr>> items_of(const Item& menu);
// The first direct item with this id, or null.
Result<ItemPtr> find_item(const Item& menu, std::string_view id);

// Properties, each for the kinds that have it.
Result<std::string> text_of(const Item& item);
Status set_text(Item& item, std::string text);
Result<bool> is_enabled(const Item& item);
Status set_enabled(Item& item, bool enabled);
Status set_accelerator(Item& item, std::optional<Accelerator> accelerator);
Result<bool> is_checked(const Item& item);
Status set_checked(Item& item, bool checked);
Status set_icon(Item& item, std::shared_ptr<const Pixels> icon);

// The standard menu of a window: File, Edit, View, Window, Help.
ItemPtr default_menu(std::string_view product_name);

}  // namespace kw::shell::menu
