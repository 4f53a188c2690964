// Event routing: an emit reaches each listening window once and the core's
// listeners; emit_to reaches one window; a page that goes takes its listening with it.
#include "shell/event_hub.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kw::shell {
namespace {

// One recorded delivery. Defaulted equality lets whole sequences of deliveries be compared with
// EXPECT_EQ.
struct Delivered {
  std::string window, event;
  json payload;
  bool operator==(const Delivered&) const = default;
};

class EventHubTest : public ::testing::Test {
 protected:
  std::vector<Delivered> delivered;
  // The hub's sender callback records each window delivery in order, so tests can read back
  // exactly which windows received what.
  EventHub hub{[this](const std::string& window, const std::string& event, const json& payload) {
    delivered.push_back({window, event, payload});
  }};
};

TEST_F(EventHubTest, EmitReachesEachListeningWindowOnceAndTheCore) {
  // Main listens twice for the same event yet receives it once. The expected order puts
  // away-overlay before main, and the core listener gets the payload separately until
  // unlisten_core removes it by its id.
  hub.listen("main", "progress");
  hub.listen("main", "progress");  // a second handler in the same page
  hub.listen("away-overlay", "progress");
  hub.listen("main", "other");
  std::vector<json> core;
  auto id = hub.listen_core("progress", [&](const json& payload) { core.push_back(payload); });
  hub.emit("progress", 42);
  EXPECT_EQ(delivered, (std::vector<Delivered>{{"away-overlay", "progress", 42}, {"main", "progress", 42}}));
  EXPECT_EQ(core, std::vector<json>{42});
  hub.unlisten_core(id);
  hub.emit("progress", 43);
  EXPECT_EQ(core.size(), 1u);
}

TEST_F(EventHubTest, EmitToReachesOnlyTheTargetWindowWhenItListens) {
  hub.listen("main", "ping");
  hub.listen("away-overlay", "ping");
  // Targeting a window that does not listen, or an event its target does not listen for, delivers
  // nothing.
  hub.emit_to("main", "ping", "x");
  hub.emit_to("elsewhere", "ping", "y");
  hub.emit_to("main", "pong", "z");
  EXPECT_EQ(delivered, (std::vector<Delivered>{{"main", "ping", "x"}}));
}

TEST_F(EventHubTest, UnlistenAndAPageThatGoesStopDelivery) {
  hub.listen("main", "a");
  hub.listen("main", "b");
  hub.listen("away-overlay", "a");
  // unlisten reports whether a listening was removed, so the repeat returns false. drop_window
  // removes every listening of that window at once.
  EXPECT_TRUE(hub.unlisten("main", "a"));
  EXPECT_FALSE(hub.unlisten("main", "a"));
  hub.drop_window("away-overlay");
  hub.emit("a", 1);
  hub.emit("b", 2);
  EXPECT_EQ(delivered, (std::vector<Delivered>{{"main", "b", 2}}));
}

TEST_F(EventHubTest, ACoreListenerMayEmitInTurn) {
  // A core listener that emits from inside a delivery must still reach the windows listening for
  // the new event.
  hub.listen("main", "second");
  hub.listen_core("first", [&](const json& payload) { hub.emit("second", payload); });
  hub.emit("first", "chain");
  EXPECT_EQ(delivered, (std::vector<Delivered>{{"main", "second", "chain"}}));
}

TEST(EventNames, LettersDigitsAndFourMarksOnly) {
  // Letters, digits and the four marks shown pass. Empty names, spaces, other punctuation and
  // non-ASCII letters fail with kBadEventName filled with the name.
  for (const char* good : {"setup-progress", "app:back_button", "a/b", "X9"})
    EXPECT_TRUE(check_event_name(good)) << good;
  for (const char* bad : {"", "with space", "semi;colon", "quote\"", "ü"})
    EXPECT_EQ(check_event_name(bad).error(), fill(kBadEventName, bad)) << bad;
}

}  // namespace
}  // namespace kw::shell
