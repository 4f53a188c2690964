#include "server/process_tree.hpp"

#include <chrono>

namespace kw {

namespace {

// The wait after the tree kill, and after the direct termination that follows
// when the child is still there.
constexpr int kTreeKillPolls = 30;
constexpr auto kTreeKillPollPause = std::chrono::milliseconds(100);
constexpr int kTerminatePolls = 10;
constexpr auto kTerminatePollPause = std::chrono::milliseconds(50);

}  // namespace

void kill_process_tree(platform::ChildProcess& child) {
  // The wait ends as soon as the child and every process killed with it have
  // ended, woken by their ends.
  auto watch = platform::kill_child_tree(child);
  if (!watch || watch->wait_until_gone(kTreeKillPolls * kTreeKillPollPause)) return;
  (void)child.kill();
  watch->wait_until_gone(kTerminatePolls * kTerminatePollPause);
}

}  // namespace kw
