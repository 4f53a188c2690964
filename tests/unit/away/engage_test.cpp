/*
 * Tests engaging and lifting away mode through a ManualShell that holds posted closures until the
 * test calls run_ui. The command functions engage_away_mode and disengage_away_mode check the
 * stored PINs and the current state, then post a closure, while the *_on_ui_thread functions act
 * at once. The tests check the shared AwayModeState that SetUp registers, including the status
 * JSON, the overlay window's options, and the keyboard filter the shell holds. They also check the
 * filter handle kept in the state's keyboard_hook slot. Failures in settings reads, window
 * creation, native handles and posting are checked by their exact text.
 */
#include "away/engage.hpp"

#include <gtest/gtest.h>

#include "away/config.hpp"
#include "away/keyboard_filter.hpp"
#include "away/overlay.hpp"
#include "away/pin_commands.hpp"
#include "away_test_support.hpp"
#include "support/manual_shell.hpp"

namespace kw::away::test {
namespace {

using kw::test::ManualShell;

// The fixture keeps its own AwayModeState so the tests can read the same object the engage code
// writes.
class Engage : public AwayTest {
 protected:
  void SetUp() override {
    AwayTest::SetUp();
    // Registering the state with the shell's state manager makes stored_hook read the slot the
    // engage code fills.
    shell->states().manage(state);
  }

  // A null argument leaves that PIN unset. A failed ASSERT here returns only from this helper, not
  // from the calling test.
  void set_pins(const char* screen, const char* emergency) {
    if (screen) {
      ASSERT_TRUE(finish(set_away_pin(screen)));
    }
    if (emergency) {
      ASSERT_TRUE(finish(set_emergency_pin(emergency)));
    }
  }

  // Reads the live state, so the result changes only after a posted closure has run.
  json status() const { return get_away_mode_status(); }
  static json status_of(bool away, bool overlay) { return json{{"away_mode", away}, {"overlay_active", overlay}}; }
  // Reads the filter handle under the slot's lock. It is nullopt when no handle is stored.
  std::optional<std::uintptr_t> stored_hook() { return **state->keyboard_hook.lock(); }

