// A process held by a pidfd: a signal sent through it reaches that process or
// nothing, even once its pid has been freed and given to another one. Taken
// before a process is inspected, it makes what was decided about it hold for
// what is then signalled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <vector>

namespace kw::platform {

class HeldProcess {
 public:
  // None when `pid` names no process (any more).
  static std::optional<HeldProcess> hold(pid_t pid);

  HeldProcess(HeldProcess&& other) noexcept;
  HeldProcess& operator=(HeldProcess&& other) noexcept;
  HeldProcess(const HeldProcess&) = delete;
  HeldProcess& operator=(const HeldProcess&) = delete;
  ~HeldProcess();

  pid_t pid() const { return pid_; }
  // Whether it has ended (a zombie counts as ended). While it has not, its
  // pid and its /proc entry are its own.
  bool ended() const;
  // Waits until it has ended or `deadline` has passed; answers ended().
  bool wait_ended(std::chrono::steady_clock::time_point deadline) const;

  // Holds those of `found` (pids listed after their parents) that are, once
  // held, children of this process or of one held here before them, read
  // while both still ran. A pid that ended and went to another process is
  // thereby never held; nor is a child whose parent ended first (it has left
  // the tree).
  std::vector<HeldProcess> hold_descendants(const std::vector<pid_t>& found) const;
  // Its descendants as they are now, each held as above.
  std::vector<HeldProcess> held_descendants() const;

  // SIGKILL to it, to its process group when it leads one, and to every
  // descendant it has now, each held as above before it is signalled. Nothing
  // when it has ended.
  void kill_tree() const;
  // The same with its descendants held already.
  void kill_tree(const std::vector<HeldProcess>& tree) const;

 private:
  HeldProcess(int fd, pid_t pid) : fd_(fd), pid_(pid) {}
  void signal(int sig) const;

  int fd_ = -1;
  pid_t pid_ = -1;
};

}  // namespace kw::platform
