#include "server/process_tree.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kw {

namespace {

// The wait after the tree kill, and after the direct termination that follows
// when the child is still there.
constexpr int kTreeKillPolls = 30;
constexpr auto kTreeKillPollPause = std::chrono::milliseconds(100);
constexpr int kTerminatePolls = 10;
constexpr auto kTerminatePollPause = std::chrono::milliseconds(50);

using Clock = std::chrono::steady_clock;

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Watches the killed processes until they are gone: the child through its
// exit status (which also reaps it), the others through pidfds, which become
// readable when the process ends.
class ExitWatch {
 public:
  ExitWatch(platform::ChildProcess& child, const std::vector<pid_t>& others) : child_(child) {
    child_fd_ = open_pidfd(child.pid());
    for (pid_t pid : others) {
      int fd = open_pidfd(pid);
      if (fd >= 0) others_.push_back(fd);  // one that cannot be opened has already ended
    }
  }
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;
  ~ExitWatch() {
    if (child_fd_ >= 0) ::close(child_fd_);
    for (int fd : others_) ::close(fd);
  }

  bool child_gone() {
    if (!child_gone_) {
      auto status = child_.try_wait();
      child_gone_ = !status || status->has_value();
    }
    return child_gone_;
  }

  bool all_gone() {
    std::erase_if(others_, [](int fd) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) return false;
      ::close(fd);
      return true;
    });
    return child_gone() && others_.empty();
  }

  // Sleeps at most `pause`, waking early when a watched process ends. (The
  // child's pidfd stays readable once it has ended, so it is left out then.)
  void wait(std::chrono::milliseconds pause) {
    std::vector<pollfd> fds;
    if (!child_gone_) {
      if (child_fd_ < 0) {
        std::this_thread::sleep_for(pause);
        return;
      }
      fds.push_back({child_fd_, POLLIN, 0});
    }
    for (int fd : others_) fds.push_back({fd, POLLIN, 0});
    if (fds.empty()) return;
    ::poll(fds.data(), fds.size(), static_cast<int>(pause.count()));
  }

  // Polls until everything is gone or the budget of `polls` pauses is spent.
  bool wait_until_gone(int polls, std::chrono::milliseconds pause) {
    const auto deadline = Clock::now() + polls * pause;
    for (;;) {
      if (all_gone()) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= std::chrono::milliseconds(0)) return false;
      wait(std::min(pause, left + std::chrono::milliseconds(1)));
    }
  }

 private:
  platform::ChildProcess& child_;
  int child_fd_ = -1;
  bool child_gone_ = false;
  std::vector<int> others_;
};

}  // namespace

void kill_process_tree(platform::ChildProcess& child) {
  if (!child.valid()) return;
  const pid_t pid = child.pid();
  // Only a child not yet reaped pins its pid (and so its process group id);
  // once reaped, the number may already name an unrelated process.
  siginfo_t info{};
  if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;

  const auto tree = platform::descendants(pid);
  ExitWatch watch(child, tree);
  platform::signal_tree(pid, tree);
  if (watch.wait_until_gone(kTreeKillPolls, kTreeKillPollPause)) return;
  (void)child.kill();
  watch.wait_until_gone(kTerminatePolls, kTerminatePollPause);
}

}  // namespace kw
