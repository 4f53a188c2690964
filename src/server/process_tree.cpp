#include "server/process_tree.hpp"

#include <chrono>
#include <thread>

namespace kw {

namespace {
constexpr int kTreeKillPolls = 30;
constexpr auto kTreeKillPollPause = std::chrono::milliseconds(100);
constexpr int kTerminatePolls = 10;
constexpr auto kTerminatePollPause = std::chrono::milliseconds(50);

// True when the child has exited or can no longer be asked.
bool gone(platform::ChildProcess& child) {
  auto status = child.try_wait();
  return !status || status->has_value();
}

bool poll_until_gone(platform::ChildProcess& child, int polls, std::chrono::milliseconds pause) {
  for (int i = 0; i < polls; ++i) {
    if (gone(child)) return true;
    std::this_thread::sleep_for(pause);
  }
  return false;
}
}  // namespace

void kill_process_tree(platform::ChildProcess& child) {
  platform::kill_tree(child.pid());
  if (poll_until_gone(child, kTreeKillPolls, kTreeKillPollPause)) return;
  (void)child.kill();
  poll_until_gone(child, kTerminatePolls, kTerminatePollPause);
}

}  // namespace kw
