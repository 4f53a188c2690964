#include "platform/held_process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

void HeldProcess::kill_tree() const {
  if (ended()) return;
  std::vector<HeldProcess> tree;
  for (pid_t pid : descendants(pid_)) {
    if (auto held = hold(pid)) tree.push_back(std::move(*held));
  }
  // Found again below this process, still running: a pid that ended and was
  // given to another process before it was held is no longer among them.
  const std::vector<pid_t> still = descendants(pid_);
  const bool running = !ended();
  if (running) {
    std::erase_if(tree,
                  [&](const HeldProcess& p) { return std::find(still.begin(), still.end(), p.pid()) == still.end(); });
    // A group id stays taken while any member lives, so the group is this one's.
    if (::getpgid(pid_) == pid_) ::kill(-pid_, SIGKILL);
  }
  signal(SIGKILL);
  for (const HeldProcess& p : tree) p.signal(SIGKILL);
}

}  // namespace kw::platform
