// The UI-thread contract checks: nothing is known (and every check passes)
// until a shell claims its thread; from then on work meant for the UI thread
// stops the program on any other thread, and blocking work stops it on the UI
// thread, each with a line naming the function.
#include "host/ui_thread.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

namespace kw::ui_thread {
namespace {

void window_work() { KW_ON_UI_THREAD(); }
void blocking_work() { KW_OFF_UI_THREAD(); }

struct Seen {
  bool on = false, off = false;
};

Seen seen_from_other_thread() {
  Seen seen;
  std::thread([&] { seen = {on_claimed_thread(), off_claimed_thread()}; }).join();
  return seen;
}

TEST(UiThreadContract, AClaimNamesOneThreadForItsLifetimeOnly) {
  EXPECT_FALSE(on_claimed_thread());
  EXPECT_FALSE(off_claimed_thread());
  EXPECT_FALSE(seen_from_other_thread().off);
  window_work();  // unclaimed: nothing is checked
  blocking_work();
  {
    Claim claim;
    EXPECT_TRUE(on_claimed_thread());
    EXPECT_FALSE(off_claimed_thread());
    const Seen other = seen_from_other_thread();
    EXPECT_FALSE(other.on);
    EXPECT_TRUE(other.off);
    window_work();
  }
  EXPECT_FALSE(on_claimed_thread());
  EXPECT_FALSE(seen_from_other_thread().off);
}

TEST(UiThreadContract, AnOlderClaimEndingLeavesTheNewerOneInPlace) {
  auto first = std::make_unique<Claim>();
  std::promise<void> claimed, released;
  std::future<void> release = released.get_future();
  bool still_claimed = false;
  std::thread newer([&] {
    Claim second;  // a shell built after the first one
    claimed.set_value();
    release.wait();
    still_claimed = on_claimed_thread();
  });
  claimed.get_future().wait();
  first.reset();  // the first shell goes while the second runs
  released.set_value();
  newer.join();
  EXPECT_TRUE(still_claimed);
  EXPECT_FALSE(off_claimed_thread());  // the second claim has ended too
}

TEST(UiThreadContractDeathTest, BrokenContractsStopTheProgramNamingTheFunction) {
  if (!KW_UI_THREAD_CHECKED) GTEST_SKIP() << "this build checks no thread contracts";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Claim claim;
        std::thread(window_work).join();
      },
      "internal error: window_work ran off the UI thread");
  EXPECT_DEATH(
      {
        Claim claim;
        blocking_work();
      },
      "internal error: blocking_work blocked the UI thread");
}

}  // namespace
}  // namespace kw::ui_thread
