#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace kw::platform {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

std::map<std::string, std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& added) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  for (const auto& [name, value] : added) env[name] = value;
  return env;
}

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_on_path(const std::string& name, const std::string& path_list) {
  if (name.empty()) return std::nullopt;
  std::size_t start = 0;
  while (start <= path_list.size()) {
    auto end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    std::string dir = path_list.substr(start, end - start);
    if (!dir.empty()) {
      auto candidate = std::filesystem::path(dir) / name;
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  return find_on_path(name, path ? path : "");
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      program_fd_(std::exchange(other.program_fd_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    program_fd_ = std::exchange(other.program_fd_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  close_fd(program_fd_);
  if (pid_ > 0 && !status_) {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == 0) {
      std::thread([pid = pid_] {
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
  }
  pid_ = -1;
  status_.reset();
}

bool ChildProcess::program_ended(int timeout_ms) {
  if (program_fd_ < 0) return true;
  pollfd ended{program_fd_, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&ended, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  if (ready == 0) return false;
  close_fd(program_fd_);
  return true;
}

Result<std::optional<int>> ChildProcess::try_wait() {
  if (!status_) {
    if (pid_ <= 0) return fail(os_error_text(ECHILD));
    int raw = 0;
    pid_t got = ::waitpid(pid_, &raw, WNOHANG);
    if (got < 0) return fail(os_error_text(errno));
    if (got == 0) return std::optional<int>{};
    status_ = decode_status(raw);
  }
  if (!program_ended(0)) return std::optional<int>{};
  return status_;
}

Result<int> ChildProcess::wait() {
  if (!status_) {
    if (pid_ <= 0) return fail(os_error_text(ECHILD));
    int raw = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &raw, 0)) < 0 && errno == EINTR) {
    }
    if (got < 0) return fail(os_error_text(errno));
    status_ = decode_status(raw);
  }
  program_ended(-1);
  return *status_;
}

Status ChildProcess::kill() {
  if (status_) return {};  // already reaped: the pid may belong to someone else now
  if (pid_ <= 0 || ::kill(pid_, SIGKILL) != 0) return fail(os_error_text(pid_ <= 0 ? ESRCH : errno));
  return {};
}

// Children that end with the program. The kernel ends nothing when a parent
// dies (PR_SET_PDEATHSIG follows the spawning thread, not the process, and
// never reaches grandchildren), so each such child gets a guard: a forked copy
// of this process that never execs and runs only system calls.
//
//   program ── guard (leads the process group, child subreaper)
//                └─ child (PR_SET_PDEATHSIG: ends with the guard) ── its own children
//
// The guard holds the read end of a pipe whose only write end this process
// keeps; the pipe reads end-of-file once this process has gone, however it
// went. The guard then kills every descendant (orphans of the tree are
// re-parented to it, so none escape by a new session) and its whole group,
// itself included. While the program lives the guard waits for the child and
// exits with the child's status, so the program sees the child's life.
namespace {

// The pipe: `in` goes to every guard, `out` is held here until the process
// ends. A forked copy of this process that starts guarded children makes a
// pipe of its own (and drops the copies of its parent's), so that its
// children end with it rather than with its parent.
struct Lifeline {
  pid_t owner = -1;
  int in = -1, out = -1;
};

Result<Lifeline> this_process_lifeline() {
  static std::mutex mutex;
  static Lifeline current;
  std::lock_guard lock(mutex);
  if (current.owner != ::getpid()) {
    close_fd(current.in);
    close_fd(current.out);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    current = Lifeline{::getpid(), ends[0], ends[1]};
  }
  return current;
}

// Everything the guard and the child need, prepared before fork: after it
// only async-signal-safe calls are made (this process has other threads).
struct GuardPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // null: stay
  Lifeline lifeline;
  int stream_source[3];  // the descriptor each standard stream becomes; -1: inherit
  bool stream_null[3];   // open /dev/null instead
  int report_out;        // the write end of the report pipe (see Report)
};

constexpr int kMaxTreeSize = 4096;
constexpr int kTreeScanPasses = 8;
constexpr int kSetupFailedStatus = 127;

// What the guard and the child tell the program before the child's program
// runs: the child's pid, or the errno of a step that failed. One write each,
// whole (smaller than PIPE_BUF); end of file once the program runs.
struct Report {
  enum Kind : int { ChildPid, Failure } kind;
  int value;
};

void report(int report_out, Report::Kind kind, int value) {
  const Report message{kind, value};
  [[maybe_unused]] ssize_t written = ::write(report_out, &message, sizeof message);
}

[[noreturn]] void report_and_exit(int report_out, int err) {
  report(report_out, Report::Failure, err);
  ::_exit(kSetupFailedStatus);
}

// Writes "/proc/<pid>/stat" into `out` (at least 32 bytes).
void stat_path(pid_t pid, char* out) {
  char digits[16];
  int n = 0;
  do digits[n++] = static_cast<char>('0' + pid % 10);
  while ((pid /= 10) > 0);
  const char prefix[] = "/proc/";
  int at = 0;
  for (const char* p = prefix; *p; ++p) out[at++] = *p;
  while (n > 0) out[at++] = digits[--n];
  for (const char* p = "/stat"; *p; ++p) out[at++] = *p;
  out[at] = '\0';
}

// The parent id in /proc/<pid>/stat ("pid (comm) state ppid ...", where comm
// may hold spaces and parentheses, so read after the last ')'), or -1.
// Signal-safe: no allocation.
pid_t parent_id_raw(pid_t pid) {
  char path[48];
  stat_path(pid, path);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buffer[512];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return -1;
  ssize_t close_at = -1;
  for (ssize_t i = 0; i < n; ++i)
    if (buffer[i] == ')') close_at = i;
  ssize_t at = close_at + 4;  // ") S "
  if (close_at < 0 || at >= n) return -1;
  pid_t ppid = 0;
  for (; at < n && buffer[at] >= '0' && buffer[at] <= '9'; ++at) ppid = ppid * 10 + (buffer[at] - '0');
  return ppid;
}

// SIGKILL to every descendant of `root`, found by repeated scans of /proc (a
// killed process's children are re-parented to the guard, still in the set).
void kill_descendants_raw(pid_t root) {
  pid_t tree[kMaxTreeSize];
  int size = 0;
  tree[size++] = root;
  auto known = [&](pid_t pid) {
    for (int i = 0; i < size; ++i)
      if (tree[i] == pid) return true;
    return false;
  };
  for (int pass = 0; pass < kTreeScanPasses; ++pass) {
    bool grew = false;
    int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    alignas(8) char entries[8192];
    long got;
    while ((got = ::syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0) {
      for (long offset = 0; offset < got;) {
        // struct linux_dirent64: u64 inode, s64 offset, u16 record length, u8 type, name
        unsigned short length = 0;
        std::memcpy(&length, entries + offset + 16, sizeof length);
        const char* name = entries + offset + 19;
        offset += length;
        pid_t pid = 0;
        bool numeric = *name != '\0';
        for (const char* c = name; *c; ++c) {
          if (*c < '0' || *c > '9')
            numeric = false;
          else
            pid = pid * 10 + (*c - '0');
        }
        if (!numeric || known(pid) || size == kMaxTreeSize) continue;
        if (known(parent_id_raw(pid))) {
          tree[size++] = pid;
          ::kill(pid, SIGKILL);
          grew = true;
        }
      }
    }
    ::close(dir);
    if (!grew) return;
  }
}

constexpr unsigned kLastDescriptor = ~0U;
constexpr int kFallbackDescriptorLimit = 65536;

// Closes the descriptors first..last (an empty range does nothing).
void close_between(int first, unsigned last) {
  if (first < 0 || static_cast<unsigned>(first) > last) return;
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  // Kernels before 5.9: one by one, up to a limit no descriptor here reaches.
  const int end =
      last > static_cast<unsigned>(kFallbackDescriptorLimit) ? kFallbackDescriptorLimit : static_cast<int>(last);
  for (int fd = first; fd <= end; ++fd) ::close(fd);
}

int relayed_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return kSetupFailedStatus;
}

// Puts `source` on the standard stream `stream` for the exec that follows.
bool place_stream(int source, int stream) {
  if (source == stream) return ::fcntl(stream, F_SETFD, 0) == 0;  // keep it across exec
  return ::dup2(source, stream) == stream;
}

[[noreturn]] void run_child(const GuardPlan& plan, pid_t guard) {
  // Ends with the guard; a guard already gone before this took effect means the same.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(plan.report_out, errno);
  if (::getppid() != guard) ::_exit(kSetupFailedStatus);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (plan.cwd && ::chdir(plan.cwd) != 0) report_and_exit(plan.report_out, errno);
  ::execve(plan.program, plan.argv, plan.envp);
  report_and_exit(plan.report_out, errno);
}

[[noreturn]] void run_guard(const GuardPlan& plan) {
  // The program's handlers are not ours; nothing stays blocked but SIGCHLD,
  // which arrives through a descriptor.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigaction(sig, &action, nullptr);
  }
  sigset_t only_child;
  sigemptyset(&only_child);
  sigaddset(&only_child, SIGCHLD);
  ::sigprocmask(SIG_SETMASK, &only_child, nullptr);
  ::setpgid(0, 0);
  // From here the lifeline reads end-of-file once the program has gone.
  ::close(plan.lifeline.out);

  // Keep the lifeline and the report pipe clear of the standard streams.
  const int lifeline_in = ::fcntl(plan.lifeline.in, F_DUPFD_CLOEXEC, 3);
  const int report_out = ::fcntl(plan.report_out, F_DUPFD_CLOEXEC, 3);
  if (lifeline_in < 0 || report_out < 0) report_and_exit(plan.report_out, errno);
  for (int stream = 0; stream < 3; ++stream) {
    int source = plan.stream_source[stream];
    if (plan.stream_null[stream]) {
      source = ::open("/dev/null", (stream == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (source < 0) report_and_exit(report_out, errno);
    }
    if (source >= 0 && !place_stream(source, stream)) report_and_exit(report_out, errno);
  }
  // Nothing else of the program's stays open here: a pipe or socket held by
  // the guard would outlive the program's own use of it.
  const int low = std::min(lifeline_in, report_out), high = std::max(lifeline_in, report_out);
  close_between(3, low - 1);
  close_between(low + 1, high - 1);
  close_between(high + 1, kLastDescriptor);

  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const int child_ended = ::signalfd(-1, &only_child, SFD_CLOEXEC | SFD_NONBLOCK);
  if (child_ended < 0) report_and_exit(report_out, errno);

  const pid_t guard = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    GuardPlan child_plan = plan;
    child_plan.report_out = report_out;
    run_child(child_plan, guard);
  }
  if (child < 0) report_and_exit(report_out, errno);
  report(report_out, Report::ChildPid, child);
  ::close(report_out);

  for (;;) {
    pollfd watched[2] = {{lifeline_in, POLLIN, 0}, {child_ended, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) continue;
    if (watched[0].revents) {
      kill_descendants_raw(guard);
      ::kill(-guard, SIGKILL);  // the group, this guard with it
      ::_exit(kSetupFailedStatus);
    }
    signalfd_siginfo drained;
    while (::read(child_ended, &drained, sizeof drained) > 0) {
    }
    int raw = 0;
    pid_t ended;
    while ((ended = ::waitpid(-1, &raw, WNOHANG)) > 0) {
      if (ended == child) ::_exit(relayed_status(raw));
    }
  }
}

// A pipe for one standard stream: the parent's end and the child's (the
// child reads standard input and writes the others). 0, or the errno.
int stream_pipe(int stream, int& parent_end, int& child_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
  parent_end = stream == 0 ? ends[1] : ends[0];
  child_end = stream == 0 ? ends[0] : ends[1];
  return 0;
}

// A started guard: its pid and the parent's ends of the child's pipes.
struct GuardStarted {
  pid_t pid = -1;
  int child_fd = -1;
  int ends[3] = {-1, -1, -1};
};

// A pidfd for the guard's child, so that the program can tell when the child
// itself has gone (a killed guard is gone first). The pid is checked to be
// the guard's child after opening: -1 when it has already ended.
int child_pidfd(pid_t child, pid_t guard) {
  if (child <= 0) return -1;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (fd >= 0 && parent_id_raw(child) != guard) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Result<GuardStarted> spawn_guarded(const std::filesystem::path& program, std::vector<char*>& argv,
                                   std::vector<char*>& envp, const SpawnOptions& options) {
  const Lifeline lifeline = KW_TRY(this_process_lifeline());
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error_text(errno));

  GuardPlan plan{};
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = options.cwd ? options.cwd->c_str() : nullptr;
  plan.lifeline = lifeline;
  plan.report_out = report[1];

  int parent_ends[3] = {-1, -1, -1};
  int child_ends[3] = {-1, -1, -1};
  const StreamSpec* specs[3] = {&options.in, &options.out, &options.err};
  int error = 0;
  for (int stream = 0; stream < 3; ++stream) {
    plan.stream_source[stream] = -1;
    plan.stream_null[stream] = specs[stream]->kind == Stdio::Null;
    if (specs[stream]->kind == Stdio::File) plan.stream_source[stream] = specs[stream]->fd;
    if (specs[stream]->kind == Stdio::Pipe && !error) {
      error = stream_pipe(stream, parent_ends[stream], child_ends[stream]);
      plan.stream_source[stream] = child_ends[stream];
    }
  }

  pid_t guard = -1;
  if (!error) {
    guard = ::fork();
    if (guard == 0) run_guard(plan);
    if (guard < 0) error = errno;
  }
  for (int& fd : child_ends) close_fd(fd);
  ::close(report[1]);
  pid_t child = -1;
  if (!error) {
    // Read to the end of file, which comes once the child runs its program.
    Report message{};
    ssize_t n;
    while ((n = ::read(report[0], &message, sizeof message)) == static_cast<ssize_t>(sizeof message) ||
           (n < 0 && errno == EINTR)) {
      if (n < 0) continue;
      if (message.kind == Report::ChildPid) child = message.value;
      if (message.kind == Report::Failure) error = message.value;
    }
    if (error) {
      int ignored = 0;
      while (::waitpid(guard, &ignored, 0) < 0 && errno == EINTR) {
      }
    }
  }
  ::close(report[0]);
  if (error) {
    for (int& fd : parent_ends) close_fd(fd);
    return fail(os_error_text(error));
  }
  GuardStarted started;
  started.pid = guard;
  started.child_fd = child_pidfd(child, guard);
  std::copy(std::begin(parent_ends), std::end(parent_ends), std::begin(started.ends));
  return started;
}

}  // namespace

Result<ChildProcess> spawn(const SpawnOptions& options) {
  auto env = merged_environment(options.env);
  std::filesystem::path program = options.program;
  if (program.native().find('/') == std::string::npos) {
    auto path_it = env.find("PATH");
    auto found = find_on_path(program.native(), path_it == env.end() ? "" : path_it->second);
    if (!found) return fail(os_error_text(ENOENT));
    program = *found;
  }

  std::vector<std::string> env_text;
  env_text.reserve(env.size());
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text{program.native()};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (options.ends_with_program) {
    auto guarded = KW_TRY(spawn_guarded(program, argv, envp, options));
    ChildProcess child;
    child.pid_ = guarded.pid;
    child.program_fd_ = guarded.child_fd;
    child.in_ = guarded.ends[0];
    child.out_ = guarded.ends[1];
    child.err_ = guarded.ends[2];
    return child;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  int parent_ends[3] = {-1, -1, -1};
  int child_ends[3] = {-1, -1, -1};
  const StreamSpec* specs[3] = {&options.in, &options.out, &options.err};
  int error = 0;
  for (int stream = 0; stream < 3 && !error; ++stream) {
    switch (specs[stream]->kind) {
      case Stdio::Inherit:
        break;
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::File:
        posix_spawn_file_actions_adddup2(&actions, specs[stream]->fd, stream);
        break;
      case Stdio::Pipe:
        error = stream_pipe(stream, parent_ends[stream], child_ends[stream]);
        if (!error) posix_spawn_file_actions_adddup2(&actions, child_ends[stream], stream);
        break;
    }
  }
  if (!error && options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  pid_t pid = -1;
  if (!error) error = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  for (int& fd : child_ends) close_fd(fd);
  if (error) {
    for (int& fd : parent_ends) close_fd(fd);
    return fail(os_error_text(error));
  }
  ChildProcess child;
  child.pid_ = pid;
  child.in_ = parent_ends[0];
  child.out_ = parent_ends[1];
  child.err_ = parent_ends[2];
  return child;
}

Result<Captured> run_capture(SpawnOptions options) {
  options.out = StreamSpec::pipe();
  auto child = KW_TRY(spawn(options));
  Captured captured;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(child.stdout_fd(), buffer, sizeof buffer);
    if (n > 0) {
      captured.out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  captured.status = KW_TRY(child.wait());
  return captured;
}

// Walks the parent ids of every process: /proc/<pid>/task/*/children is not
// available on every kernel.
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    auto [end, parse] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parse != std::errc() || end != name.data() + name.size()) continue;
    if (const pid_t ppid = parent_id_raw(pid); ppid >= 0) children.emplace(ppid, pid);
  }
  std::vector<pid_t> found;
  std::set<pid_t> seen{root};
  std::vector<pid_t> frontier{root};
  while (!frontier.empty()) {
    pid_t parent = frontier.back();
    frontier.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      if (seen.insert(it->second).second) {
        found.push_back(it->second);
        frontier.push_back(it->second);
      }
    }
  }
  return found;
}

void signal_tree(pid_t pid, const std::vector<pid_t>& tree) {
  if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  for (pid_t p : tree) ::kill(p, SIGKILL);
}

void kill_tree(pid_t pid) {
  if (pid <= 0) return;
  signal_tree(pid, descendants(pid));
}

}  // namespace kw::platform
