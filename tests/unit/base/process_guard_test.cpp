// Children that end with the program: whatever kills the program, the child
// and everything it started go too; while the program lives the child behaves
// as any other (its status, its streams, its start errors).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/forked_child.hpp"
#include "support/process_watch.hpp"
#include "support/temp_home.hpp"

namespace kw::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::process_alive;
using test::read_bytes;

constexpr auto kEndLimit = 2s;

// A tree of three: the child, a grandchild in its group and one in a session
// of its own with an empty environment (only the guard itself can find it);
// their pids go to `pids`, one a line, once all have started.
SpawnOptions tree_command(const fs::path& pids) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c",
                  "sleep 600 & g=$!; setsid env -i /bin/sleep 600 & s=$!; printf '%s\\n' $$ $g $s > \"$1.tmp\"; "
                  "mv \"$1.tmp\" \"$1\"; wait",
                  "sh", pids.string()};
  options.out = StreamSpec::null();
  options.ends_with_program = true;
  return options;
}

std::vector<pid_t> read_pids(const fs::path& file) {
  std::vector<pid_t> pids;
  std::string text = read_bytes(file);
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) break;
    pids.push_back(std::stoi(text.substr(at, end - at)));
    at = end + 1;
  }
  return pids;
}

// A stand-in program: a forked copy of this test that starts the tree (from a
// thread that ends at once, so the tree must not depend on the spawning
// thread) and then waits to be killed.
pid_t program_with_tree(const fs::path& pids) {
  const pid_t program = ::fork();
  if (program == 0) {
    int code = 1;
    std::thread([&] {
      auto child = spawn(tree_command(pids));
      if (child) {
        code = 0;
        static ChildProcess kept;  // never waited for here
        kept = std::move(*child);
      }
    }).join();
    if (code != 0) ::_exit(code);
    for (;;) ::pause();
  }
  return program;
}

TEST(ProcessGuard, AKilledProgramTakesTheWholeTreeWithIt) {
  test::TempHome home;
  const fs::path pids = home.path() / "pids";
  const pid_t program = program_with_tree(pids);
  ASSERT_GT(program, 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(pids); }, 10s));
  const auto tree = read_pids(pids);
  ASSERT_EQ(tree.size(), 3u);
  for (pid_t pid : tree) ASSERT_TRUE(process_alive(pid)) << pid;
  // Alive for good while the program lives, though the thread that started them has ended.
  std::this_thread::sleep_for(300ms);
  for (pid_t pid : tree) EXPECT_TRUE(process_alive(pid)) << pid;

  ASSERT_EQ(::kill(program, SIGKILL), 0);
  int raw = 0;
  ASSERT_EQ(::waitpid(program, &raw, 0), program);
  for (pid_t pid : tree) {
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, kEndLimit)) << pid;
    if (process_alive(pid)) ::kill(pid, SIGKILL);
  }
}

TEST(ProcessGuard, TheChildsExitStatusIsTheOneTheProgramSees) {
  struct Case {
    const char* script;
    int status;
  } cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"kill -9 $$", 128 + SIGKILL}, {"kill -TERM $$", 128 + SIGTERM}};
  for (const auto& c : cases) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", c.script};
    options.ends_with_program = true;
    auto child = spawn(options);
    ASSERT_TRUE(child) << child.error();
    auto status = child->wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, c.status) << c.script;
  }
}

TEST(ProcessGuard, StartErrorsAreTheSystemsAsForAnyChild) {
  test::TempHome home;
  struct Case {
    fs::path program;
    std::optional<fs::path> cwd;
    const char* error;
  } cases[] = {
      {home.path() / "missing", std::nullopt, "No such file or directory (os error 2)"},
      {"/bin/true", home.path() / "missing", "No such file or directory (os error 2)"},
      {home.path(), std::nullopt, "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    for (bool guarded : {false, true}) {
      SpawnOptions options;
      options.program = c.program;
      options.cwd = c.cwd;
      options.ends_with_program = guarded;
      auto child = spawn(options);
      ASSERT_FALSE(child) << c.program;
      EXPECT_EQ(child.error(), c.error) << c.program << " guarded " << guarded;
    }
  }
}

