// The page commands on the away-mode record and its PINs. The slow bcrypt
// work runs on the blocking pool; file work runs on the calling worker.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/result.hpp"
#include "runtime/task.hpp"

namespace kw::away {

inline constexpr const char* kNoPinConfiguredText = "No PIN configured";

// { enabled, has_pin, has_emergency_pin, auto_engage_minutes, idle_timeout_enabled }; hashes never leave.
Result<nlohmann::json> get_away_mode_config();
Result<bool> has_away_pin();

runtime::Task<Result<nlohmann::json>> set_away_pin(std::string pin);
runtime::Task<Result<nlohmann::json>> set_emergency_pin(std::string pin);
// Checks the screen PIN only; the PIN rules are not applied first.
runtime::Task<Result<nlohmann::json>> verify_away_pin(std::string pin);

}  // namespace kw::away
