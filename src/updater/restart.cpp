#include "updater/restart.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "common/fill.hpp"
#include "platform/process.hpp"
#include "platform/warning.hpp"
#include "updater/install.hpp"

namespace kw::updater {

namespace {

constexpr int kExecFailedStatus = 127;

std::atomic<bool> g_restart_requested{false};

// Our own arguments, as the kernel keeps them.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

void request_restart(Shell& shell) {
  g_restart_requested = true;
  shell.request_exit();
}

bool restart_requested() { return g_restart_requested; }

void relaunch_if_requested() {
  if (!g_restart_requested) return;
  auto program = running_program_path();
  if (!program) {
    platform::write_warning(fill(kRelaunchFailedWarning, {"the program", program.error()}));
    return;
  }
  std::vector<std::string> args = own_arguments();
  if (args.empty()) args.push_back(program->string());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string path = program->string();
  // Written by the waiting child, which may only make async-signal-safe calls.
  const std::string exec_failed = fill(kRelaunchFailedWarning, {path, "it did not start"}) + "\n";

  // The gate: its write end is held by this process alone and closes only when
  // the process has ended, with every socket and file it held.
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) {
    platform::write_warning(fill(kRelaunchFailedWarning, {path, platform::os_error_text(errno)}));
    return;
  }
  // Nothing of ours beyond the standard three reaches the new start.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  pid_t pid = ::fork();
  if (pid < 0) {
    platform::write_warning(fill(kRelaunchFailedWarning, {path, platform::os_error_text(errno)}));
    ::close(gate[0]);
    ::close(gate[1]);
    return;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here: the parent has other threads.
    ::close(gate[1]);
    char byte;
    while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
    }
    // A fresh start: no blocked or ignored signals.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &default_action, nullptr);
    ::execve(path.c_str(), argv.data(), environ);
    (void)!::write(STDERR_FILENO, exec_failed.data(), exec_failed.size());
    _exit(kExecFailedStatus);
  }
  ::close(gate[0]);
}
}  // namespace kw::updater
