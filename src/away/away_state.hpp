// App-wide away-mode state and the two process-wide away-mode flags.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "common/guarded.hpp"

namespace kw {

struct AwayModeState {
  // Handle of the installed keyboard filter; taken only on the UI thread.
  Guarded<std::optional<std::uintptr_t>> keyboard_hook;
  // Set once the loopback away-mode HTTP server has been started.
  std::atomic<bool> server_started{false};
};

// Written only by the away-mode closures on the UI thread (atomic exchanges);
// read anywhere with plain loads. Engaging sets `overlay_active` first, then
// `away_mode_active`; disengaging clears them in the same order.
inline std::atomic<bool> away_mode_active{false};
inline std::atomic<bool> overlay_active{false};

}  // namespace kw
