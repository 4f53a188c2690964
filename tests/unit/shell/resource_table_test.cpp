// The table of page resources: ids are per table and never reused, a page
// reaches only its own resources and of the kind it asks for, and closing one,
// reloading the page or closing its window frees them.
#include <gtest/gtest.h>

#include "shell/resources.hpp"

namespace kw::shell {
namespace {

// A resource that counts how many of its kind are alive.
struct Counted : PageResource {
  // The name used in "is not a ..." errors when a get asks for the wrong kind.
  static constexpr std::string_view kKind = "counted thing";
  // Holds a reference to the test's counter, raised here and lowered on destruction, so the test
  // sees when the last owner lets go.
  explicit Counted(int& alive, int value = 0) : alive(alive), value(value) { ++alive; }
  ~Counted() override { --alive; }
  int& alive;
  int value;
};

struct Other : PageResource {
  static constexpr std::string_view kKind = "other thing";
};

TEST(ResourceTable, APageGetsBackWhatItAddedByItsId) {
  int alive = 0;
  ResourceTable table;
  // Ids are positive and distinct within the table.
  ResourceId first = table.add("main", std::make_shared<Counted>(alive, 7));
  ResourceId second = table.add("main", std::make_shared<Counted>(alive, 8));
  EXPECT_NE(first, second);
  EXPECT_GT(first, 0u);
  ASSERT_TRUE(table.get<Counted>("main", first));
  EXPECT_EQ((*table.get<Counted>("main", first))->value, 7);
  EXPECT_EQ((*table.get<Counted>("main", second))->value, 8);
  EXPECT_EQ(alive, 2);
}

TEST(ResourceTable, UnknownIdsOtherPagesAndOtherKindsAnswerClearErrors) {
  int alive = 0;
  ResourceTable table;
  ResourceId rid = table.add("main", std::make_shared<Counted>(alive));
  std::string id = std::to_string(rid);
  // An unknown id, another page's id and a wrong kind each get their own text naming the id.
  EXPECT_EQ(table.get<Counted>("main", rid + 1000).error(), "resource id " + std::to_string(rid + 1000) + " not found");
  EXPECT_EQ(table.get<Counted>("away-overlay", rid).error(), "resource id " + id + " belongs to another page");
  EXPECT_EQ(table.get<Other>("main", rid).error(), "resource id " + id + " is not a other thing");
  // Closing from the wrong page is refused just like a get.
  EXPECT_EQ(table.close("away-overlay", rid).error(), "resource id " + id + " belongs to another page");
  EXPECT_EQ(alive, 1) << "a refused close frees nothing";
}

TEST(ResourceTable, CloseFreesOneAndItsIdIsNeverGivenAgain) {
  int alive = 0;
  ResourceTable table;
  ResourceId rid = table.add("main", std::make_shared<Counted>(alive));
  ASSERT_TRUE(table.close("main", rid));
  EXPECT_EQ(alive, 0);
  // A second close of the same id finds nothing.
  EXPECT_EQ(table.close("main", rid).error(), "resource id " + std::to_string(rid) + " not found");
  ResourceId next = table.add("main", std::make_shared<Counted>(alive));
  // A freed id is never handed out again, so a stale id cannot reach a newer resource.
  EXPECT_NE(next, rid);
  EXPECT_FALSE(table.get<Counted>("main", rid));
}

TEST(ResourceTable, DroppingAnOwnerFreesAllItsResourcesAndNoOthers) {
  int alive = 0;
  ResourceTable table;
  for (int i = 0; i < 3; ++i) table.add("main", std::make_shared<Counted>(alive));
  ResourceId kept = table.add("away-overlay", std::make_shared<Counted>(alive));
  // drop_owner frees every resource of that page and returns how many; a second call finds none.
  EXPECT_EQ(table.drop_owner("main"), 3u);
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.get<Counted>("away-overlay", kept));
  EXPECT_EQ(table.drop_owner("main"), 0u);
}

TEST(ResourceTable, AResourceStillInUseOutlivesItsClose) {
  int alive = 0;
  ResourceTable table;
  ResourceId rid = table.add("main", std::make_shared<Counted>(alive));
  // The handle from get shares ownership, so close removes only the table's entry.
  auto held = *table.get<Counted>("main", rid);
  ASSERT_TRUE(table.close("main", rid));
  EXPECT_EQ(alive, 1) << "a handler still working with it keeps it";
  held.reset();
  EXPECT_EQ(alive, 0);
}

}  // namespace
}  // namespace kw::shell

namespace kw::shell {
namespace {

TEST(ResourceTable, DropObserversHearEachDroppedPageAfterItsResourcesAreFreed) {
  int alive = 0;
  ResourceTable table;
  std::vector<std::pair<std::string, int>> heard;  // owner, resources alive then
  // The observer records alive at the moment it runs, showing whether the page's resources were
  // already freed.
  table.on_drop_owner([&](const std::string& owner) { heard.emplace_back(owner, alive); });
  table.add("main", std::make_shared<Counted>(alive));
  table.add("main", std::make_shared<Counted>(alive));
  table.add("away-overlay", std::make_shared<Counted>(alive));
  EXPECT_EQ(table.drop_owner("main"), 2u);
  // Observers are called even for a page that held nothing.
  EXPECT_EQ(table.drop_owner("nobody"), 0u);
  // main was heard with 1 alive, the overlay's resource only, so its two were freed first; nobody
  // was heard with the same 1.
  EXPECT_EQ(heard, (std::vector<std::pair<std::string, int>>{{"main", 1}, {"nobody", 1}}));
}

}  // namespace
}  // namespace kw::shell