  std::shared_ptr<ManualShell> shell = std::make_shared<ManualShell>();
  std::shared_ptr<AwayModeState> state = std::make_shared<AwayModeState>();
};

TEST_F(Engage, WithoutAScreenPinEngagingIsRefused) {
  // The loop runs once with no emergency PIN and once with one, so an emergency PIN alone never
  // allows engaging.
  for (const char* emergency : {static_cast<const char*>(nullptr), "654321"}) {
    set_pins(nullptr, emergency);
    auto answer = finish(engage_away_mode(shell));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Cannot engage Away Mode: no PIN configured");
    // Nothing pending shows that the refusal comes before any closure is posted.
    EXPECT_EQ(shell->pending(), 0u);
    EXPECT_EQ(status(), status_of(false, false));
  }
}

TEST_F(Engage, EngagingShowsTheOverlayAndInstallsTheFilterOnTheUiThread) {
  set_pins("1234", nullptr);  // the `enabled` switch stays off: it is not consulted
  // The command answers null as soon as it has posted. The state changes only when run_ui runs the
  // one closure.
  EXPECT_EQ(finish(engage_away_mode(shell)), json(nullptr));
  EXPECT_EQ(status(), status_of(false, false)) << "the closure has not run yet";
  EXPECT_EQ(shell->run_ui(), 1);
  EXPECT_EQ(status(), status_of(true, true));

  const auto* window = shell->window("away-overlay");
  ASSERT_NE(window, nullptr);
  const WindowOptions& o = window->options;
  EXPECT_EQ(o.page, "/away-overlay.html");
  EXPECT_EQ(o.title, "");
  // Fullscreen, undecorated, on top, kept out of the taskbar, and not resizable, minimizable or
  // closable: the overlay covers the screen and offers no way to dismiss it.
  EXPECT_TRUE(o.fullscreen && !o.decorations && o.always_on_top && o.skip_taskbar && o.focused);
  EXPECT_FALSE(o.resizable || o.minimizable || o.closable);
  // Each engagement applies capture exclusion and cursor passthrough to the window exactly once.
  EXPECT_EQ(window->capture_exclusions, 1);
  EXPECT_EQ(window->cursor_passthroughs, 1);

  ASSERT_EQ(shell->filters.size(), 1u);
  EXPECT_EQ(shell->filters.begin()->second, &away_keyboard_hook);
  // The key under which the shell registered the filter is the handle stored in the state, so
  // disengaging can remove that filter.
  EXPECT_EQ(stored_hook(), shell->filters.begin()->first);
}

TEST_F(Engage, EngagingTwiceGivesOneWindowAndOneFilter) {
  set_pins("1234", nullptr);
  // Both commands post closures before either has run. The second closure finds away mode engaged
  // and builds nothing.
  EXPECT_EQ(finish(engage_away_mode(shell)), json(nullptr));
  EXPECT_EQ(finish(engage_away_mode(shell)), json(nullptr));
  shell->run_ui();
  EXPECT_EQ(shell->created.size(), 1u);
  EXPECT_EQ(shell->filters.size(), 1u);
  EXPECT_EQ(finish(engage_away_mode(shell)), json(nullptr));
  // Once the state says engaged, the command answers without posting.
  EXPECT_EQ(shell->pending(), 0u) << "nothing is posted once engaged";
}

TEST_F(Engage, DisengagingWhileNotEngagedAnswersNullAndPostsNothing) {
  // When not engaged, the PIN is never checked, so even an empty or wrong PIN answers null.
  for (const char* pin : {"", "1234", "wrong"}) {
    EXPECT_EQ(finish(disengage_away_mode(shell, pin)), json(nullptr));
    EXPECT_EQ(shell->pending(), 0u);
  }
}

TEST_F(Engage, AWrongPinKeepsTheOverlayAndEitherStoredPinLiftsIt) {
  set_pins("1234", "987654");
  // The loop runs two full engage-and-lift cycles, one unlocked by the screen PIN and one by the
  // emergency PIN.
  for (const char* unlocking : {"1234", "987654"}) {
    ASSERT_TRUE(finish(engage_away_mode(shell)));
    shell->run_ui();
    ASSERT_EQ(status(), status_of(true, true));

    auto wrong = finish(disengage_away_mode(shell, "5555"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "Invalid PIN");
    // A wrong PIN is refused before posting, so the overlay stays up.
    EXPECT_EQ(shell->pending(), 0u);

    EXPECT_EQ(finish(disengage_away_mode(shell, unlocking)), json(nullptr));
    EXPECT_EQ(status(), status_of(true, true)) << "answered before the closure ran";
    shell->run_ui();
    EXPECT_EQ(status(), status_of(false, false));
    EXPECT_FALSE(shell->has_window("away-overlay"));
    // Lifting removes the filter from the shell and clears the stored handle, leaving no stale
    // handle for the next engagement.
    EXPECT_TRUE(shell->filters.empty());
    EXPECT_EQ(stored_hook(), std::nullopt);
  }
  EXPECT_EQ(shell->created.size(), 2u) << "each engagement builds a fresh overlay";
}

// The shell hides its other windows once the overlay is up and before the
// keyboard is taken (a menu it closes lets go of its grab), and shows them
// again once the overlay has gone; with or without the overlay window.
TEST_F(Engage, TheShellIsToldOfEachEngagementAndLift) {
  // This test runs a command engagement, a quiet engagement with windows refused, and a normal
  // engagement with windows refused.
  set_pins("1234", nullptr);
  ASSERT_TRUE(finish(engage_away_mode(shell)));
  shell->run_ui();
  EXPECT_EQ(shell->away_changes, std::vector<bool>{true});
  EXPECT_EQ(shell->windows_when_engaged, std::vector<std::string>{"away-overlay"});
  // No filter is installed yet when the shell hears of the engagement, which shows the
  // notification comes before the keyboard is taken.
  EXPECT_EQ(shell->filters_when_engaged, 0u);
  EXPECT_EQ(shell->filters.size(), 1u);

  ASSERT_TRUE(finish(disengage_away_mode(shell, "1234")));
  shell->run_ui();
  EXPECT_EQ(shell->away_changes, (std::vector<bool>{true, false}));
  // A second lift while already off adds no entry to away_changes.
  disengage_on_ui_thread_if_engaged(shell);
  EXPECT_EQ(shell->away_changes.size(), 2u) << "nothing to tell when not engaged";

  // With window creation refused, the quiet engage still engages and notifies the shell, but lists
  // no windows.
  shell->refuse_windows = true;
  engage_on_ui_thread_quietly(shell);
  EXPECT_EQ(shell->away_changes, (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(shell->windows_when_engaged.empty());
  disengage_on_ui_thread_if_engaged(shell);
  EXPECT_EQ(shell->away_changes, (std::vector<bool>{true, false, true, false}));

  // Unlike the quiet variant, engage_on_ui_thread gives up when the overlay cannot be built, so
  // away_changes keeps its four entries.
  engage_on_ui_thread(shell);
  EXPECT_EQ(shell->away_changes.size(), 4u) << "an engagement that stopped hides nothing";
}

TEST_F(Engage, EngagedWithoutAnyPinOnlyTheUnconditionalDisengageLiftsIt) {
  // Engages with no PIN configured at all.
  engage_on_ui_thread_quietly(shell);
  ASSERT_EQ(status(), status_of(true, true));
  // With no stored PIN, every PIN is refused, including the empty one.
  for (const char* pin : {"", "1234", "123456"})
    EXPECT_EQ(finish(disengage_away_mode(shell, pin)).error(), "Invalid PIN");
  disengage_on_ui_thread_if_engaged(shell);
  EXPECT_EQ(status(), status_of(false, false));
  // Calling the unconditional lift a second time, when already off, leaves the status unchanged.
  disengage_on_ui_thread_if_engaged(shell);
  EXPECT_EQ(status(), status_of(false, false));
}

TEST_F(Engage, AnUnreadableFileWhileEngagedAnswersTheReadingError) {
  set_pins("1234", nullptr);
  engage_on_ui_thread(shell);
  // Removing the settings file makes the PIN check fail on reading. The failure is answered as an
  // error rather than as an invalid PIN.
  std::filesystem::remove(file());
  auto answer = finish(disengage_away_mode(shell, "1234"));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Failed to read settings: ")) << answer.error();
  // A number where the config expects another type gives the parse error instead of the read
  // error. Away mode stays engaged throughout.
  write_text(R"({"away_mode": 3})");
  EXPECT_TRUE(finish(disengage_away_mode(shell, "1234")).error().starts_with("Away mode config parse error: "));
  EXPECT_EQ(status(), status_of(true, true));
}

TEST_F(Engage, AnOverlayThatCannotBeBuiltStopsTheEngageCommandButNotTheQuietEngage) {
  set_pins("1234", nullptr);
  shell->refuse_windows = true;
  ASSERT_TRUE(finish(engage_away_mode(shell)));
  ::testing::internal::CaptureStderr();
  shell->run_ui();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to create overlay: Failed to create overlay: window creation refused\n");
  // After the failure, away mode is left off and no filter remains.
  EXPECT_EQ(status(), status_of(false, false));
  EXPECT_TRUE(shell->filters.empty());

  ::testing::internal::CaptureStderr();
  // The quiet variant prints nothing and carries on without the overlay.
  engage_on_ui_thread_quietly(shell);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(status(), status_of(true, true)) << "reported as shown with no window on screen";
  EXPECT_FALSE(shell->has_window("away-overlay"));
  // The keyboard is still taken, by a window of the shell's own.
  ASSERT_EQ(shell->filters.size(), 1u);
  EXPECT_EQ(shell->filters.begin()->second, &away_keyboard_hook);
  // filter_windows maps each filter handle to the label of the window it is tied to. An empty
  // label means a window of the shell's own.
  EXPECT_EQ(shell->filter_windows.begin()->second, "");
  EXPECT_EQ(stored_hook(), shell->filters.begin()->first);
  disengage_on_ui_thread_if_engaged(shell);
  EXPECT_TRUE(shell->filters.empty());
}

// lose_keyboard_filter plays the shell dropping a filter by itself.
TEST_F(Engage, AFilterThatLosesTheKeyboardLaterLeavesNoHandle) {
  engage_on_ui_thread(shell);
  ASSERT_EQ(shell->filters.size(), 1u);
  const std::uintptr_t first = shell->filters.begin()->first;
  ASSERT_EQ(stored_hook(), first);
  shell->lose_keyboard_filter(first);
  // The stored handle is cleared once the shell reports the filter gone.
  EXPECT_EQ(stored_hook(), std::nullopt);
  EXPECT_EQ(status(), status_of(true, true)) << "away mode stays engaged without the filter";

  // A handle lost after another took its place leaves the newer one alone.
  disengage_on_ui_thread(shell);
  engage_on_ui_thread(shell);
  ASSERT_EQ(shell->filters.size(), 1u);
  const std::uintptr_t second = shell->filters.begin()->first;
  ASSERT_NE(second, first);
  **state->keyboard_hook.lock() = second + 1;  // as if a later engagement had stored its own
  shell->lose_keyboard_filter(second);
  // Losing second clears the slot only if it still holds second, so the newer value survives.
  EXPECT_EQ(stored_hook(), second + 1);
}

TEST_F(Engage, AMissingNativeHandleIsReportedAndTheBuiltWindowStays) {
  // With native handles refused, the window is built but its native handle cannot be fetched.
  shell->refuse_native_windows = true;
  auto made = create_away_overlay(shell);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "Failed to get overlay hwnd: no native handle");
  // The error is returned, but the window that was built is left open.
  EXPECT_TRUE(shell->has_window("away-overlay"));
  shell->refuse_native_windows = false;
  // The second call succeeds, and created counts both windows.
  ASSERT_TRUE(create_away_overlay(shell)) << "an earlier overlay is closed first";
  EXPECT_EQ(shell->created.size(), 2u);
}

TEST_F(Engage, ARefusedPostIsAnsweredWithTheShellsReason) {
  set_pins("1234", nullptr);
  // With posting refused, the shell's reason is wrapped in the command's own prefix, for engaging
  // and for lifting alike.
  shell->refuse_posts = true;
  EXPECT_EQ(finish(engage_away_mode(shell)).error(), "Failed to engage on main thread: the event loop has ended");
  shell->refuse_posts = false;
  ASSERT_TRUE(finish(engage_away_mode(shell)));
  shell->run_ui();
  shell->refuse_posts = true;
  EXPECT_EQ(finish(disengage_away_mode(shell, "1234")).error(),
            "Failed to disengage on main thread: the event loop has ended");
}

TEST_F(Engage, WithoutTheFilterAwayModeStillEngages) {
  // With the keyboard filter refused, engaging still completes with the overlay shown and no
  // handle stored.
  shell->refuse_keyboard = true;
  engage_on_ui_thread(shell);
  EXPECT_EQ(status(), status_of(true, true));
  EXPECT_TRUE(shell->has_window("away-overlay"));
  EXPECT_EQ(stored_hook(), std::nullopt);
}

TEST_F(Engage, APoisonedHookSlotKeepsTheFilterButNotItsHandle) {
  // Leaving this scope by an exception while the guard is held marks the slot poisoned, as the
  // assertion after the catch checks.
  try {
    auto held = state->keyboard_hook.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(state->keyboard_hook.poisoned());
  engage_on_ui_thread(shell);
  EXPECT_EQ(status(), status_of(true, true));
  // Engaging on a poisoned slot still installs the filter and status still reads engaged; lifting
  // still clears the state and closes the overlay.
  EXPECT_EQ(shell->filters.size(), 1u);
  disengage_on_ui_thread(shell);
  EXPECT_EQ(status(), status_of(false, false));
  EXPECT_FALSE(shell->has_window("away-overlay"));
}

TEST_F(Engage, DisengagingWhenAlreadyOffClosesWhateverOverlayExists) {
  // The overlay is made directly, without engaging. disengage_on_ui_thread still closes it, even
  // though the state never said engaged.
  ASSERT_TRUE(create_away_overlay(shell));
  disengage_on_ui_thread(shell);
  EXPECT_FALSE(shell->has_window("away-overlay"));
  EXPECT_EQ(status(), status_of(false, false));
}

}  // namespace
}  // namespace kw::away::test
