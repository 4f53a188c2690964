#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "common/guard_protocol.h"
#include "platform/held_process.hpp"
#include "platform/paths.hpp"
#include "program_identity.hpp"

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

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool pidfd_ended(int fd) {
  pollfd ended{fd, POLLIN, 0};
  return ::poll(&ended, 1, 0) > 0;
}

void pidfd_signal(int fd, int sig) {
  if (fd >= 0) ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
}

// Sleeps until the process behind the pidfd has ended.
void await_pidfd(int fd) {
  pollfd ended{fd, POLLIN, 0};
  while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

// The environment entry that marks every process started under one guard
// (the value is the guard's own random token): what finds its tree once the
// guard is gone, orphans in sessions of their own included.
constexpr const char* kGuardMarkName = "KESTRELWAY_AI_GUARD_TREE";

// A guard as the program knows it. Whoever first sees it ended (the thread
// that watches it, or a wait) settles it: ends what it left when a signal
// ended it, then reaps it. Its pid stays its own until then.
struct GuardRecord {
  pid_t pid = -1;
  int pidfd = -1;
  std::string mark;  // "NAME=token", as in the environment of its tree
  std::mutex mutex;
  bool watched = false;
  std::optional<int> status;
  int wait_error = 0;

  GuardRecord() = default;
  GuardRecord(const GuardRecord&) = delete;
  GuardRecord& operator=(const GuardRecord&) = delete;
  ~GuardRecord() {
    if (pidfd >= 0) ::close(pidfd);
  }
};

namespace {

// How long the sweep after a killed guard looks for what it left.
constexpr auto kLeftoverLimit = std::chrono::seconds(2);
constexpr auto kLeftoverPause = std::chrono::milliseconds(10);

// Whether the process's environment holds `mark` as a whole entry (a zombie's,
// or another user's, reads as empty).
bool carries_mark(pid_t pid, const std::string& mark) {
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text(1, '\0');
  char buffer[8192];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  std::string entry(1, '\0');
  entry += mark;
  entry += '\0';
  if (!text.empty() && text.back() != '\0') text += '\0';
  return text.find(entry) != std::string::npos;
}

std::vector<pid_t> proc_pids() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    auto [end, parse] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parse == std::errc() && end == name.data() + name.size()) pids.push_back(pid);
  }
  return pids;
}

