// A start stopped by a cause outside the program (no display, a port the
// shell cannot have) ends with its one line and status 1: no abort, no core.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/process.hpp"
#include "support/local_ports.hpp"
#include "support/temp_home.hpp"

namespace kw::test {
namespace {

namespace fs = std::filesystem;

// Runs `program` in a home of its own with no display, no Wayland socket to
// fall back on and no session bus, with `env` added ("NAME=value" each);
// answers its exit status and what it wrote.
platform::Captured run_without_display(const fs::path& program, const std::vector<std::string>& env = {}) {
  TempHome home;
  const fs::path runtime = home.path() / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  platform::SpawnOptions options;
  options.program = "env";
  options.args = {"-u",
                  "DISPLAY",
                  "-u",
                  "WAYLAND_DISPLAY",
                  "-u",
                  "DBUS_SESSION_BUS_ADDRESS",
                  "HOME=" + home.path().string(),
                  "XDG_RUNTIME_DIR=" + runtime.string()};
  options.args.insert(options.args.end(), env.begin(), env.end());
  options.args.insert(options.args.end(), {"sh", "-c", "exec \"$0\" 2>&1", program.string()});
  options.in = platform::StreamSpec::null();
  options.out = platform::StreamSpec::pipe();
  auto ran = platform::run_capture(options);
  if (!ran) throw std::runtime_error(ran.error());
  return *ran;
}

TEST(StartFailure, WithoutADisplayTheDesktopProgramEndsWithItsLineAndStatusOne) {
  const fs::path program = fs::path(KW_BUILD_DIR) / "kestrelway-ai-desktop";
  if (!fs::exists(program)) GTEST_SKIP() << "this build has no desktop program";
  const platform::Captured ran = run_without_display(program);
  EXPECT_EQ(ran.status, 1) << ran.out;
  EXPECT_TRUE(ran.out.ends_with("error while building the application: cannot open the display\n")) << ran.out;
}

TEST(StartFailure, ABrowserShellThatCannotHaveItsPortEndsWithItsLineAndStatusOne) {
  const fs::path program = fs::path(KW_BUILD_DIR) / "kestrelway-ai-browser-shell";
  if (!fs::exists(program)) GTEST_SKIP() << "this build has no browser shell";
  PortHolder taken;
  const std::string port = std::to_string(taken.port());
  const platform::Captured ran = run_without_display(program, {"KESTRELWAY_AI_SHELL_PORT=" + port});
  EXPECT_EQ(ran.status, 1) << ran.out;
  EXPECT_TRUE(ran.out.ends_with("error while building the application: cannot listen on 127.0.0.1:" + port + "\n"))
      << ran.out;
}

}  // namespace
}  // namespace kw::test
