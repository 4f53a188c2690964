// The user's settings document, settings.json in the program's data directory.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/guarded.hpp"
#include "common/result.hpp"

namespace kw::settings {

using json = nlohmann::json;

// <profile>/.kestrelway-ai/settings.json, or "Cannot determine home directory".
Result<std::filesystem::path> settings_path();

// Creates the file from the default text when it does not exist.
Status ensure_settings_file();

// The page commands.
Result<json> load_settings();

// What a load found. When the file could not be used (it does not parse, or
// lacks `version`, `restricted_paths` or `forbidden_commands`), its bytes were
// first copied beside it, owner-only, as "settings.json.damaged-<UTC time>",
// a warning line names the copy, and the defaults took the file's place; when
// no copy can be made, the load fails and the file is left as it is.
struct LoadedSettings {
  json document;
  std::optional<std::filesystem::path> damaged_copy;  // set only when the defaults were restored
};
Result<LoadedSettings> load_or_restore_settings();
Status save_settings(const json& settings);
// As save_settings, but `member` is kept as the stored file has it (left out
// when the file lacks it), whatever `settings` carries; a stored file that
// cannot be read or parsed fails the save with that error.
Status save_settings_keeping(const json& settings, std::string_view member);
Result<json> reset_settings();

// The process-wide settings lock. Holders keep it from before the file is
// read until they return: `auto held = KW_TRY(settings_lock().lock());`
Guarded<std::monostate>& settings_lock();

// The read-modify-write steps, for callers that hold the settings lock:
// read and parse ("Failed to read settings: {}", "JSON parse error: {}"); the
// file is never created here.
Result<json> read_settings_document();
// Serialise in the rewritten form and replace the file ("Serialize error: {}", "Write error: {}").
Status write_settings_document(const json& document);

std::string serialize_error_text(std::string_view error);
std::string write_error_text(std::string_view error);

// For read-modify-write writers that need the root to be an object.
inline constexpr const char* kSettingsNotObjectText = "Settings is not an object";

}  // namespace kw::settings
