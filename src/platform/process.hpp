// Child processes: spawn with an argument vector, working directory, added
// environment, per-stream redirection and an optional process group of their
// own; non-blocking and blocking exit queries; kill; whole-tree kill; children
// whose whole tree ends with this program however it ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace kw::platform {

enum class Stdio { Inherit, Null, Pipe, File };

struct StreamSpec {
  Stdio kind = Stdio::Inherit;
  int fd = -1;  // for Stdio::File: an open descriptor the child's stream becomes (not owned)
  static StreamSpec inherit() { return {}; }
  static StreamSpec null() { return {Stdio::Null, -1}; }
  static StreamSpec pipe() { return {Stdio::Pipe, -1}; }
  static StreamSpec file(int fd) { return {Stdio::File, fd}; }
};

struct SpawnOptions {
  std::filesystem::path program;  // a path, or a bare name looked up on the PATH
  std::vector<std::string> args;  // arguments after the program name
  std::optional<std::filesystem::path> cwd;
  std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) our own
  StreamSpec in, out, err;
  bool new_process_group = false;
  // The child and everything it starts end when this program's process ends,
  // by any means (exit, crash, SIGKILL). Such a child runs under a small guard
  // process that is the ChildProcess: it leads the tree's process group,
  // passes the child's exit status on as its own, and kills the whole tree
  // once this program is gone. Implies a process group of its own.
  bool ends_with_program = false;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Releasing never stops the process; a child still running is reaped in the
  // background once it ends, so no zombie is left.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }

  // The exit status (exit code, or 128 + signal) once exited, none while running.
  // A child under a guard counts as exited once its program has ended too.
  Result<std::optional<int>> try_wait();
  Result<int> wait();
  // Terminates the process at once (SIGKILL).
  Status kill();

  // Pipe ends held for the parent (-1 when not piped). Owned by the child object.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }

 private:
  friend Result<ChildProcess> spawn(const SpawnOptions& options);
  void release();

  // Whether the guarded program has ended too (see ends_with_program).
  bool program_ended(int timeout_ms);

  pid_t pid_ = -1;
  std::optional<int> status_;
  int in_ = -1, out_ = -1, err_ = -1;
  int program_fd_ = -1;  // a pidfd of the program under a guard; -1 when there is none to wait for
};

// The error text is the operating system's description of the failure.
Result<ChildProcess> spawn(const SpawnOptions& options);

// Runs to the end and captures the whole standard output (stdin and stderr as given).
struct Captured {
  int status = 0;
  std::string out;
};
Result<Captured> run_capture(SpawnOptions options);

// Kills the whole tree rooted at pid: SIGKILL to its process group (when pid
// leads one) and to every descendant, collected before killing. Never fails.
void kill_tree(pid_t pid);

// The descendants of pid (children, grandchildren, ...), from /proc.
std::vector<pid_t> descendants(pid_t pid);

// SIGKILL to pid's process group (when it leads one), to pid and to `tree`.
void signal_tree(pid_t pid, const std::vector<pid_t>& tree);

// The first regular, executable file named `name` in the directories of `path_list` (":"-separated).
std::optional<std::filesystem::path> find_on_path(const std::string& name, const std::string& path_list);
std::optional<std::filesystem::path> find_on_path(const std::string& name);

std::string os_error_text(int err);

}  // namespace kw::platform
