#include "platform/held_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace kw::platform {

std::optional<HeldProcess> HeldProcess::hold(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return std::nullopt;
  return HeldProcess(fd, pid);
}

HeldProcess::HeldProcess(HeldProcess&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pid_(std::exchange(other.pid_, -1)) {}

HeldProcess& HeldProcess::operator=(HeldProcess&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

HeldProcess::~HeldProcess() {
  if (fd_ >= 0) ::close(fd_);
}

bool HeldProcess::ended() const {
  pollfd ended{fd_, POLLIN, 0};
  return ::poll(&ended, 1, 0) != 0;  // readable once it has ended; an error counts as ended too
}

void HeldProcess::signal(int sig) const { ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0); }

bool HeldProcess::wait_ended(std::chrono::steady_clock::time_point deadline) const {
  while (!ended()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd ended{fd_, POLLIN, 0};
    ::poll(&ended, 1, static_cast<int>(left));
  }
  return true;
}

std::vector<HeldProcess> HeldProcess::hold_descendants(const std::vector<pid_t>& found) const {
  std::vector<HeldProcess> tree;
  for (pid_t pid : found) {
    auto held = hold(pid);
    if (!held) continue;
    const pid_t parent_pid = parent_id(pid);
    const HeldProcess* parent = parent_pid == pid_ ? this : nullptr;
    for (const HeldProcess& p : tree)
      if (p.pid() == parent_pid) parent = &p;
    // Both still running after the read: the entry read was the held
    // process's own, and its parent was then the one held here.
    if (parent && !held->ended() && !parent->ended()) tree.push_back(std::move(*held));
  }
  return tree;
}

std::vector<HeldProcess> HeldProcess::held_descendants() const { return hold_descendants(descendants(pid_)); }

void HeldProcess::kill_tree() const {
  if (ended()) return;
  kill_tree(held_descendants());
}

void HeldProcess::kill_tree(const std::vector<HeldProcess>& tree) const {
  // A group id stays taken while any member lives, so the group is this one's.
  if (!ended() && ::getpgid(pid_) == pid_) ::kill(-pid_, SIGKILL);
  signal(SIGKILL);
  for (const HeldProcess& p : tree) p.signal(SIGKILL);
}

}  // namespace kw::platform
