// The idle monitor: a background thread that engages away mode by itself
// once nobody has touched the keyboard or mouse for the chosen minutes.
#pragma once

#include <chrono>
#include <cstdint>

#include "away/config.hpp"
#include "away/idle_time.hpp"
#include "host/shell.hpp"

namespace kw::away {

inline constexpr std::chrono::milliseconds kIdleCheckPeriod = std::chrono::seconds(30);
inline constexpr std::uint64_t kMillisecondsPerMinute = 60'000;

// Whether a cycle with this record and idle time engages: both switches on, a
// screen PIN set, and the idle time at or past the threshold.
bool idle_engage_due(const AwayModeConfig& config, std::uint32_t idle_ms);

// One check: skip while engaged, when the record cannot be read or when the
// source cannot tell the idle time; otherwise post the quiet engage when due
// (the post's outcome is ignored).
void idle_monitor_cycle(const ShellHandle& shell, IdleSource idle_source);

// The thread's body: sleep one period, then check; never returns.
[[noreturn]] void idle_monitor_loop(ShellHandle shell, std::chrono::milliseconds period, IdleSource idle_source);

}  // namespace kw::away