// What a guard ended by a signal left: its process group (it is a zombie
// here, so its pid, and with it the group's id, cannot have been reused) and
// every process carrying its mark, looked for again until none is left, so
// that one forking meanwhile leaves no child behind. Each is signalled through
// a pidfd opened before its mark is checked again.
void end_leftovers(const GuardRecord& guard) {
  ::kill(-guard.pid, SIGKILL);
  const pid_t self = ::getpid();
  const auto deadline = std::chrono::steady_clock::now() + kLeftoverLimit;
  for (;;) {
    bool found = false;
    for (pid_t pid : proc_pids()) {
      if (pid == self || !carries_mark(pid, guard.mark)) continue;
      const int fd = open_pidfd(pid);
      if (fd < 0) continue;
      if (carries_mark(pid, guard.mark)) {
        pidfd_signal(fd, SIGKILL);
        found = true;
      }
      ::close(fd);
    }
    if (!found || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(kLeftoverPause);
  }
}

// Settles the guard once it has ended (see GuardRecord); false while it runs.
bool settle_guard(GuardRecord& guard) {
  std::lock_guard lock(guard.mutex);
  if (guard.status || guard.wait_error) return true;
  if (!pidfd_ended(guard.pidfd)) return false;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(guard.pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
      info.si_pid == guard.pid && (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED))
    end_leftovers(guard);
  int raw = 0;
  pid_t got;
  while ((got = ::waitpid(guard.pid, &raw, 0)) < 0 && errno == EINTR) {
  }
  if (got < 0)
    guard.wait_error = errno;
  else
    guard.status = decode_status(raw);
  return true;
}

// A thread that settles the guard as soon as it ends, so that none is left a
// zombie and none that was killed leaves its tree running.
void watch_guard(const std::shared_ptr<GuardRecord>& guard) {
  {
    std::lock_guard lock(guard->mutex);
    if (guard->watched) return;
    guard->watched = true;
  }
  try {
    std::thread([guard] {
      await_pidfd(guard->pidfd);
      settle_guard(*guard);
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(guard->mutex);
    guard->watched = false;  // tried again when the child is released
  }
}

std::string random_token() {
  unsigned char bytes[16] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0)
      got += static_cast<std::size_t>(n);
    else if (errno != EINTR)
      break;
  }
  static const char digits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += digits[b >> 4];
    token += digits[b & 15];
  }
  // Unique within this program even without randomness.
  static std::atomic<unsigned> counter{0};
  return token + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

void ensure_standard_streams() {
  for (int stream = 0; stream < 3; ++stream) {
    if (::fcntl(stream, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != stream) {
      ::dup2(null, stream);
      ::close(null);
    }
  }
}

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
      program_fd_(std::exchange(other.program_fd_, -1)),
      program_pid_(std::exchange(other.program_pid_, -1)),
      guard_(std::move(other.guard_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    program_fd_ = std::exchange(other.program_fd_, -1);
    program_pid_ = std::exchange(other.program_pid_, -1);
    guard_ = std::move(other.guard_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  close_fd(program_fd_);
  program_pid_ = -1;
  if (guard_) {
    if (!status_) watch_guard(guard_);  // reaps it once it ends
  } else if (pid_ > 0 && !status_) {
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
  guard_.reset();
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

namespace {

// Takes a settled guard's status (or the error of its wait).
Result<int> guard_status(GuardRecord& guard) {
  std::lock_guard lock(guard.mutex);
  if (guard.wait_error) return fail(os_error_text(guard.wait_error));
  return *guard.status;
}

}  // namespace

Result<std::optional<int>> ChildProcess::try_wait() {
  if (!status_ && guard_) {
    if (!settle_guard(*guard_)) return std::optional<int>{};
    status_ = KW_TRY(guard_status(*guard_));
  }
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
  if (!status_ && guard_) {
    while (!settle_guard(*guard_)) await_pidfd(guard_->pidfd);
    status_ = KW_TRY(guard_status(*guard_));
  }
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
  if (guard_) {
    // Under the lock the guard cannot be reaped meanwhile: its group's id is still its own.
    std::lock_guard lock(guard_->mutex);
    if (!guard_->status && !guard_->wait_error) ::kill(-guard_->pid, SIGKILL);
    pidfd_signal(guard_->pidfd, SIGKILL);
    pidfd_signal(program_fd_, SIGKILL);
    return {};
  }
  if (pid_ <= 0 || ::kill(pid_, SIGKILL) != 0) return fail(os_error_text(pid_ <= 0 ? ESRCH : errno));
  return {};
}

// Children that end with the program. The kernel ends nothing when a parent
// dies (PR_SET_PDEATHSIG follows the spawning thread, not the process, and
// never reaches grandchildren), so each such child runs under the process
// guard, a small program of its own (src/guard/):
//
//   program ── guard (leads the process group, child subreaper)
//                └─ child (PR_SET_PDEATHSIG: ends with the guard) ── its own children
//
// The guard holds the read end of a pipe whose only write end this process
// keeps; the pipe reads end-of-file once this process has gone, however it
// went. The guard then ends its whole tree and itself; it does the same on any
// signal that would end it and when the child ends, whose status it passes on
// as its own, so the program sees the child's life. A guard killed outright
// (SIGKILL) ends nothing: a thread here watches each guard and ends what it
// left (see GuardRecord).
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
  pid_t child = -1;
  int child_fd = -1;
  int ends[3] = {-1, -1, -1};
};

// A pidfd for the guard's child, so that the program can tell when the child
// itself has gone (a killed guard is gone first). The pid is checked to be
// the guard's child after opening: -1 when it has already ended.
int child_pidfd(pid_t child, pid_t guard) {
  if (child <= 0) return -1;
  const int fd = open_pidfd(child);
  if (fd >= 0 && parent_id_raw(child) != guard) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Lowest descriptor for the copies handed to the guard: clear of the five it
// is given (0 to 4), so placing one never overwrites another.
constexpr int kHandOverFloor = 10;

// Reads the guard's reports to their end (which comes once the child runs its
// program): the child's pid, or the errno of a step that failed.
void read_reports(int from, pid_t& child, int& error) {
  kw_guard_report message{};
  ssize_t n;
  while ((n = ::read(from, &message, sizeof message)) == static_cast<ssize_t>(sizeof message) ||
         (n < 0 && errno == EINTR)) {
    if (n < 0) continue;
    if (message.kind == KW_GUARD_CHILD_PID) child = message.value;
    if (message.kind == KW_GUARD_FAILURE) error = message.value;
  }
}

// The guard runs the child's program as child_argv[0] names it (a path).
Result<GuardStarted> spawn_guarded(std::vector<char*>& child_argv, std::vector<char*>& envp,
                                   const SpawnOptions& options) {
  const auto guard_path = KW_TRY(guard_program());
  const Lifeline lifeline = KW_TRY(this_process_lifeline());
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error_text(errno));

  // What the guard gets as its descriptors 0 to 4: the child's three streams
  // (-1: its own, inherited, or /dev/null), the lifeline and the report pipe.
  int parent_ends[3] = {-1, -1, -1};
  int child_ends[3] = {-1, -1, -1};
  int sources[5] = {-1, -1, -1, lifeline.in, report[1]};
  const StreamSpec* specs[3] = {&options.in, &options.out, &options.err};
  int error = 0;
  for (int stream = 0; stream < 3 && !error; ++stream) {
    if (specs[stream]->kind == Stdio::File) sources[stream] = specs[stream]->fd;
    if (specs[stream]->kind == Stdio::Pipe) {
      error = stream_pipe(stream, parent_ends[stream], child_ends[stream]);
      sources[stream] = child_ends[stream];
    }
  }
  int handed[5] = {-1, -1, -1, -1, -1};
  for (int target = 0; target < 5 && !error; ++target) {
    if (sources[target] < 0) continue;
    handed[target] = ::fcntl(sources[target], F_DUPFD_CLOEXEC, kHandOverFloor);
    if (handed[target] < 0) error = errno;
  }

  std::vector<std::string> guard_args{guard_path.native()};
  if (options.cwd) guard_args.insert(guard_args.end(), {"--cwd", options.cwd->native()});
  guard_args.emplace_back("--");
  std::vector<char*> argv;
  for (auto& a : guard_args) argv.push_back(a.data());
  argv.insert(argv.end(), child_argv.begin(), child_argv.end());  // ends with its null

  pid_t guard = -1;
  if (!error) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    for (int target = 0; target < 5; ++target) {
      if (handed[target] >= 0)
        posix_spawn_file_actions_adddup2(&actions, handed[target], target);
      else if (target < 3 && specs[target]->kind == Stdio::Null)
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    const int spawned = posix_spawn(&guard, guard_path.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
      for (int& fd : handed) close_fd(fd);
      for (int& fd : child_ends) close_fd(fd);
      for (int& fd : parent_ends) close_fd(fd);
      ::close(report[0]);
      ::close(report[1]);
      return fail(guard_path.string() + ": " + os_error_text(spawned));
    }
  }
  for (int& fd : handed) close_fd(fd);
  for (int& fd : child_ends) close_fd(fd);
  ::close(report[1]);
  pid_t child = -1;
  if (!error) {
    read_reports(report[0], child, error);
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
  started.child = child;
  started.child_fd = child_pidfd(child, guard);
  std::copy(std::begin(parent_ends), std::end(parent_ends), std::begin(started.ends));
  return started;
}

}  // namespace

Result<std::filesystem::path> guard_program() {
  namespace fs = std::filesystem;
  std::vector<fs::path> candidates;
  const auto dir = program_dir();
  const bool installed = dir && dir->filename() == "bin";
  if (installed)
    candidates.push_back(dir->parent_path() / "lib" / identity::kPackageName / KW_GUARD_NAME);
  else if (dir)
    candidates.push_back(*dir / KW_GUARD_NAME);
#ifdef KW_GUARD_BUILD_PATH
  // Development builds: the build tree's, for test programs; never for an installed program.
  if (!installed) candidates.emplace_back(KW_GUARD_BUILD_PATH);
#endif
  for (const auto& candidate : candidates)
    if (is_executable_file(candidate)) return candidate;
  return fail("the process guard is missing: " +
              (candidates.empty() ? std::string(KW_GUARD_NAME) : candidates.front().string()));
}

Result<ChildProcess> spawn(const SpawnOptions& options) {
  auto env = merged_environment(options.env);
  std::string guard_mark;
  if (options.ends_with_program) {
    const std::string token = random_token();
    env[kGuardMarkName] = token;
    guard_mark = std::string(kGuardMarkName) + "=" + token;
  }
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
    auto guarded = KW_TRY(spawn_guarded(argv, envp, options));
    ChildProcess child;
    child.pid_ = guarded.pid;
    child.program_fd_ = guarded.child_fd;
    child.program_pid_ = guarded.child;
    child.in_ = guarded.ends[0];
    child.out_ = guarded.ends[1];
    child.err_ = guarded.ends[2];
    // The guard is an unreaped child here: the pid is its own.
    if (const int fd = open_pidfd(guarded.pid); fd >= 0) {
      child.guard_ = std::make_shared<GuardRecord>();
      child.guard_->pid = guarded.pid;
      child.guard_->pidfd = fd;
      child.guard_->mark = std::move(guard_mark);
      watch_guard(child.guard_);
    }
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

namespace {

void drop_ended(std::vector<int>& fds) {
  std::erase_if(fds, [](int fd) {
    if (!pidfd_ended(fd)) return false;
    ::close(fd);
    return true;
  });
}

// Sleep between looks when there is nothing to wait on (a pidfd could not be
// opened for a child that still counts as running).
constexpr auto kBlindPause = std::chrono::milliseconds(50);

}  // namespace

ExitWatch::ExitWatch(ChildProcess& child, const std::vector<pid_t>& others) : child_(child) {
  if (child.valid() && !child.status_) {
    // A guard may be reaped at any moment by its watching thread: its own pidfd, not its pid.
    const int fd = child.guard_ ? ::fcntl(child.guard_->pidfd, F_DUPFD_CLOEXEC, 0) : open_pidfd(child.pid());
    if (fd >= 0) child_fds_.push_back(fd);
  }
  if (child.program_fd_ >= 0) {
    if (const int fd = ::fcntl(child.program_fd_, F_DUPFD_CLOEXEC, 0); fd >= 0) child_fds_.push_back(fd);
  }
  for (pid_t pid : others) {
    if (const int fd = open_pidfd(pid); fd >= 0) others_.push_back(fd);  // none: already ended
  }
}

ExitWatch::~ExitWatch() {
  for (int fd : child_fds_) ::close(fd);
  for (int fd : others_) ::close(fd);
}

bool ExitWatch::all_gone() {
  drop_ended(child_fds_);
  drop_ended(others_);
  if (!child_gone_ && child_fds_.empty()) {
    auto status = child_.try_wait();
    child_gone_ = !status || status->has_value();
  }
  return child_gone_ && others_.empty();
}

bool ExitWatch::wait_until_gone(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!all_gone()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return false;
    // Only descriptors of processes still running are left: the poll sleeps
    // until one of them ends.
    std::vector<pollfd> fds;
    for (int fd : child_fds_) fds.push_back({fd, POLLIN, 0});
    for (int fd : others_) fds.push_back({fd, POLLIN, 0});
    if (fds.empty()) {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(kBlindPause)));
      continue;
    }
    ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
  }
  return true;
}

std::unique_ptr<ExitWatch> kill_child_tree(ChildProcess& child) {
  if (!child.valid() || child.reaped()) return nullptr;  // a reaped child's pid may name another process now
  const pid_t pid = child.pid();
  // A guard is asked to end: it ends its tree, scanning until none of it is
  // left (a process forking meanwhile included), then itself. Any other child's
  // tree is killed from a snapshot.
  const bool guarded = child.guard_ != nullptr;
  std::vector<pid_t> tree;
  if (!guarded) tree = descendants(pid);
  // A guard's program that is no longer in the guard's tree (its guard was
  // killed first and its own group left): it and what it started go too. It is
  // signalled through its pidfd, which cannot reach another process.
  const bool program_left = child.program_fd_ >= 0 && !pidfd_ended(child.program_fd_) &&
                            (guarded ? pidfd_ended(child.guard_->pidfd)
                                     : std::find(tree.begin(), tree.end(), child.program_pid_) == tree.end());
  // Its tree is held too, each process while it is known to be in it.
  std::optional<HeldProcess> program;
  if (program_left) program = HeldProcess::hold(child.program_pid_);
  if (program && pidfd_ended(child.program_fd_)) program.reset();  // the pid may name another process now
  std::vector<HeldProcess> program_tree;
  if (program) program_tree = program->held_descendants();
  std::vector<pid_t> watched = tree;
  for (const HeldProcess& p : program_tree) watched.push_back(p.pid());
  auto watch = std::make_unique<ExitWatch>(child, watched);
  if (guarded)
    pidfd_signal(child.guard_->pidfd, SIGTERM);
  else
    signal_tree(pid, tree);
  if (program_left) {
    pidfd_signal(child.program_fd_, SIGKILL);
    if (program) program->kill_tree(program_tree);
  }
  return watch;
}

// Walks the parent ids of every process: /proc/<pid>/task/*/children is not
// available on every kernel.
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (pid_t pid : proc_pids())
    if (const pid_t ppid = parent_id_raw(pid); ppid >= 0) children.emplace(ppid, pid);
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

pid_t parent_id(pid_t pid) { return parent_id_raw(pid); }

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
