#include "updater/restart.hpp"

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

#include "platform/process.hpp"
#include "updater/install.hpp"
#include "updater/text.hpp"

namespace kw::updater {

namespace {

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
    std::cerr << fill_each(kRelaunchFailedWarning, {"the program", program.error()}) << std::endl;
    return;
  }
  std::vector<std::string> args = own_arguments();
  if (args.empty()) args.push_back(program->string());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The new start begins as a fresh process would: no blocked or ignored
  // signals and no descriptors of ours beyond the standard three.
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);

  ::execv(program->c_str(), argv.data());
  std::cerr << fill_each(kRelaunchFailedWarning, {program->string(), platform::os_error_text(errno)}) << std::endl;
}

}  // namespace kw::updater
