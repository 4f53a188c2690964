/*
 * Keeps the menu model's rules. Name tables map each kind and each predefined item to its name,
 * label and default accelerator. make_item builds items and gives out fresh ids for the whole
 * process. The container edits check the menu's kind, the position and cycles before anything
 * changes. Each property accessor refuses the kinds that lack that property. insert_items stores
 * the given pointers themselves rather than copies, so one item can sit in more than one
 * container, and default_menu shows this by building the standard tree.
 */
#include "shell/menu/model.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

namespace kw::shell::menu {

namespace {

// kind_name indexes this table by the enum's value, so its rows must stay in the order of Kind,
// from Menu through Icon.
constexpr std::array<std::pair<Kind, std::string_view>, 6> kKindNames{{
    {Kind::Menu, "Menu"},
    {Kind::MenuItem, "MenuItem"},
    {Kind::Predefined, "Predefined"},
    {Kind::Submenu, "Submenu"},
    {Kind::Check, "Check"},
    {Kind::Icon, "Icon"},
}};

struct PredefinedInfo {
  Predefined item;
  std::string_view name;
  std::string_view text;         // "About" is followed by the product name
  std::string_view accelerator;  // empty: none
};

// info() indexes this table by the enum's value, so there must be one row per Predefined
// enumerator, in enum order; that is 17 rows for 17 enumerators.
constexpr std::array<PredefinedInfo, 17> kPredefined{{
    {Predefined::Separator, "Separator", "", ""},
    {Predefined::Copy, "Copy", "Copy", "Ctrl+C"},
    {Predefined::Cut, "Cut", "Cut", "Ctrl+X"},
    {Predefined::Paste, "Paste", "Paste", "Ctrl+V"},
    {Predefined::SelectAll, "SelectAll", "Select All", "Ctrl+A"},
    {Predefined::Undo, "Undo", "Undo", "Ctrl+Z"},
    {Predefined::Redo, "Redo", "Redo", "Ctrl+Shift+Z"},
    {Predefined::Minimize, "Minimize", "Minimize", ""},
    {Predefined::Maximize, "Maximize", "Maximize", ""},
    {Predefined::Fullscreen, "Fullscreen", "Toggle Full Screen", "F11"},
    {Predefined::Hide, "Hide", "Hide", ""},
    {Predefined::HideOthers, "HideOthers", "Hide Others", ""},
    {Predefined::ShowAll, "ShowAll", "Show All", ""},
    {Predefined::CloseWindow, "CloseWindow", "Close Window", "Ctrl+W"},
    {Predefined::Quit, "Quit", "Quit", "Ctrl+Q"},
    {Predefined::About, "About", "About", ""},
    {Predefined::Services, "Services", "Services", ""},
}};

// There is no bounds check; the lookup relies on kPredefined matching the enum order.
const PredefinedInfo& info(Predefined item) { return kPredefined[static_cast<std::size_t>(item)]; }

// The error names the item's kind, e.g. "a Check has no such property".
Status no_such_property(const Item& item) { return fail(fill(kNoSuchProperty, kind_name(item.kind))); }

// Only Menu and Submenu pass; every edit and listing below calls this first.
Status require_container(const Item& menu) {
  if (!menu.is_container()) return fail(fill(kNotAContainer, kind_name(menu.kind)));
  return {};
}

// True when `inner` is `outer` or lies somewhere below it.
bool contains(const Item& outer, const Item& inner) {
  // Items are compared by address, not by id, and the tree is searched depth-first through every
  // child.
  if (&outer == &inner) return true;
  return std::ranges::any_of(outer.items, [&](const ItemPtr& child) { return contains(*child, inner); });
}

// The counter is shared by the whole process and is incremented atomically, so concurrent calls
// still get distinct numbers; the first id is "menu-item-1".
std::string fresh_id() {
  static std::atomic<unsigned long> last{0};
  return "menu-item-" + std::to_string(++last);
}

}  // namespace

// A linear, case-sensitive search; "menu" does not match "Menu".
std::optional<Kind> kind_from_name(std::string_view name) {
  for (const auto& [kind, text] : kKindNames)
    if (text == name) return kind;
  return std::nullopt;
}

// The lookup is by index into kKindNames.
std::string_view kind_name(Kind kind) { return kKindNames[static_cast<std::size_t>(kind)].second; }

std::optional<Predefined> predefined_from_name(std::string_view name) {
  for (const auto& each : kPredefined)
    if (each.name == name) return each.item;
  return std::nullopt;
}

// The result is false just for the four items the enum marks as macOS-only.
bool shown_on_this_desktop(Predefined item) {
  return item != Predefined::Hide && item != Predefined::HideOthers && item != Predefined::ShowAll &&
         item != Predefined::Services;
}

// Example: About with product "Foo" gives "About Foo"; Separator gives "".
std::string default_text(Predefined item, std::string_view product_name) {
  std::string text(info(item).text);
  if (item == Predefined::About) text.append(" ").append(product_name);
  return text;
}

std::optional<Accelerator> default_accelerator(Predefined item) {
  // An empty table entry means the item has no default accelerator.
  if (info(item).accelerator.empty()) return std::nullopt;
  auto parsed = parse_accelerator(info(item).accelerator);
  // A table text that fails to parse is dropped silently and the item gets no accelerator.
  return parsed ? std::optional(*parsed) : std::nullopt;
}

ItemPtr make_item(Kind kind, ItemOptions options) {
  auto item = std::make_shared<Item>();
  item->kind = kind;
  // A given id is kept as it is, even if it is empty.
  item->id = options.id ? std::move(*options.id) : fresh_id();
  item->text = std::move(options.text);
  item->enabled = options.enabled;
  // Only a Check item can start checked; for other kinds the option is ignored.
  item->checked = kind == Kind::Check && options.checked;
  item->accelerator = std::move(options.accelerator);
  item->predefined = options.predefined;
  // The icon is kept only for Icon items, while the accelerator and predefined fields are stored
  // for every kind.
  if (kind == Kind::Icon) item->icon = std::move(options.icon);
  return item;
}

// Every item is validated before any is inserted, so a bad item anywhere leaves the menu
// unchanged. A position equal to the size appends: with 3 items, 3 is accepted and 4 fails.
Status insert_items(Item& menu, const std::vector<ItemPtr>& items, std::size_t position) {
  KW_TRY(require_container(menu));
  if (position > menu.items.size()) return fail(fill(kPositionPastEnd, std::to_string(position)));
  for (const ItemPtr& item : items) {
    if (item->kind == Kind::Menu) return fail(kMenuInMenu);
    // This refuses putting the menu into itself, or putting in an item whose subtree already holds
    // this menu, since either would make a cycle.
    if (contains(*item, menu)) return fail(kSubmenuInItself);
  }
  // The whole range goes in at once, keeping the given order from `position` on.
  menu.items.insert(menu.items.begin() + static_cast<std::ptrdiff_t>(position), items.begin(), items.end());
  return {};
}

Status append_items(Item& menu, const std::vector<ItemPtr>& items) {
  KW_TRY(require_container(menu));
  return insert_items(menu, items, menu.items.size());
}

// Only direct children are searched, matched by address, and only the first match is erased.
Status remove_item(Item& menu, const Item& item) {
  KW_TRY(require_container(menu));
  auto it = std::ranges::find_if(menu.items, [&](const ItemPtr& child) { return child.get() == &item; });
  if (it == menu.items.end()) return fail(kItemNotInMenu);
  menu.items.erase(it);
  return {};
}

Result<ItemPtr> remove_item_at(Item& menu, std::size_t position) {
  KW_TRY(require_container(menu));
  // A position past the end is not an error; the result is a success that holds a null pointer.
  if (position >= menu.items.size()) return ItemPtr();
  ItemPtr removed = menu.items[position];
  menu.items.erase(menu.items.begin() + static_cast<std::ptrdiff_t>(position));
  return removed;
}

Result<std::vector<ItemPtr>> items_of(const Item& menu) {
  KW_TRY(require_container(menu));
  // The result copies the vector but shares the items themselves.
  return menu.items;
}

Result<ItemPtr> find_item(const Item& menu, std::string_view id) {
  KW_TRY(require_container(menu));
  auto it = std::ranges::find_if(menu.items, [&](const ItemPtr& child) { return child->id == id; });
  // Only direct children are searched, and the first child with that id wins.
  return it == menu.items.end() ? ItemPtr() : *it;
}

Result<std::string> text_of(const Item& item) {
  // Every kind but Menu has a text, including Predefined items.
  if (item.kind == Kind::Menu) return fail(fill(kNoSuchProperty, kind_name(item.kind)));
  return item.text;
}

Status set_text(Item& item, std::string text) {
  if (item.kind == Kind::Menu) return no_such_property(item);
  item.text = std::move(text);
  return {};
}

Result<bool> is_enabled(const Item& item) {
  // Menus and predefined items have no enabled state.
  if (item.kind == Kind::Menu || item.kind == Kind::Predefined)
    return fail(fill(kNoSuchProperty, kind_name(item.kind)));
  return item.enabled;
}

Status set_enabled(Item& item, bool enabled) {
  if (item.kind == Kind::Menu || item.kind == Kind::Predefined) return no_such_property(item);
  item.enabled = enabled;
  return {};
}

Status set_accelerator(Item& item, std::optional<Accelerator> accelerator) {
  // Only MenuItem, Check and Icon items take an accelerator; Predefined and Submenu items are
  // refused.
  if (item.kind != Kind::MenuItem && item.kind != Kind::Check && item.kind != Kind::Icon) return no_such_property(item);
  item.accelerator = std::move(accelerator);
  return {};
}

Result<bool> is_checked(const Item& item) {
  if (item.kind != Kind::Check) return fail(fill(kNoSuchProperty, kind_name(item.kind)));
  return item.checked;
}

Status set_checked(Item& item, bool checked) {
  if (item.kind != Kind::Check) return no_such_property(item);
  item.checked = checked;
  return {};
}

Status set_icon(Item& item, std::shared_ptr<const Pixels> icon) {
  if (item.kind != Kind::Icon) return no_such_property(item);
  item.icon = std::move(icon);
  return {};
}

ItemPtr default_menu(std::string_view product_name) {
  // Each predefined item gets its default text, its default accelerator and its Predefined value.
  auto predefined = [&](Predefined which) {
    ItemOptions options;
    options.text = default_text(which, product_name);
    options.accelerator = default_accelerator(which);
    options.predefined = which;
    return make_item(Kind::Predefined, std::move(options));
  };
  auto submenu = [&](std::string text, std::initializer_list<Predefined> items) {
    ItemOptions options;
    options.text = std::move(text);
    ItemPtr menu = make_item(Kind::Submenu, std::move(options));
    // Children are pushed directly, without the checks in insert_items; every call to predefined
    // makes a new item with its own fresh id.
    for (Predefined each : items) menu->items.push_back(predefined(each));
    return menu;
  };
  using enum Predefined;
  // The root gets a fresh id and empty options.
  ItemPtr menu = make_item(Kind::Menu, {});
  // CloseWindow appears under both File and Window as two separate items, and each Separator is
  // its own item.
  menu->items = {
      submenu("File", {CloseWindow, Quit}),
      submenu("Edit", {Undo, Redo, Separator, Cut, Copy, Paste, Separator, SelectAll}),
      submenu("View", {Fullscreen}),
      submenu("Window", {Minimize, Maximize, Separator, CloseWindow}),
      submenu("Help", {About}),
  };
  return menu;
}

}  // namespace kw::shell::menu
