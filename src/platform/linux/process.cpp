#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/process.hpp"

extern char** environ;

namespace kw::platform {

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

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
  struct stat st{};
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
      err_(std::exchange(other.err_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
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

void ChildProcess::close_stdin() { close_fd(in_); }

Result<std::optional<int>> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return fail(os_error_text(ECHILD));
  int raw = 0;
  pid_t got = ::waitpid(pid_, &raw, WNOHANG);
  if (got < 0) return fail(os_error_text(errno));
  if (got == 0) return std::optional<int>{};
  status_ = decode_status(raw);
  return status_;
}

Result<int> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail(os_error_text(ECHILD));
  int raw = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &raw, 0)) < 0 && errno == EINTR) {
  }
  if (got < 0) return fail(os_error_text(errno));
  status_ = decode_status(raw);
  return *status_;
}

Status ChildProcess::kill() {
  if (status_) return {};  // already reaped: the pid may belong to someone else now
  if (pid_ <= 0 || ::kill(pid_, SIGKILL) != 0) return fail(os_error_text(pid_ <= 0 ? ESRCH : errno));
  return {};
}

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
      case Stdio::Pipe: {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
          error = errno;
          break;
        }
        parent_ends[stream] = stream == 0 ? ends[1] : ends[0];
        child_ends[stream] = stream == 0 ? ends[0] : ends[1];
        posix_spawn_file_actions_adddup2(&actions, child_ends[stream], stream);
        break;
      }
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

// The parent id from /proc/<pid>/stat ("pid (comm) state ppid ..."; comm may
// hold spaces and parentheses, so parse after the last ')').
std::optional<pid_t> parent_of(const std::string& stat_file) {
  char buffer[512];
  int fd = ::open(stat_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view line(buffer, static_cast<std::size_t>(n));
  auto close = line.rfind(')');
  if (close == std::string_view::npos || close + 4 >= line.size()) return std::nullopt;
  line.remove_prefix(close + 4);  // ") S "
  pid_t ppid = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), ppid);
  if (ec != std::errc()) return std::nullopt;
  return ppid;
}

}  // namespace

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
    if (auto ppid = parent_of("/proc/" + name + "/stat")) children.emplace(*ppid, pid);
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
