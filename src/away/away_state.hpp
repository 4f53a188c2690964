// App-wide away-mode state.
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

}  // namespace kw
