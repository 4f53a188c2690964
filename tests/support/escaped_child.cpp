#include "support/escaped_child.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process_watch.hpp"
#include "support/temp_home.hpp"

namespace kw::test {

namespace {

// Drops the parent-death signal (prctl 1 = PR_SET_PDEATHSIG), leaves the
// guard's group and session, and runs a shell with an empty environment (so
// nothing marks it as the guard's) that writes its pid, then sleeps.
constexpr const char* kEscapingProgram =
    "import ctypes, os, sys\n"
    "ctypes.CDLL(None).prctl(1, 0, 0, 0, 0)\n"
    "os.setsid()\n"
    "script = 'echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; exec /bin/sleep 600'\n"
    "os.execve('/bin/sh', ['sh', '-c', script, 'sh', sys.argv[1]], {})\n";

// Starts a process in a session of its own, which writes its group's id
// (every process it starts shares it) and then runs as eight chains of copies
// that fork on without pause, each copy ending once it has forked the next: a
// copy is being forked at any moment.
constexpr const char* kForkingProgram =
    "import os, sys, time\n"
    "if os.fork() == 0:\n"
    "    os.setsid()\n"
    "    open(sys.argv[1] + '.tmp', 'w').write(str(os.getpgrp()))\n"
    "    os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n"
    "    for chain in range(7):\n"
    "        if os.fork() == 0:\n"
    "            break\n"
    "    while True:\n"
    "        if os.fork() != 0:\n"
    "            os._exit(0)\n"
    "time.sleep(600)\n";

// The live (not zombie) members of a process group.
std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_bytes(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0, pgrp = 0;
    if (fields >> state >> parent >> pgrp && pgrp == group && state != 'Z') found.push_back(std::stoi(name));
  }
  return found;
}

// Starts `script` under a guard, with `file` as its argument, into `child`,
// and answers the number it writes into the file (-1 on failure, which fails
// the calling test).
pid_t start_guarded_python(const char* script, const std::filesystem::path& file, platform::ChildProcess& child) {
  using namespace std::chrono_literals;
  platform::SpawnOptions options;
  options.program = "/usr/bin/python3";
  options.args = {"-c", script, file.string()};
  options.ends_with_program = true;
  auto started = platform::spawn(options);
  EXPECT_TRUE(started) << started.error();
  if (!started) return -1;
  child = std::move(*started);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(file); }, 20s));
  return std::filesystem::exists(file) ? std::stoi(read_bytes(file)) : -1;
}

}  // namespace

void expect_tree_kill_ends_forking_escaper(const std::filesystem::path& dir,
                                           const std::function<void(platform::ChildProcess&)>& kill) {
  using namespace std::chrono_literals;
  platform::ChildProcess child;
  const pid_t group = start_guarded_python(kForkingProgram, dir / "forking-group", child);
  ASSERT_GT(group, 0);
  std::this_thread::sleep_for(100ms);  // children keep coming
  // A signal 0 to the group finds its members wherever they are: a scan of
  // /proc, slow under a sanitizer, can come to each copy's pid after it ended.
  ASSERT_EQ(::kill(-group, 0), 0) << "the forking session is not running";
  kill(child);
  // A copy that was just signalled needs a moment to end. One look can miss a
  // chain between two copies: several looks over a while.
  std::this_thread::sleep_for(100ms);
  std::size_t left = 0;
  for (int look = 0; look < 20; ++look) {
    left = std::max(left, group_members(group).size());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(left, 0u) << "copies of the forking session left running";
  // A signal to the group reaches a copy being forked too.
  ::kill(-group, SIGKILL);
}

EscapedChild start_escaped_child(const std::filesystem::path& dir) {
  using namespace std::chrono_literals;
  EscapedChild escaped;
  escaped.program = start_guarded_python(kEscapingProgram, dir / "escaped-pid", escaped.child);
  if (escaped.program <= 0) return escaped;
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
