/*
 * Tests the menu model: items come from make_item, and append_items, insert_items and the removers
 * keep their children in order or refuse kinds and nestings that are not allowed. Children live
 * only in Menu and Submenu items, and finding and removing look at direct children only. Property
 * getters and setters answer an error for kinds without that property, and kind and predefined
 * names round-trip case-sensitively. default_menu is checked for its five submenus and a working
 * Copy item.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/menu/model.hpp"

namespace kw::shell::menu {
namespace {

// checked is passed for every kind, but only a Check item keeps it, as the fresh-id test shows.
ItemPtr item(std::string id, Kind kind = Kind::MenuItem, bool checked = false) {
  ItemOptions options;
  options.id = std::move(id);
  options.checked = checked;
  return make_item(kind, std::move(options));
}

// Lists only direct children, so order checks ignore anything in nested submenus.
std::vector<std::string> ids(const Item& menu) {
  std::vector<std::string> out;
  for (const auto& each : menu.items) out.push_back(each->id);
  return out;
}

TEST(MenuModel, AppendPrependAndInsertKeepTheOrder) {
  ItemPtr menu = item("m", Kind::Menu);
  ASSERT_TRUE(append_items(*menu, {item("b"), item("c")}));
  // Trace: [b, c], then a at 0 gives [a, b, c]; end at 3, equal to the size, appends to give [a,
  // b, c, end]; and b2 at 2 gives [a, b, b2, c, end].
  ASSERT_TRUE(insert_items(*menu, {item("a")}, 0));
  ASSERT_TRUE(insert_items(*menu, {item("end")}, 3));
  ASSERT_TRUE(insert_items(*menu, {item("b2")}, 2));
  EXPECT_EQ(ids(*menu), (std::vector<std::string>{"a", "b", "b2", "c", "end"}));
  // 6 is past the size of 5, so the insert is refused and the menu keeps its five items.
  auto past = insert_items(*menu, {item("x")}, 6);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), "position 6 is past the end of the menu");
  EXPECT_EQ(menu->items.size(), 5u);
}

TEST(MenuModel, OnlyMenusAndSubmenusHoldItems) {
  // Every kind other than Menu and Submenu, and each child operation on it must fail.
  for (Kind kind : {Kind::MenuItem, Kind::Check, Kind::Icon, Kind::Predefined}) {
    ItemPtr leaf = item("leaf", kind);
    auto appended = append_items(*leaf, {item("x")});
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error(), "a " + std::string(kind_name(kind)) + " has no items");
    EXPECT_FALSE(items_of(*leaf));
    EXPECT_FALSE(remove_item_at(*leaf, 0));
    EXPECT_FALSE(find_item(*leaf, "x"));
  }
}

TEST(MenuModel, RefusesMenusInsideMenusAndSubmenusInsideThemselves) {
  ItemPtr menu = item("m", Kind::Menu);
  ItemPtr outer = item("outer", Kind::Submenu);
  ItemPtr inner = item("inner", Kind::Submenu);
  ASSERT_TRUE(append_items(*menu, {outer}));
  ASSERT_TRUE(append_items(*outer, {inner}));

  // A Menu may only be the top; inside a Submenu it is refused with a hint to use a Submenu.
  auto nested_menu = append_items(*outer, {item("other", Kind::Menu)});
  ASSERT_FALSE(nested_menu);
  EXPECT_EQ(nested_menu.error(), "a Menu cannot be put inside another menu; use a Submenu");
  // Appending inner to itself, or outer, which already holds inner, would make a cycle, so both
  // are refused.
  for (const ItemPtr& cycle : {outer, inner}) {
    // The harmless item comes first, so an append that stopped partway would leave it behind; the
    // check below shows the whole batch is refused.
    auto appended = append_items(*inner, {item("fine"), cycle});
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error(), "a submenu cannot be put inside itself");
  }
  EXPECT_TRUE(inner->items.empty()) << "a refused append adds nothing";
}

TEST(MenuModel, RemovesByItemAndByPosition) {
  ItemPtr menu = item("m", Kind::Menu);
  ItemPtr a = item("a"), b = item("b"), c = item("c");
  ASSERT_TRUE(append_items(*menu, {a, b, c}));
  ASSERT_TRUE(remove_item(*menu, *b));
  auto again = remove_item(*menu, *b);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "the item is not in this menu");

  // After b was removed the menu is [a, c], so position 1 yields c.
  auto removed = remove_item_at(*menu, 1);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, c);
  // Unlike insert_items, a position past the end is no error here: it succeeds with a null item
  // and removes nothing.
  auto beyond = remove_item_at(*menu, 1);
  ASSERT_TRUE(beyond);
  EXPECT_EQ(*beyond, nullptr);
  EXPECT_EQ(ids(*menu), std::vector<std::string>{"a"});
}

TEST(MenuModel, FindsDirectItemsById) {
  ItemPtr menu = item("m", Kind::Menu);
  ItemPtr sub = item("sub", Kind::Submenu);
  ASSERT_TRUE(append_items(*sub, {item("deep")}));
  ASSERT_TRUE(append_items(*menu, {item("top"), sub}));
  // find_item looks at direct children only: sub is found in menu and deep only in sub, and an
  // absent id is a success holding null rather than an error.
  EXPECT_EQ((*find_item(*menu, "sub")).get(), sub.get());
  EXPECT_EQ(*find_item(*menu, "deep"), nullptr);
  EXPECT_EQ((*find_item(*sub, "deep"))->id, "deep");
}

TEST(MenuModel, PropertiesBelongToTheKindsThatHaveThem) {
  struct Case {
    Kind kind;
    bool text, enabled, accelerator, checked, icon;
  };
  // For each kind, which of text, enabled, accelerator, checked and icon it has; Menu has none and
  // Predefined has only text.
  const Case cases[] = {
      {Kind::Menu, false, false, false, false, false},      {Kind::MenuItem, true, true, true, false, false},
      {Kind::Predefined, true, false, false, false, false}, {Kind::Submenu, true, true, false, false, false},
      {Kind::Check, true, true, true, true, false},         {Kind::Icon, true, true, true, false, true},
  };
  // A 1 × 1 icon with exactly 4 bytes of RGBA.
  auto pixels = std::make_shared<const Pixels>(1, 1, std::vector<std::uint8_t>{1, 2, 3, 4});
  for (const Case& c : cases) {
    ItemPtr it = item("x", c.kind);
    SCOPED_TRACE(std::string(kind_name(c.kind)));
    // Setter and getter both fail for a missing property, so each pair is compared with the same
    // flag.
    EXPECT_EQ(bool(set_text(*it, "New")), c.text);
    EXPECT_EQ(bool(text_of(*it)), c.text);
    EXPECT_EQ(bool(set_enabled(*it, false)), c.enabled);
    EXPECT_EQ(bool(is_enabled(*it)), c.enabled);
    EXPECT_EQ(bool(set_accelerator(*it, parse_accelerator("Ctrl+K").value())), c.accelerator);
    EXPECT_EQ(bool(set_checked(*it, true)), c.checked);
    EXPECT_EQ(bool(is_checked(*it)), c.checked);
    EXPECT_EQ(bool(set_icon(*it, pixels)), c.icon);
    if (c.text) {
      EXPECT_EQ(*text_of(*it), "New");
    } else {
      EXPECT_EQ(set_text(*it, "x").error(), "a " + std::string(kind_name(c.kind)) + " has no such property");
    }
    if (c.enabled) {
      // The setter above turned enabled off, so a kind that has it now reads false.
      EXPECT_FALSE(*is_enabled(*it));
    }
    if (c.checked) {
      EXPECT_TRUE(*is_checked(*it));
    }
  }
}

TEST(MenuModel, NewItemsGetFreshIdsUnlessGivenOne) {
  // Empty options leave the id to make_item, which gives each item a distinct, non-empty one.
  ItemPtr first = make_item(Kind::MenuItem, {}), second = make_item(Kind::MenuItem, {});
  EXPECT_FALSE(first->id.empty());
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(item("mine", Kind::Check, true)->id, "mine");
  EXPECT_TRUE(item("mine", Kind::Check, true)->checked);
  EXPECT_FALSE(item("plain", Kind::MenuItem, true)->checked);
}

TEST(MenuModel, NamesRoundTrip) {
  for (Kind kind : {Kind::Menu, Kind::MenuItem, Kind::Predefined, Kind::Submenu, Kind::Check, Kind::Icon})
    EXPECT_EQ(kind_from_name(kind_name(kind)), kind);
  EXPECT_EQ(kind_from_name("Window"), std::nullopt);
  EXPECT_EQ(predefined_from_name("SelectAll"), Predefined::SelectAll);
  // Lookup is case-sensitive, so the lower-case spelling is not found.
  EXPECT_EQ(predefined_from_name("selectall"), std::nullopt);
}

TEST(DefaultMenu, HasTheStandardSubmenusWithWorkingItems) {
  ItemPtr menu = default_menu("Kestrelway AI Desktop");
  ASSERT_EQ(menu->kind, Kind::Menu);
  std::vector<std::string> titles;
  for (const auto& sub : menu->items) {
    EXPECT_EQ(sub->kind, Kind::Submenu);
    titles.push_back(sub->text);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"File", "Edit", "View", "Window", "Help"}));
  // Edit is the second submenu; its fifth item is the predefined Copy, with its accelerator in
  // GTK's text form.
  const Item& edit = *menu->items[1];
  ASSERT_EQ(edit.items.size(), 8u);
  EXPECT_EQ(edit.items[4]->predefined, Predefined::Copy);
  EXPECT_EQ(edit.items[4]->text, "Copy");
  EXPECT_EQ(edit.items[4]->accelerator->gtk_text(), "<Control>c");
  // The Help submenu's first item takes the application name given to default_menu.
  EXPECT_EQ(menu->items[4]->items[0]->text, "About Kestrelway AI Desktop");
}

}  // namespace
}  // namespace kw::shell::menu
