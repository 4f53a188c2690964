/*
 * Runs a callable in a forked child and turns how it ended into one int: its exit code, 128 plus
 * the signal, 125 if it threw, or 126 if fork or waitpid failed.
 */
#include "support/forked_child.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <iostream>

namespace kw::test {

int run_in_fork(const std::function<int()>& body) {
  // Flushing before fork keeps buffered output from being written by both processes.
  std::cout.flush();
  std::cerr.flush();
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 125;
    try {
      code = body();
    } catch (...) {
    }
    std::cerr.flush();
    ::_exit(code);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return 126;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace kw::test
