// The away-mode record stored as the member "away_mode" of the settings
// document: how it is read (object or five-element array form), written
// (object form) and changed under the settings lock.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace kw::away {

using json = nlohmann::json;

inline constexpr const char* kConfigMember = "away_mode";
inline constexpr const char* kConfigParseErrorText = "Away mode config parse error: {}";

struct AwayModeConfig {
  bool enabled = false;
  std::string pin_hash;            // empty: no screen PIN
  std::string emergency_pin_hash;  // empty: no emergency PIN
  std::uint32_t auto_engage_minutes = 5;
  bool idle_timeout_enabled = true;

  bool operator==(const AwayModeConfig&) const = default;
};

// The member's value as a record; the error is the reader's description
// (it names a missing member, or the expected "struct AwayModeConfig").
Result<AwayModeConfig> away_mode_config_from_json(const json& value);
json away_mode_config_to_json(const AwayModeConfig& config);

// The record of a parsed settings document: defaults when the root is not an
// object or has no "away_mode"; "Away mode config parse error: {}" otherwise.
Result<AwayModeConfig> away_mode_config_of_document(const json& document);

// Reads the record afresh under the settings lock; never writes.
Result<AwayModeConfig> load_away_mode_config();

// The away-mode writer: read, apply `change`, write back in the rewritten form,
// all under the settings lock. Nothing is written when a step fails.
Status modify_away_mode_config(const std::function<void(AwayModeConfig&)>& change);

Status save_away_pin_hash(const std::string& hash);
Status save_emergency_pin_hash(const std::string& hash);

struct AwayModeSettingsChange {
  std::optional<bool> enabled = std::nullopt;
  std::optional<std::uint32_t> auto_engage_minutes = std::nullopt;
  std::optional<bool> idle_timeout_enabled = std::nullopt;
};
// Present fields replace theirs; a change with no field still rewrites the file.
Status update_away_mode_settings(const AwayModeSettingsChange& change);

}  // namespace kw::away
