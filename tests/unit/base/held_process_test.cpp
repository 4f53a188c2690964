// A held process is signalled through its pidfd: once it has ended, a new
// process given its pid is out of reach.
#include "platform/held_process.hpp"

#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/process_watch.hpp"

namespace kw::platform {
namespace {

using namespace std::chrono_literals;

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

// A child that waits to be killed, at `pid` when one is given (root only);
// -1 with errno set when it cannot be made.
pid_t start_waiting_child(pid_t pid = 0) {
  clone_args args{};
  args.exit_signal = SIGCHLD;
  if (pid > 0) {
    args.set_tid = reinterpret_cast<std::uintptr_t>(&pid);
    args.set_tid_size = 1;
  }
  const long started = ::syscall(SYS_clone3, &args, sizeof args);
  if (started == 0) wait_forever();
  return static_cast<pid_t>(started);
}

bool still_running(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

TEST(HeldProcess, AProcessGivenTheHeldOnesPidOnceItEndedIsNeverSignalled) {
  const pid_t first = start_waiting_child();
  ASSERT_GT(first, 0);
  auto held = HeldProcess::hold(first);
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->ended());
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_EQ(::waitpid(first, nullptr, 0), first);
  EXPECT_TRUE(held->ended());

  // The same pid for a new process: only root may ask for one.
  const pid_t second = start_waiting_child(first);
  if (second < 0 && errno == EPERM) GTEST_SKIP() << "needs root to give a new process a chosen pid";
  ASSERT_EQ(second, first) << "the pid was taken again before the test could";
  held->kill_tree();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(still_running(second));
  ::kill(second, SIGKILL);
  ::waitpid(second, nullptr, 0);
}

TEST(HeldProcess, ALiveOneIsKilledWithItsDescendants) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) wait_forever();
    (void)!::write(ready[1], &grandchild, sizeof grandchild);
    wait_forever();
  }
  ::close(ready[1]);
  pid_t grandchild = 0;
  ASSERT_EQ(::read(ready[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ::close(ready[0]);
  auto held_grandchild = HeldProcess::hold(grandchild);
  ASSERT_TRUE(held_grandchild);

  auto held = HeldProcess::hold(parent);
  ASSERT_TRUE(held);
  held->kill_tree();
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  for (int i = 0; i < 100 && !held_grandchild->ended(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(held_grandchild->ended());
}

// Kills what a test left through a hold, so a pid that has ended meanwhile
// reaches nothing.
void kill_held(pid_t pid) {
  if (auto held = HeldProcess::hold(pid)) held->kill_tree(std::vector<HeldProcess>{});
}

TEST(HeldProcess, OnlyPidsStillInItsTreeOnceHeldAreHeldAndSignalled) {
  // A root whose first child waits, whose second child starts a grandchild
  // and ends (the grandchild has left the tree); beside it a process that was
  // never in the tree, standing for a pid that ended and went to another one.
  int ready[2], inner[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(inner), 0);
  const pid_t root = ::fork();
  ASSERT_GE(root, 0);
  if (root == 0) {
    ::signal(SIGCHLD, SIG_IGN);  // children that end are reaped at once
    pid_t pids[2] = {::fork(), -1};
    if (pids[0] == 0) wait_forever();
    const pid_t second = ::fork();
    if (second == 0) {
      const pid_t grandchild = ::fork();
      if (grandchild == 0) wait_forever();
      (void)!::write(inner[1], &grandchild, sizeof grandchild);
      ::_exit(0);
    }
    (void)!::read(inner[0], &pids[1], sizeof pids[1]);
    (void)!::write(ready[1], pids, sizeof pids);
    wait_forever();
  }
  ::close(inner[0]);
  ::close(inner[1]);
  ::close(ready[1]);
  pid_t pids[2] = {};
  ASSERT_EQ(::read(ready[0], pids, sizeof pids), static_cast<ssize_t>(sizeof pids));
  ::close(ready[0]);
  const auto [child, orphan] = pids;
  const pid_t stranger = start_waiting_child();
  ASSERT_GT(stranger, 0);
  auto held_orphan = HeldProcess::hold(orphan);
  ASSERT_TRUE(held_orphan);
  ASSERT_TRUE(test::eventually([&] { return parent_id(orphan) != root; }));

  auto held = HeldProcess::hold(root);
  ASSERT_TRUE(held);
  const std::vector<pid_t> found = {child, orphan, stranger};
  const auto tree = held->hold_descendants(found);
  std::vector<pid_t> held_pids;
  for (const HeldProcess& p : tree) held_pids.push_back(p.pid());
  EXPECT_EQ(held_pids, std::vector<pid_t>{child});

  held->kill_tree(tree);
  EXPECT_EQ(::waitpid(root, nullptr, 0), root);
  EXPECT_TRUE(tree.at(0).wait_ended(std::chrono::steady_clock::now() + 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(still_running(stranger));
  EXPECT_FALSE(held_orphan->ended());
  kill_held(stranger);
  ::waitpid(stranger, nullptr, 0);
  kill_held(orphan);
}

}  // namespace
}  // namespace kw::platform
