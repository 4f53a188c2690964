#include "settings/settings_file.hpp"

#include "common/utf8.hpp"
#include "platform/profile.hpp"
#include "settings/default_settings.hpp"
#include "settings/private_file.hpp"

namespace kw::settings {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSettingsFileName = "settings.json";
constexpr int kIndent = 2;

constexpr const char* kCreateDirText = "Failed to create settings directory: {}";
constexpr const char* kWriteDefaultsText = "Failed to write default settings: {}";
constexpr const char* kReadText = "Failed to read settings: {}";
constexpr const char* kRestoreText = "Failed to restore defaults: {}";
constexpr const char* kDefaultsParseText = "Default settings parse error: {}";
constexpr const char* kValidationText =
    "Settings must contain keys: version (number), restricted_paths (array), forbidden_commands (array)";
constexpr const char* kSaveSerializeText = "Failed to serialize settings: {}";
constexpr const char* kSaveWriteText = "Failed to write settings: {}";
constexpr const char* kParseText = "JSON parse error: {}";
constexpr const char* kSerializeText = "Serialize error: {}";
constexpr const char* kWriteText = "Write error: {}";

constexpr const char* kRequiredMembers[] = {"version", "restricted_paths", "forbidden_commands"};

// The file as UTF-8 text; errors are the system's or the UTF-8 check's text.
Result<std::string> read_text(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return bytes;
  if (auto offset = invalid_utf8_offset(*bytes)) return fail(invalid_utf8_text(*offset));
  return bytes;
}

Result<json> parse(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

// Pretty JSON, two-space indent, members in name order, no final line feed.
Result<std::string> rewritten_form(const json& document) {
  try {
    return document.dump(kIndent, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

Result<json> parse_defaults() {
  auto parsed = parse(DEFAULT_SETTINGS);
  if (!parsed) return fail(fill(kDefaultsParseText, parsed.error()));
  return parsed;
}

Status ensure_settings_file_locked(const fs::path& path) {
  if (file_exists(path)) return {};
  if (auto made = create_private_dir(path.parent_path()); !made) return fail(fill(kCreateDirText, made.error()));
  if (auto written = replace_file(path, DEFAULT_SETTINGS); !written)
    return fail(fill(kWriteDefaultsText, written.error()));
  return {};
}

bool has_required_members(const json& document) {
  if (!document.is_object()) return false;
  for (const char* member : kRequiredMembers)
    if (!document.contains(member)) return false;
  return true;
}

bool valid_for_saving(const json& settings) {
  if (!settings.is_object()) return false;
  auto member_is = [&](const char* name, bool (json::*test)() const noexcept) {
    auto it = settings.find(name);
    return it != settings.end() && ((*it).*test)();
  };
  return member_is("version", &json::is_number) && member_is("restricted_paths", &json::is_array) &&
         member_is("forbidden_commands", &json::is_array);
}

}  // namespace

Result<fs::path> settings_path() { return KW_TRY(platform::data_dir()) / kSettingsFileName; }

Guarded<std::monostate>& settings_lock() {
  static Guarded<std::monostate> lock;
  return lock;
}

std::string serialize_error_text(std::string_view error) { return fill(kSerializeText, error); }
std::string write_error_text(std::string_view error) { return fill(kWriteText, error); }

Status ensure_settings_file() {
  auto held = KW_TRY(settings_lock().lock());
  const fs::path path = KW_TRY(settings_path());
  return ensure_settings_file_locked(path);
}

Result<json> load_settings() {
  auto held = KW_TRY(settings_lock().lock());
  const fs::path path = KW_TRY(settings_path());
  if (!file_exists(path)) KW_TRY(ensure_settings_file_locked(path));
  auto text = read_text(path);
  if (!text) return fail(fill(kReadText, text.error()));
  if (auto parsed = parse(*text); parsed && has_required_members(*parsed)) return parsed;
  // Unparsable or incomplete: the defaults take the file's place.
  if (auto written = replace_file(path, DEFAULT_SETTINGS); !written) return fail(fill(kRestoreText, written.error()));
  return parse_defaults();
}

Status save_settings(const json& settings) {
  if (!valid_for_saving(settings)) return fail(kValidationText);
  auto held = KW_TRY(settings_lock().lock());
  const fs::path path = KW_TRY(settings_path());
  if (auto made = create_private_dir(path.parent_path()); !made) return fail(fill(kCreateDirText, made.error()));
  auto bytes = rewritten_form(settings);
  if (!bytes) return fail(fill(kSaveSerializeText, bytes.error()));
  if (auto written = replace_file(path, *bytes); !written) return fail(fill(kSaveWriteText, written.error()));
  return {};
}

Result<json> reset_settings() {
  auto held = KW_TRY(settings_lock().lock());
  const fs::path path = KW_TRY(settings_path());
  if (auto made = create_private_dir(path.parent_path()); !made) return fail(fill(kCreateDirText, made.error()));
  if (auto written = replace_file(path, DEFAULT_SETTINGS); !written)
    return fail(fill(kWriteDefaultsText, written.error()));
  return parse_defaults();
}

Result<json> read_settings_document() {
  const fs::path path = KW_TRY(settings_path());
  auto text = read_text(path);
  if (!text) return fail(fill(kReadText, text.error()));
  auto parsed = parse(*text);
  if (!parsed) return fail(fill(kParseText, parsed.error()));
  return parsed;
}

Status write_settings_document(const json& document) {
  const fs::path path = KW_TRY(settings_path());
  auto bytes = rewritten_form(document);
  if (!bytes) return fail(serialize_error_text(bytes.error()));
  if (auto written = replace_file(path, *bytes); !written) return fail(write_error_text(written.error()));
  return {};
}

}  // namespace kw::settings
