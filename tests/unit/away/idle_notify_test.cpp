// The idle time a Wayland compositor tells through ext-idle-notify: the figure
// from a notification's events, and the program's own connection to a small
// compositor of the test's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "away/idle_notify_wayland.hpp"
#include "away/idle_time.hpp"
#include "fake_idle_compositor.hpp"
#include "support/scoped_env.hpp"

namespace kw::away::test {
namespace {

using namespace std::chrono_literals;
using kw::test::ScopedEnv;

// The figure is the timeout plus the time since the idled event. For example, idled 55 s ago with
// a 5 s timeout gives 5000 + 55000 = 60000. An idled time after now adds nothing, and no idled
// time gives 0. Sixty days is 5,184,000,000 ms, past 0xFFFFFFFF, so the figure caps there.
TEST(NotifiedIdle, TheTimeoutPlusTheTimeSinceIdled) {
  const IdleClock::time_point now{std::chrono::hours(1000)};
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    std::optional<IdleClock::time_point> idled_at;
    std::uint32_t idle;
  };
  const Case cases[] = {
      {"resumed_or_not_yet_idled", 5s, std::nullopt, 0},
      {"idled_just_now", 5s, now, 5000},
      {"idled_55_s_ago", 5s, now - 55s, 60000},
      {"zero_timeout", 0s, now - 1500ms, 1500},
      {"a_clock_behind_the_event_counts_no_time", 5s, now + 3s, 5000},
      {"beyond_32_bits_saturates", 5s, now - std::chrono::hours(24 * 60), 0xFFFFFFFFu},
  };
  for (const Case& c : cases) EXPECT_EQ(notified_idle_milliseconds(c.timeout, c.idled_at, now), c.idle) << c.name;
}

class WaylandIdle : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp makes a private runtime directory, so the fake compositor's socket and the client's
    // lookup through XDG_RUNTIME_DIR meet there.
    std::string pattern = (std::filesystem::temp_directory_path() / "kw-idle-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    runtime = pattern;
    // Set here because the directory name is known only after mkdtemp.
    runtime_env.emplace("XDG_RUNTIME_DIR", runtime.string());
  }
  void TearDown() override { std::filesystem::remove_all(runtime); }

  static constexpr const char* kSocket = "kw-idle-test";
  std::filesystem::path runtime;
  std::optional<ScopedEnv> runtime_env;
  ScopedEnv display{"WAYLAND_DISPLAY", kSocket};
  // A bus path that does not exist, so no idle-time service can answer on the session bus.
  ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kw-idle-test-bus"};
};

TEST_F(WaylandIdle, NoFigureWithoutACompositorOrWithoutTheProtocol) {
  WaylandIdleNotify notify;
  EXPECT_EQ(notify.idle_milliseconds(), std::nullopt) << "no compositor";
  FakeIdleCompositor compositor(kSocket, false);
  ASSERT_TRUE(compositor.listening());
  EXPECT_EQ(notify.idle_milliseconds(), std::nullopt) << "no ext_idle_notifier_v1";
}

TEST_F(WaylandIdle, TheNotificationsEventsGiveTheFigure) {
  FakeIdleCompositor compositor(kSocket, true);
  ASSERT_TRUE(compositor.listening());
  WaylandIdleNotify notify;
  EXPECT_EQ(notify.idle_milliseconds(), 0u) << "before idled";
  // The client asked for one notification with a 5000 ms timeout.
  EXPECT_EQ(compositor.timeouts(), std::vector<std::uint32_t>{5000});

  compositor.send_idled();
  auto first = notify.idle_milliseconds();
  ASSERT_TRUE(first);
  // Just idled, so the figure is the 5000 ms timeout plus a little; the 2 s margin absorbs
  // scheduling delay.
  EXPECT_GE(*first, 5000u);
  EXPECT_LT(*first, 7000u);
  std::this_thread::sleep_for(300ms);
  auto later = notify.idle_milliseconds();
  ASSERT_TRUE(later);
  // 300 ms later the figure has grown by at least that much.
  EXPECT_GE(*later, *first + 300);
  EXPECT_LT(*later, *first + 2300);

  compositor.send_resumed();
  EXPECT_EQ(notify.idle_milliseconds(), 0u) << "after resumed";
  EXPECT_EQ(compositor.timeouts().size(), 1u) << "one connection and one notification for every ask";
}

TEST_F(WaylandIdle, AConnectionThatFailedIsMadeAgain) {
  WaylandIdleNotify notify;
  // Connects, sees the compositor go idle, and the compositor closes as the lambda ends.
  auto idled_then_gone = [&] {
    FakeIdleCompositor gone(kSocket, true);
    ASSERT_TRUE(gone.listening());
    EXPECT_EQ(notify.idle_milliseconds(), 0u);
    gone.send_idled();
    EXPECT_GE(notify.idle_milliseconds().value_or(0), 5000u);
  };
  idled_then_gone();
  EXPECT_EQ(notify.idle_milliseconds(), std::nullopt) << "the compositor went away";
  {
    FakeIdleCompositor again(kSocket, true);
    ASSERT_TRUE(again.listening());
    EXPECT_EQ(notify.idle_milliseconds(), 0u) << "a new notification knows of no idled yet";
    // The fresh compositor receives a new notification of its own.
    EXPECT_EQ(again.timeouts().size(), 1u);
  }
  // A compositor that comes back between two asks answers the second at once.
  idled_then_gone();
  FakeIdleCompositor back(kSocket, true);
  ASSERT_TRUE(back.listening());
  // The first ask after the compositor returns reconnects, registers one new notification, and
  // already answers 0.
  EXPECT_EQ(notify.idle_milliseconds(), 0u);
  EXPECT_EQ(back.timeouts().size(), 1u);
}

// Where no idle-time service answers on the bus, the session's source takes the
// protocol's figure and says nothing.
TEST_F(WaylandIdle, TheSessionSourceFallsBackToTheProtocol) {
  FakeIdleCompositor compositor(kSocket, true);
  ASSERT_TRUE(compositor.listening());
  IdleSource source = session_idle_source();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(source(), 0u);
  compositor.send_idled();
  EXPECT_GE(source().value_or(0), 5000u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace kw::away::test