TEST(ProcessGuard, StreamsDirectoryAndEnvironmentReachTheChildAndNothingElseOfOurs) {
  test::TempHome home;
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "pwd; echo \"$KW_GUARD_PROBE\"; read line; echo \"$line\"; ls /proc/self/fd"};
  options.cwd = home.path();
  options.env = {{"KW_GUARD_PROBE", "probe value"}};
  options.in = StreamSpec::pipe();
  options.out = StreamSpec::pipe();
  options.ends_with_program = true;
  auto child = spawn(options);
  ASSERT_TRUE(child) << child.error();
  const std::string line = "from the program\n";
  ASSERT_EQ(::write(child->stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(child->stdout_fd(), buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  // ls itself holds one more descriptor (3) while it reads the folder.
  EXPECT_EQ(out, home.path().string() + "\nprobe value\nfrom the program\n0\n1\n2\n3\n");
}

// The guarded tree of tree_command, started; its pids, or none on failure.
std::vector<pid_t> start_tree(const fs::path& pids, ChildProcess& child) {
  auto started = spawn(tree_command(pids));
  EXPECT_TRUE(started) << started.error();
  if (!started) return {};
  child = std::move(*started);
  EXPECT_TRUE(eventually([&] { return fs::exists(pids); }, 10s));
  return fs::exists(pids) ? read_pids(pids) : std::vector<pid_t>{};
}

TEST(ProcessGuard, TheTreeKillEndsGuardChildAndGrandchildren) {
  test::TempHome home;
  ChildProcess child;
  const auto tree = start_tree(home.path() / "pids", child);
  ASSERT_EQ(tree.size(), 3u);
  EXPECT_EQ(::getpgid(child.pid()), child.pid());  // the guard leads the tree's group
  EXPECT_EQ(::getpgid(tree[0]), child.pid());
  kill_tree(child.pid());
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 128 + SIGKILL);
  EXPECT_FALSE(process_alive(tree[0])) << "ended means the child's program has ended, not just its guard";
  for (pid_t pid : tree) EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, kEndLimit)) << pid;
}

// A signal whose default action would end the guard ends its whole tree, a
// process of a session of its own included, and then the guard itself, by
// that signal.
TEST(ProcessGuard, AnEndingSignalToTheGuardEndsItsWholeTree) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXCPU, SIGVTALRM, SIGPROF,
                  SIGPOLL, SIGSYS, SIGRTMIN}) {
    SCOPED_TRACE(sig);
    test::TempHome home;
    ChildProcess child;
    const auto tree = start_tree(home.path() / "pids", child);
    ASSERT_EQ(tree.size(), 3u);
    ASSERT_EQ(::kill(child.pid(), sig), 0);
    auto status = child.wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, 128 + sig);
    // Ended before the guard itself: nothing is left once it is gone.
    for (pid_t pid : tree) EXPECT_FALSE(process_alive(pid)) << pid;
    for (pid_t pid : tree)
      if (process_alive(pid)) ::kill(pid, SIGKILL);
  }
}

