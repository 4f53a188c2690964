#include "support/escaped_child.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <string>
#include <thread>

#include "support/process_watch.hpp"
#include "support/temp_home.hpp"

namespace kw::test {

namespace {

// Drops the parent-death signal (prctl 1 = PR_SET_PDEATHSIG), leaves the
// guard's group and session, writes its pid, then sleeps.
constexpr const char* kEscapingProgram =
    "import ctypes, os, sys, time\n"
    "ctypes.CDLL(None).prctl(1, 0, 0, 0, 0)\n"
    "os.setsid()\n"
    "open(sys.argv[1] + '.tmp', 'w').write(str(os.getpid()))\n"
    "os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n"
    "time.sleep(600)\n";

}  // namespace

EscapedChild start_escaped_child(const std::filesystem::path& dir) {
  using namespace std::chrono_literals;
  EscapedChild escaped;
  const auto pid_file = dir / "escaped-pid";
  platform::SpawnOptions options;
  options.program = "/usr/bin/python3";
  options.args = {"-c", kEscapingProgram, pid_file.string()};
  options.ends_with_program = true;
  auto child = platform::spawn(options);
  EXPECT_TRUE(child) << child.error();
  if (!child) return escaped;
  escaped.child = std::move(*child);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); }, 20s));
  if (!std::filesystem::exists(pid_file)) return escaped;
  escaped.program = std::stoi(read_bytes(pid_file));
  ::kill(escaped.child.pid(), SIGKILL);
  EXPECT_TRUE(eventually([&] { return !process_alive(escaped.child.pid()); }, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(process_alive(escaped.program)) << "the program was meant to outlive its guard";
  return escaped;
}

void expect_tree_kill_ends_escaped_program(const std::filesystem::path& dir,
                                           const std::function<void(platform::ChildProcess&)>& kill,
                                           std::chrono::milliseconds cpu_limit) {
  auto escaped = start_escaped_child(dir);
  ASSERT_GT(escaped.program, 0);
  const auto cpu = thread_cpu_time([&] { kill(escaped.child); });
  EXPECT_FALSE(process_alive(escaped.program)) << "returned while the program still runs";
  EXPECT_LT(cpu, cpu_limit);
  if (process_alive(escaped.program)) ::kill(escaped.program, SIGKILL);
}

std::chrono::nanoseconds thread_cpu_now() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace kw::test
