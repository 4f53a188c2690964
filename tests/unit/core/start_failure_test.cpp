// A start stopped by a cause outside the program (no display, a port the
// shell cannot have, a thread the system refuses) ends with its one line and
// status 1: no abort, no core, no process left behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/desktop_bus.hpp"
#include "support/local_ports.hpp"
#include "support/port_pair.hpp"
#include "support/process_watch.hpp"
#include "support/temp_home.hpp"

namespace kw::test {
namespace {

namespace fs = std::filesystem;

// Runs `program` through `command` (a launcher such as env, with its
// arguments) with its streams redirected by `streams`, where what goes to
// standard output is captured; answers its exit status and what it wrote.
platform::Captured run_program(std::vector<std::string> command, const fs::path& program, const std::string& streams) {
  platform::SpawnOptions options;
  options.program = command.front();
  options.args.assign(command.begin() + 1, command.end());
  options.args.insert(options.args.end(), {"sh", "-c", "exec \"$0\" " + streams, program.string()});
  options.in = platform::StreamSpec::null();
  options.out = platform::StreamSpec::pipe();
  auto ran = platform::run_capture(options);
  if (!ran) throw std::runtime_error(ran.error());
  return *ran;
}

// Runs `program` in a home of its own with no display, no Wayland socket to
// fall back on and no session bus, with `env` added ("NAME=value" each);
// answers its exit status and what it wrote.
platform::Captured run_without_display(const fs::path& program, const std::vector<std::string>& env = {}) {
  TempHome home;
  const fs::path runtime = home.path() / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  std::vector<std::string> command = {"env",
                                      "-u",
                                      "DISPLAY",
                                      "-u",
                                      "WAYLAND_DISPLAY",
                                      "-u",
                                      "DBUS_SESSION_BUS_ADDRESS",
                                      "HOME=" + home.path().string(),
                                      "XDG_RUNTIME_DIR=" + runtime.string()};
  command.insert(command.end(), env.begin(), env.end());
  return run_program(command, program, "2>&1");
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

#ifdef KW_TEST_SWITCHES
// An X server of the test's own, on a display it picks; killed when done.
class OwnDisplay {
 public:
  OwnDisplay() {
    platform::SpawnOptions options;
    options.program = "Xvfb";
    options.args = {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
    options.in = platform::StreamSpec::null();
    options.out = platform::StreamSpec::pipe();
    options.err = platform::StreamSpec::null();
    auto started = platform::spawn(options);
    if (!started) return;
    server_ = std::move(*started);
    std::string number;
    char c = 0;
    while (::read(server_.stdout_fd(), &c, 1) == 1 && c != '\n') number.push_back(c);
    if (!number.empty()) name_ = ":" + number;
  }
  ~OwnDisplay() {
    if (server_.valid()) {
      (void)server_.kill();
      (void)server_.wait();
    }
  }
  // Empty when no X server could be started.
  const std::string& name() const { return name_; }

 private:
  platform::ChildProcess server_;
  std::string name_;
};

// The processes whose environment holds `entry` ("NAME=value") whole.
std::vector<pid_t> processes_carrying(const std::string& entry) {
  std::vector<pid_t> found;
  for (const auto& dir : fs::directory_iterator("/proc")) {
    const std::string name = dir.path().filename().string();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    std::ifstream in(dir.path() / "environ", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (("\0" + text.str()).find("\0" + entry + "\0") != std::string::npos) found.push_back(pid);
  }
  return found;
}

// Runs `program` in a home of its own with `env` added and a mark of this run
// in its environment; answers its exit status and its standard error, and
// fails the test when a process carrying the mark is left once it has ended.
platform::Captured run_marked(const std::vector<std::string>& prefix, const fs::path& program,
                              std::vector<std::string> env) {
  TempHome home;
  const std::string mark =
      "KW_START_FAILURE_RUN=" + std::to_string(std::random_device{}()) + "-" + std::to_string(::getpid());
  env.insert(env.end(), {"HOME=" + home.path().string(), mark});
  std::vector<std::string> command = prefix;
  command.push_back("env");
  command.insert(command.end(), env.begin(), env.end());
  const platform::Captured ran = run_program(command, program, "2>&1 >/dev/null");  // standard error only
  EXPECT_TRUE(eventually([&] { return processes_carrying(mark).empty(); }, std::chrono::seconds(10)))
      << "left running: " << ::testing::PrintToString(processes_carrying(mark));
  return ran;
}

TEST(StartFailure, AnAwayThreadTheSystemRefusesEndsTheProgramWithItsLineAndStatusOne) {
  const fs::path desktop = fs::path(KW_BUILD_DIR) / "kestrelway-ai-desktop";
  const fs::path browser = fs::path(KW_BUILD_DIR) / "kestrelway-ai-browser-shell";
  std::optional<OwnDisplay> display;
  for (const char* thread : {"away-mode server", "idle monitor"}) {
    for (const fs::path& program : {desktop, browser}) {
      SCOPED_TRACE(program.filename().string() + ", " + thread);
      if (!fs::exists(program)) continue;
      std::vector<std::string> prefix = {"env", "-u", "DBUS_SESSION_BUS_ADDRESS"};
      std::vector<std::string> env = {"KESTRELWAY_AI_REFUSE_THREAD=" + std::string(thread),
                                      "KESTRELWAY_AI_PORT=" + std::to_string(free_port_pair())};
      if (program == desktop) {
        if (!display) display.emplace();
        if (display->name().empty()) continue;  // no X server here: the browser shell still runs
        // A session bus of its own: the program runs once per session.
        prefix = {"dbus-run-session", "--config-file=" + session_bus_config(), "--"};
        env.insert(env.end(), {"DISPLAY=" + display->name(), "NO_AT_BRIDGE=1"});
        prefix.insert(prefix.end(), {"env", "-u", "WAYLAND_DISPLAY"});
      } else {
        env.push_back("KESTRELWAY_AI_SHELL_PORT=0");
      }
      const platform::Captured ran = run_marked(prefix, program, env);
      EXPECT_EQ(ran.status, 1) << ran.out;
      const std::string line =
          "failed to spawn the " + std::string(thread) + " thread: Resource temporarily unavailable\n";
      EXPECT_TRUE(ran.out.ends_with(line)) << ran.out;
      EXPECT_EQ(ran.out.find(line), ran.out.size() - line.size()) << "written once: " << ran.out;
    }
  }
}
#endif

}  // namespace
}  // namespace kw::test
