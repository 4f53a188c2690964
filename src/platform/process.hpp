// Child processes: spawn with an argument vector, working directory, added
// environment, per-stream redirection and an optional process group of their
// own; non-blocking and blocking exit queries; kill; whole-tree kill; children
// whose whole tree ends with this program however it ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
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
  // by any means (exit, crash, SIGKILL). Such a child runs under the process
  // guard (a small program of its own, see guard_program), which is the
  // ChildProcess: it leads the tree's process group, passes the child's exit
  // status on as its own, and ends the whole tree once this program is gone,
  // when it receives a signal whose default action would end it, and when the
  // child ends. A thread of this program reaps the guard as soon as it ends;
  // a guard killed before it could end its tree (SIGKILL) has what it left
  // ended first: its process group and every process whose environment still
  // carries its mark (one that left both runs on). Implies a process group of
  // its own.
  bool ends_with_program = false;
};

class ExitWatch;
struct GuardRecord;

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
  // Whether its exit status has been taken (its pid is then no longer its own).
  bool reaped() const { return status_.has_value(); }

  // The exit status (exit code, or 128 + signal) once exited, none while running.
  // A child under a guard counts as exited once its program has ended too.
  Result<std::optional<int>> try_wait();
  Result<int> wait();
  // Terminates the process at once (SIGKILL); a guard's whole process group and
  // its program with it.
  Status kill();

  // Pipe ends held for the parent (-1 when not piped). Owned by the child object.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }

 private:
  friend Result<ChildProcess> spawn(const SpawnOptions& options);
  friend class ExitWatch;
  friend std::unique_ptr<ExitWatch> kill_child_tree(ChildProcess& child);
  void release();

  // Whether the guarded program has ended too (see ends_with_program).
  bool program_ended(int timeout_ms);

  pid_t pid_ = -1;
  std::optional<int> status_;
  int in_ = -1, out_ = -1, err_ = -1;
  int program_fd_ = -1;  // a pidfd of the program under a guard; -1 when there is none to wait for
  pid_t program_pid_ = -1;
  std::shared_ptr<GuardRecord> guard_;  // set for a guard: shared with the thread that reaps it
};

// The error text is the operating system's description of the failure.
Result<ChildProcess> spawn(const SpawnOptions& options);

// The process guard's program: installed, <prefix>/lib/<package>/ beside the
// program's <prefix>/bin/ and nowhere else; in a build tree, beside the
// program (development builds also know the build tree's own, for test
// programs). Missing: an error naming the file looked for.
Result<std::filesystem::path> guard_program();

// Watches a child and other processes until all have ended, woken by their
// ends rather than by polling. Made before they are signalled, so that the
// pids it watches cannot have been reused by then.
class ExitWatch {
 public:
  ExitWatch(ChildProcess& child, const std::vector<pid_t>& others);
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;
  ~ExitWatch();

  // Whether the child (reaped here) and every other watched process have ended.
  bool all_gone();
  // Waits until all have ended or `limit` has passed; answers all_gone().
  bool wait_until_gone(std::chrono::milliseconds limit);

 private:
  ChildProcess& child_;
  bool child_gone_ = false;
  std::vector<int> child_fds_;  // the child's (the guard's) pidfd and its program's, until they end
  std::vector<int> others_;
};

// Runs to the end and captures the whole standard output (stdin and stderr as given).
struct Captured {
  int status = 0;
  std::string out;
};
Result<Captured> run_capture(SpawnOptions options);

// Kills the whole tree rooted at pid: SIGKILL to its process group (when pid
// leads one) and to every descendant, collected before killing. Never fails.
void kill_tree(pid_t pid);

// Ends the child's whole tree and answers a watch over the processes signalled,
// made before the signal; none for a child already reaped. A guard is asked
// (SIGTERM), which ends every process of its tree before it ends itself; its
// program, when it outlived the guard, and that program's tree are killed. Any
// other child's tree is killed as kill_tree does.
std::unique_ptr<ExitWatch> kill_child_tree(ChildProcess& child);

// Opens /dev/null on each of descriptors 0 to 2 that is closed, so that nothing
// the program opens later lands there and becomes a child's standard stream.
// For the start of main.
void ensure_standard_streams();

// The descendants of pid (children, grandchildren, ...), from /proc; each
// listed after its parent.
std::vector<pid_t> descendants(pid_t pid);

// The parent of pid as /proc tells it now, or -1 when it cannot be read.
pid_t parent_id(pid_t pid);

// SIGKILL to pid's process group (when it leads one), to pid and to `tree`.
void signal_tree(pid_t pid, const std::vector<pid_t>& tree);

// The first regular, executable file named `name` in the directories of `path_list` (":"-separated).
std::optional<std::filesystem::path> find_on_path(const std::string& name, const std::string& path_list);
std::optional<std::filesystem::path> find_on_path(const std::string& name);

std::string os_error_text(int err);

}  // namespace kw::platform
