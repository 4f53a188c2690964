// The page commands that engage, lift and report away mode. They read flags
// and the stored record and post the UI-thread closures; they never wait for
// the closures, so an answer can show the state from before the change.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/result.hpp"
#include "host/shell.hpp"
#include "runtime/task.hpp"

namespace kw::away {

inline constexpr const char* kNoPinEngageText = "Cannot engage Away Mode: no PIN configured";
inline constexpr const char* kEngagePostText = "Failed to engage on main thread: {}";
inline constexpr const char* kInvalidPinText = "Invalid PIN";
inline constexpr const char* kDisengagePostText = "Failed to disengage on main thread: {}";

runtime::Task<Result<nlohmann::json>> engage_away_mode(ShellHandle shell);
runtime::Task<Result<nlohmann::json>> disengage_away_mode(ShellHandle shell, std::string pin);
// { away_mode, overlay_active }; never fails.
nlohmann::json get_away_mode_status();

}  // namespace kw::away