// CPU time the process has used, in clock ticks (utime + stime of /proc/<pid>/stat).
long cpu_ticks(pid_t pid) {
  const std::string stat = read_bytes("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int at = 3; fields >> field; ++at) {  // the state is field 3
    if (at == 14) utime = std::stol(field);
    if (at == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// A program started with its standard input closed (as some launchers do):
// its guards still sleep until something happens, and still end their tree on
// SIGTERM. Exit codes of the forked program: 2 the guard spins, 3 it does not
// end, 4 its status, 5 the tree outlives it.
TEST(ProcessGuard, AProgramWithoutStandardInputHasGuardsThatIdleAndStillEndTheirTree) {
  test::TempHome home;
  const fs::path pids = home.path() / "pids";
  const int code = test::run_in_fork([&] {
    ::close(0);
    auto child = spawn(tree_command(pids));
    if (!child || !eventually([&] { return fs::exists(pids); }, 10s)) return 1;
    const auto tree = read_pids(pids);
    const pid_t guard = child->pid();
    const long before = cpu_ticks(guard);
    std::this_thread::sleep_for(500ms);
    const long used = cpu_ticks(guard) - before;
    int code = used > 5 ? 2 : 0;
    ::kill(guard, SIGTERM);
    if (!eventually([&] { return child->try_wait().value_or(std::nullopt).has_value(); }, 5s)) {
      (void)child->kill();
      code = code ? code : 3;
    } else if (code == 0 && *child->try_wait().value_or(std::nullopt) != 128 + SIGTERM) {
      code = 4;
    }
    for (pid_t pid : tree)
      if (process_alive(pid)) {
        ::kill(pid, SIGKILL);
        code = code ? code : 5;
      }
    return code;
  });
  EXPECT_EQ(code, 0) << "2: the guard spins, 3: it ignores SIGTERM, 4: its status, 5: its tree outlives it";
}

// A program started with standard streams closed fills them with /dev/null
// first: a pipe it opens later never becomes a child's standard input.
TEST(ProcessGuard, AProgramStartedWithoutStandardStreamsGivesItsChildrenDevNull) {
  const int code = test::run_in_fork([] {
    ::close(0);
    ::close(2);
    ensure_standard_streams();
    int ends[2];
    if (::pipe(ends) != 0 || ends[0] <= 2 || ends[1] <= 2) return 2;
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "readlink /proc/self/fd/0 /proc/self/fd/2"};
    options.ends_with_program = true;
    auto captured = run_capture(options);
    return captured && captured->out == "/dev/null\n/dev/null\n" ? 0 : 3;
  });
  EXPECT_EQ(code, 0) << "2: a pipe took a standard stream's place, 3: the child's streams are not /dev/null";
}

// The child ending by itself ends what it left behind, then the guard passes
// its status on.
TEST(ProcessGuard, TheChildEndingEndsWhatItLeftBehind) {
  test::TempHome home;
  const fs::path pids = home.path() / "pids";
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "sleep 600 & g=$!; setsid sleep 600 & s=$!; printf '%s\\n' $g $s > \"$1\"; exit 5", "sh",
                  pids.string()};
  options.ends_with_program = true;
  auto child = spawn(options);
  ASSERT_TRUE(child) << child.error();
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 5);
  const auto left = read_pids(pids);
  ASSERT_EQ(left.size(), 2u);
  for (pid_t pid : left) EXPECT_FALSE(process_alive(pid)) << pid;
  for (pid_t pid : left)
    if (process_alive(pid)) ::kill(pid, SIGKILL);
}

// A child that closes its output gives its reader end of file while it runs:
// the guard keeps none of the child's streams.
TEST(ProcessGuard, TheGuardHoldsNoneOfTheChildsStreams) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "exec >&- 2>&-; sleep 600"};
  options.out = StreamSpec::pipe();
  options.err = StreamSpec::pipe();
  options.ends_with_program = true;
  auto child = spawn(options);
  ASSERT_TRUE(child) << child.error();
  for (int fd : {child->stdout_fd(), child->stderr_fd()}) {
    pollfd ended{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, 10000), 1) << "no end of file while the child runs";
    char byte;
    EXPECT_EQ(::read(fd, &byte, 1), 0);
  }
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  kill_tree(child->pid());
  (void)child->wait();
}

// The guard is a program of its own, named apart from the program, so that
// nothing that looks for the program by name takes it for one.
TEST(ProcessGuard, TheGuardIsAProgramOfItsOwn) {
  SpawnOptions options;
  options.program = "/bin/sleep";
  options.args = {"600"};
  options.ends_with_program = true;
  auto child = spawn(options);
  ASSERT_TRUE(child) << child.error();
  const auto guard = guard_program();
  ASSERT_TRUE(guard) << guard.error();
  const std::string proc = "/proc/" + std::to_string(child->pid());
  EXPECT_EQ(fs::read_symlink(proc + "/exe"), *guard);
  EXPECT_EQ(read_bytes(proc + "/comm"), std::string(KW_GUARD_NAME).substr(0, 15) + "\n");
  EXPECT_NE(read_bytes(proc + "/comm"), read_bytes("/proc/self/comm"));
  kill_tree(child->pid());
  (void)child->wait();
}

}  // namespace
}  // namespace kw::platform
