/*
 * Tests away mode's idle auto-engage at two levels. idle_engage_due is checked as a pure rule over
 * a config and an idle figure. idle_monitor_cycle and idle_monitor_loop are driven with a
 * ManualShell and fake idle sources. A cycle posts work to the shell, and only run_ui's run of
 * that work sets away_mode_active and opens the away-overlay window. The last two tests read the X
 * server's idle time directly.
 */
#include "away/idle_monitor.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "away/config.hpp"
#include "away/idle_time.hpp"
#include "away/overlay.hpp"
#include "away/pin_commands.hpp"
#include "away_test_support.hpp"
#include "platform/process.hpp"
#include "support/manual_shell.hpp"
#include "support/process_watch.hpp"
#include "support/scoped_env.hpp"

namespace kw::away::test {
namespace {

using kw::test::ManualShell;

constexpr std::uint32_t kMinute = 60'000;

struct DueCase {
  const char* name;
  AwayModeConfig config;
  std::uint32_t idle_ms;
  bool due;
};

// Each case changes one field from a base that fires. At the 32-bit edge, 71582 minutes is
// 4,294,920,000 ms, still under 0xFFFFFFFF (4,294,967,295), so it fires. 71583 minutes is
// 4,294,980,000 ms, which no 32-bit idle figure reaches. 0xFFFFFFFF minutes must not wrap when
// multiplied.
const DueCase kDueCases[] = {
    {"threshold_reached", {true, "h", "", 1, true}, kMinute, true},
    {"just_short", {true, "h", "", 1, true}, kMinute - 1, false},
    {"zero_minutes_fires_at_once", {true, "h", "", 0, true}, 0, true},
    {"five_minutes", {true, "h", "", 5, true}, 5 * kMinute, true},
    {"switch_off", {false, "h", "", 0, true}, kMinute, false},
    {"idle_timeout_off", {true, "h", "", 0, false}, kMinute, false},
    {"no_screen_pin", {true, "", "e", 0, true}, kMinute, false},
    {"largest_threshold_that_can_fire", {true, "h", "", 71582, true}, 71582u * kMinute, true},
    {"threshold_beyond_32_bits", {true, "h", "", 71583, true}, 0xFFFFFFFFu, false},
    {"largest_minutes_never_wraps", {true, "h", "", 0xFFFFFFFFu, true}, 0xFFFFFFFFu, false},
};

TEST(IdleRule, EngagesOnlyWithBothSwitchesOnAPinAndTheThresholdReached) {
  for (const DueCase& c : kDueCases) EXPECT_EQ(idle_engage_due(c.config, c.idle_ms), c.due) << c.name;
}

// Fake sources: the largest idle figure, and zero idle, which still meets a zero-minute threshold.
std::optional<std::uint32_t> idle_for_ever() { return 0xFFFFFFFFu; }
std::optional<std::uint32_t> just_touched() { return 0; }

class IdleMonitor : public AwayTest {
 protected:
  void SetUp() override {
    AwayTest::SetUp();
    shell->states().manage(std::make_shared<AwayModeState>());
  }
  // Writes the settings a cycle reads; with_pin also stores the screen PIN first, and either
  // failure ends the test.
  void store(bool enabled, bool idle_timeout, std::uint32_t minutes, bool with_pin) {
    if (with_pin) {
      ASSERT_TRUE(finish(set_away_pin("2468")));
    }
    ASSERT_TRUE(update_away_mode_settings(
        {.enabled = enabled, .auto_engage_minutes = minutes, .idle_timeout_enabled = idle_timeout}));
  }
  std::shared_ptr<ManualShell> shell = std::make_shared<ManualShell>();
};

TEST_F(IdleMonitor, ACycleWithTheConditionsMetPostsTheQuietEngage) {
  store(true, true, 3, true);
  // Zero idle is short of 3 minutes, so nothing is posted. The largest figure posts one task,
  // which engages only when run_ui runs it.
  idle_monitor_cycle(shell, just_touched);
  EXPECT_EQ(shell->pending(), 0u);
  idle_monitor_cycle(shell, idle_for_ever);
  ASSERT_EQ(shell->pending(), 1u);
  shell->run_ui();
  EXPECT_TRUE(away_mode_active);
  EXPECT_TRUE(shell->has_window("away-overlay"));
  idle_monitor_cycle(shell, idle_for_ever);
  EXPECT_EQ(shell->pending(), 0u) << "nothing is posted while engaged";
}

TEST_F(IdleMonitor, NeverEngagesWithASwitchOffOrWithoutAScreenPin) {
  struct Setting {
    bool enabled, idle_timeout, with_pin;
  };
  for (Setting s : {Setting{false, true, true}, Setting{true, false, true}, Setting{true, true, false}}) {
    // Re-run so each setting starts from the fixture's state; the shell object stays the same
    // throughout.
    SetUp();
    store(s.enabled, s.idle_timeout, 0, s.with_pin);
    if (!s.with_pin) {
      ASSERT_TRUE(finish(set_emergency_pin("135790"))) << "an emergency PIN alone is not enough";
    }
    idle_monitor_cycle(shell, idle_for_ever);
    EXPECT_EQ(shell->pending(), 0u);
  }
}

TEST_F(IdleMonitor, ASourceThatCannotTellNeverEngagesEvenAtZeroMinutes) {
  store(true, true, 0, true);
  int asked = 0;
  // nullopt means no figure, not zero idle, so even a zero-minute threshold does not engage.
  idle_monitor_cycle(shell, [&]() -> std::optional<std::uint32_t> {
    ++asked;
    return std::nullopt;
  });
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(shell->pending(), 0u);
}

TEST_F(IdleMonitor, TheSourceIsNotAskedWhileTheIdleTimeoutCannotEngage) {
  // With the idle timeout off, the cycle stops before asking the source.
  store(true, false, 0, true);
  int asked = 0;
  idle_monitor_cycle(shell, [&]() -> std::optional<std::uint32_t> {
    ++asked;
    return 0xFFFFFFFFu;
  });
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(shell->pending(), 0u);
}

TEST_F(IdleMonitor, AnUnreadableRecordSkipsTheCycleSilently) {
  // The member lacks fields and cannot be read as a config. Neither that run nor the later run
  // without any file prints or posts.
  write_text(R"({"away_mode": {"enabled": true}})");
  ::testing::internal::CaptureStderr();
  idle_monitor_cycle(shell, idle_for_ever);
  std::filesystem::remove(file());
  idle_monitor_cycle(shell, idle_for_ever);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(shell->pending(), 0u);
}

TEST_F(IdleMonitor, ARefusedPostIsIgnoredAndTriedAgainNextCycle) {
  store(true, true, 0, true);
  // Nothing is remembered from the refused post, so the next cycle posts once.
  shell->refuse_posts = true;
  idle_monitor_cycle(shell, just_touched);
  shell->refuse_posts = false;
  idle_monitor_cycle(shell, just_touched);
  EXPECT_EQ(shell->pending(), 1u);
}

TEST_F(IdleMonitor, TheThreadEngagesAfterItsPeriodAndAgainAfterBeingLifted) {
  store(true, true, 0, true);
  // The detached loop runs every 50 ms with zero idle, which meets the zero-minute threshold each
  // cycle. eventually keeps running the UI queue until a run engages.
  std::thread(idle_monitor_loop, shell, std::chrono::milliseconds(50), just_touched).detach();
  ASSERT_TRUE(kw::test::eventually([&] { return shell->run_ui() > 0 && away_mode_active; }));
  disengage_on_ui_thread_if_engaged(shell);
  ASSERT_FALSE(away_mode_active);
  ASSERT_TRUE(kw::test::eventually([&] { return shell->run_ui() > 0 && away_mode_active; }))
      << "lifted while the user is still away: engaged again at the next cycle";
  EXPECT_EQ(shell->created.size(), 2u);
  // The thread lives on with the process; lift away mode and keep it from engaging again.
  ASSERT_TRUE(update_away_mode_settings({.enabled = false}));
}

TEST(IdleTime, TheXServerReportsIdleTimeThatInputResets) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display";
  // Waits for at least 300 ms without input; a one-pixel xdotool move must then bring the figure
  // back under 300.
  ASSERT_TRUE(kw::test::eventually([] { return x_idle_milliseconds() >= 300; }));
  platform::SpawnOptions xdotool;
  xdotool.program = "xdotool";
  xdotool.args = {"mousemove_relative", "--", "1", "1"};
  auto moved = platform::run_capture(xdotool);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_LT(x_idle_milliseconds(), 300u);
}

TEST(IdleTime, WithoutADisplayThereIsNoIdleTime) {
  kw::test::ScopedEnv display("DISPLAY", ":65000");  // no server there
  // With no server at that display, the figure is 0 rather than a failure.
  EXPECT_EQ(x_idle_milliseconds(), 0u);
}

}  // namespace
}  // namespace kw::away::test
