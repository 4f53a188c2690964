// The idle time of a Wayland session comes from the compositor's D-Bus
// services (fakes of them on a private bus here), never from XWayland.
#include <gtest/gtest.h>

#include <string>

#include "away/idle_time.hpp"
#include "support/desktop_bus.hpp"
#include "support/scoped_env.hpp"

namespace kw::away::test {
namespace {

using kw::test::FakeDesktopServices;
using kw::test::FakeServicesOptions;
using kw::test::PrivateBus;
using kw::test::ScopedEnv;

// With DISPLAY pointed here, any fallback to an X server has nothing to reach.
constexpr const char* kNoXServer = ":65000";  // an X server that is not there

// For each fake service, nullopt means it is not started and "error" makes it fail. idle is the
// expected milliseconds.
struct SourceCase {
  const char* name;
  std::optional<std::string> mutter;
  std::optional<std::string> screensaver;
  std::optional<std::uint32_t> idle;
};

// 99999999999 exceeds 4294967295, the largest 32-bit value, so the result clamps to 0xFFFFFFFF
// instead of wrapping.
const SourceCase kSourceCases[] = {
    {"mutter_alone", "90000", std::nullopt, 90000},
    {"screensaver_alone", std::nullopt, "45000", 45000},
    {"mutter_first_when_both_answer", "1200", "777000", 1200},
    {"screensaver_when_mutter_fails", "error", "3000", 3000},
    {"mutter_beyond_32_bits_saturates", "99999999999", std::nullopt, 0xFFFFFFFFu},
    {"mutter_fails_and_no_screensaver", "error", std::nullopt, std::nullopt},
    {"screensaver_fails", std::nullopt, "error", std::nullopt},
    {"neither_service", std::nullopt, std::nullopt, std::nullopt},
};

class SessionIdle : public ::testing::Test {
 protected:
  // Each test gets its own bus, and DBUS_SESSION_BUS_ADDRESS points at it so the code under test
  // queries the fakes rather than the real session bus.
  void SetUp() override {
    auto started = PrivateBus::start();
    ASSERT_TRUE(started) << started.error();
    bus.emplace(std::move(*started));
    bus_env.emplace("DBUS_SESSION_BUS_ADDRESS", bus->address());
  }
  // The previous fakes are dropped first so no service lingers from the last case. When both
  // answers are nullopt, nothing is started.
  void start_services(const std::optional<std::string>& mutter, const std::optional<std::string>& screensaver) {
    services.reset();
    FakeServicesOptions options;
    options.mutter_idle = mutter;
    options.screensaver_idle = screensaver;
    if (!mutter && !screensaver) return;
    auto started = FakeDesktopServices::start(*bus, options);
    ASSERT_TRUE(started) << started.error();
    services.emplace(std::move(*started));
  }
  // Members are destroyed in reverse order: services go before the environment is restored and
  // before the bus they use.
  std::optional<PrivateBus> bus;
  std::optional<ScopedEnv> bus_env;
  std::optional<FakeDesktopServices> services;
  ScopedEnv no_x{"DISPLAY", kNoXServer};
};

// Both the direct compositor query and the session source must agree with each case. Their stderr
// is captured and discarded.
TEST_F(SessionIdle, AWaylandSessionAsksTheCompositorInOrder) {
  ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-test");
  for (const SourceCase& c : kSourceCases) {
    start_services(c.mutter, c.screensaver);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(compositor_idle_milliseconds(), c.idle) << c.name;
    EXPECT_EQ(session_idle_source()(), c.idle) << c.name;
    ::testing::internal::GetCapturedStderr();
  }
}

// WAYLAND_DISPLAY alone is enough, even when XDG_SESSION_TYPE says x11.
TEST_F(SessionIdle, TheSessionTypeDecidesWhetherTheXServerIsAsked) {
  struct Session {
    const char* name;
    std::optional<std::string> wayland_display, session_type;
    bool wayland;
  };
  for (const Session& s :
       {Session{"x11", std::nullopt, "x11", false}, Session{"tty", std::nullopt, std::nullopt, false},
        Session{"wayland_display", "wayland-0", "x11", true}, Session{"session_type", std::nullopt, "wayland", true}}) {
    // Passing nullopt to ScopedEnv unsets the variable for the scope.
    ScopedEnv display("WAYLAND_DISPLAY", s.wayland_display);
    ScopedEnv type("XDG_SESSION_TYPE", s.session_type);
    EXPECT_EQ(wayland_session(), s.wayland) << s.name;
  }
  // The compositor's figure is used on Wayland; on X11 the X server's (none here: 0), whatever the bus says.
  start_services("120000", std::nullopt);
  {
    ScopedEnv display("WAYLAND_DISPLAY", "wayland-test");
    EXPECT_EQ(session_idle_source()(), 120000u);
  }
  // With WAYLAND_DISPLAY unset and the type x11, the source asks the X server, even though a fake
  // compositor still answers.
  ScopedEnv display("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv type("XDG_SESSION_TYPE", "x11");
  EXPECT_EQ(session_idle_source()(), 0u);
}

TEST_F(SessionIdle, NoSourceOnWaylandIsToldOnceAndGivesNoFigure) {
  ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-test");
  // The source is taken once and called repeatedly, so the warning state lives in the returned
  // source across calls.
  IdleSource source = session_idle_source();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(source(), std::nullopt);
  EXPECT_EQ(source(), std::nullopt);
  std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(told,
            "Warning: the idle timeout cannot engage Away Mode: this Wayland session's compositor reports no idle "
            "time (neither org.gnome.Mutter.IdleMonitor nor org.freedesktop.ScreenSaver answers, and it offers no "
            "ext_idle_notifier_v1)\n");
  // Once a source answers it is used; when it goes away again nothing more is written.
  start_services("5000", std::nullopt);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(source(), 5000u);
  // Stopping the fakes makes the same source fail again, and this second failure must print
  // nothing.
  services.reset();
  EXPECT_EQ(source(), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace kw::away::test
