#include "away/idle_monitor.hpp"

#include <cstdlib>
#include <iostream>
#include <limits>
#include <system_error>
#include <thread>

#include "away/away_state.hpp"
#include "away/idle_time.hpp"
#include "away/overlay.hpp"
#include "platform/warning.hpp"

namespace kw::away {

bool idle_engage_due(const AwayModeConfig& config, std::uint32_t idle_ms) {
  if (!config.enabled || !config.idle_timeout_enabled || config.pin_hash.empty()) return false;
  // Wide enough for every 32-bit minute count, so the product never wraps.
  const std::uint64_t threshold = std::uint64_t{config.auto_engage_minutes} * kMillisecondsPerMinute;
  return idle_ms >= threshold;
}

void idle_monitor_cycle(const ShellHandle& shell, IdleSource idle_source) {
  if (away_mode_active.load()) return;
  auto config = load_away_mode_config();
  if (!config) return;  // tried again next cycle, nothing reported
  // The session is asked only when some idle time could engage.
  if (!idle_engage_due(*config, std::numeric_limits<std::uint32_t>::max())) return;
  auto idle = idle_source();
  if (!idle || !idle_engage_due(*config, *idle)) return;
  (void)shell->run_on_ui_thread([shell] { engage_on_ui_thread_quietly(shell); });
}

void idle_monitor_loop(ShellHandle shell, std::chrono::milliseconds period, IdleSource idle_source) {
  for (;;) {
    std::this_thread::sleep_for(period);
    idle_monitor_cycle(shell, idle_source);
  }
}

}  // namespace kw::away
