// The main page's save and restore of the settings file, which also holds the
// away-mode record and so the PIN hashes that lift the lock. While away mode is
// engaged a window of ours may still be reached on some desktops: neither
// command may then replace those hashes.
#pragma once

#include "host/invocation.hpp"

namespace kw::away {

inline constexpr const char* kResetLockedText = "Cannot restore default settings while Away Mode is engaged";

// Saves the settings given; while engaged the stored "away_mode" stays as it is.
commands::CommandResult save_settings_command(commands::Invocation& in);
// Writes the defaults; refused while engaged, changing nothing.
commands::CommandResult reset_settings_command(commands::Invocation& in);

}  // namespace kw::away
