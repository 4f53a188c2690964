// A guarded child whose program has left its guard's tree: the guard killed
// first, the program in a session of its own without a parent-death signal,
// and with nothing in its environment that marks it as the guard's.
// What a tree kill must still end, and wait for without spinning.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "platform/process.hpp"

namespace kw::test {

struct EscapedChild {
  platform::ChildProcess child;  // the guard, killed and not yet reaped
  pid_t program = -1;            // still running
};

// Starts it, with its pid written under `dir`; fails the calling test on error.
EscapedChild start_escaped_child(const std::filesystem::path& dir);

// Runs `kill` (a tree kill) on a fresh escaped child under `dir` and checks that
// the program has ended when it returns, and that the calling thread spent
// less than `cpu_limit` of CPU time in it: a wait that sleeps until the end
// uses next to none, one that spins burns its whole budget.
void expect_tree_kill_ends_escaped_program(const std::filesystem::path& dir,
                                           const std::function<void(platform::ChildProcess&)>& kill,
                                           std::chrono::milliseconds cpu_limit);

// Runs `kill` (a tree kill) on a fresh guarded child that starts a process in
// a session of its own which forks on without pause (each copy ending once it
// has forked the next), and checks that none of its copies is left running
// once the kill has returned.
void expect_tree_kill_ends_forking_escaper(const std::filesystem::path& dir,
                                           const std::function<void(platform::ChildProcess&)>& kill);

// CPU time the calling thread spends in `work`.
template <typename Work>
std::chrono::nanoseconds thread_cpu_time(Work&& work);

std::chrono::nanoseconds thread_cpu_now();

template <typename Work>
std::chrono::nanoseconds thread_cpu_time(Work&& work) {
  const auto before = thread_cpu_now();
  work();
  return thread_cpu_now() - before;
}

}  // namespace kw::test
