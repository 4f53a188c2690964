// kestrelway-ai-browser-shell: the program with its pages served over loopback HTTP.
#include "shell/browser/browser_shell.hpp"

#include <signal.h>

#include "app/app.hpp"
#include "platform/process.hpp"

int main() {
  // Started with a standard stream closed, nothing of ours may land there.
  kw::platform::ensure_standard_streams();
  // Exit requests arrive as signals taken by one thread of the shell; block
  // them everywhere else before any thread exists. Broken pipes are errors, not deaths.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return kw::app::run(kw::browser::build_shell);
}
