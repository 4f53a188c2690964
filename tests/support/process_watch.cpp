/*
 * Reads other processes' state and name from their /proc entries, and polls a condition against a
 * deadline so tests can wait for a process to appear, change or exit.
 */
#include "support/process_watch.hpp"

#include <fstream>
#include <string>
#include <thread>

namespace kw::test {

namespace {
constexpr auto kPollPause = std::chrono::milliseconds(20);
constexpr std::size_t kNameLength = 15;  // TASK_COMM_LEN less its NUL
}  // namespace

bool process_alive(pid_t pid) {
  // /proc/<pid>/stat: "<pid> (<name>) <state> ..."; the name may hold spaces and parentheses.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The state letter sits two bytes after the last ')' (for example ") S"), found from the right
  // because the name may itself hold ')'; an unreadable file or a line too short counts as not
  // alive.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::string process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

bool is_guard(pid_t pid) { return process_name(pid) == std::string(KW_GUARD_NAME).substr(0, kNameLength); }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition runs at least once, even with a zero limit, and does not run again once the
    // deadline has passed.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollPause);
  }
}

}  // namespace kw::test
