/*
 * Keeps the settings JSON file in the user's data directory. It creates the file from the default
 * text when it is absent, and loads and checks it. An unusable file is replaced by the defaults
 * only after a copy of it has been made beside it. The file can also be saved, reset or rewritten.
 * Every public operation takes settings_lock first, except read_settings_document and
 * write_settings_document, which leave locking to their caller. All writes go through replace_file
 * with the owner-only mode. Saved documents are dumped by the JSON writer, while created and reset
 * files get the fixed default text.
 */
#include "settings/settings_file.hpp"

#include <unistd.h>

#include <chrono>
#include <ctime>

#include "common/utf8.hpp"
#include "platform/profile.hpp"
#include "platform/warning.hpp"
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

constexpr const char* kCopyText =
    "The settings file cannot be used and no copy of it could be made, so it was left as it is: {}";
constexpr const char* kCopiedWarning =
    "Warning: the settings file could not be used and was replaced by the defaults; the old file is kept as {}";
constexpr const char* kDamagedInfix = ".damaged-";
constexpr int kDamagedNameAttempts = 100;

// Loading checks only that these members are present; their types are checked only when saving.
constexpr const char* kRequiredMembers[] = {"version", "restricted_paths", "forbidden_commands"};

// The file as UTF-8 text; errors are the system's or the UTF-8 check's text.
Result<std::string> read_text(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return bytes;
  // Invalid UTF-8 fails with the offset text before the JSON parser sees the bytes.
  if (auto offset = invalid_utf8_offset(*bytes)) return fail(invalid_utf8_text(*offset));
  return bytes;
}

Result<json> parse(std::string_view text) {
  try {
    // The JSON library throws on bad input; the exception's message becomes the failure text.
    return json::parse(text);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

// Pretty JSON, two-space indent, members in name order, no final line feed.
Result<std::string> rewritten_form(const json& document) {
  try {
    // With ensure_ascii false, non-ASCII is written as UTF-8, and the strict handler makes an
    // invalid string throw instead of being altered.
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
  // An existing file, usable or not, is left alone; only a missing one gets the defaults.
  if (file_exists(path)) return {};
  if (auto made = create_private_dir(path.parent_path()); !made) return fail(fill(kCreateDirText, made.error()));
  if (auto written = replace_file(path, DEFAULT_SETTINGS); !written)
    return fail(fill(kWriteDefaultsText, written.error()));
  return {};
}

// "20261215T011500Z".
std::string utc_stamp(std::chrono::system_clock::time_point at) {
  // The stamp is truncated to whole seconds in UTC, so two copies made in one second share a base
  // name and are told apart by the suffix.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  // strftime's returned length sizes the string; a zero return yields empty text.
  return std::string(text, std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts));
}

// Copies the unusable file's bytes beside it under a name nothing holds yet
// ("settings.json.damaged-<stamp>", then "-2", "-3", ...) and answers that name.
Result<fs::path> keep_damaged_copy(const fs::path& path, std::string_view bytes) {
  const std::string base = path.filename().string() + kDamagedInfix + utc_stamp(std::chrono::system_clock::now());
  std::string last_error;
  for (int n = 1; n <= kDamagedNameAttempts; ++n) {
    const fs::path copy = path.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    auto made = create_private_file(copy, bytes);
    if (made) return copy;
    last_error = made.error();
    // The next suffix is tried only when the name is already taken. Any other failure, such as no
    // space or no permission, stops at once, and after 100 taken names the last error is answered.
    if (!file_name_taken(copy)) break;
  }
  return fail(last_error);
}

bool has_required_members(const json& document) {
  if (!document.is_object()) return false;
  for (const char* member : kRequiredMembers)
    if (!document.contains(member)) return false;
  return true;
}

bool valid_for_saving(const json& settings) {
  if (!settings.is_object()) return false;
  // A member-function pointer lets one lambda test each member's type; a missing member fails the
  // test.
  auto member_is = [&](const char* name, bool (json::*test)() const noexcept) {
    auto it = settings.find(name);
    return it != settings.end() && ((*it).*test)();
  };
  return member_is("version", &json::is_number) && member_is("restricted_paths", &json::is_array) &&
         member_is("forbidden_commands", &json::is_array);
}

}  // namespace

// A failure to find the data directory is passed on unchanged.
Result<fs::path> settings_path() { return KW_TRY(platform::data_dir()) / kSettingsFileName; }

Guarded<std::monostate>& settings_lock() {
  // One process-wide lock, created on first use and shared by every operation below.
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

Result<LoadedSettings> load_or_restore_settings() {
  auto held = KW_TRY(settings_lock().lock());
  const fs::path path = KW_TRY(settings_path());
  // A missing file gets the defaults before the read, so they then load as a normal file with no
  // damaged copy.
  if (!file_exists(path)) KW_TRY(ensure_settings_file_locked(path));
  auto bytes = read_file(path);
  if (!bytes) return fail(fill(kReadText, bytes.error()));
  // Text that is not UTF-8, not JSON or lacking a required member falls through to the restore
  // path below. A failed read has already failed the load and left the file untouched.
  if (!invalid_utf8_offset(*bytes)) {
    if (auto parsed = parse(*bytes); parsed && has_required_members(*parsed))
      return LoadedSettings{std::move(*parsed), {}};
  }
  // Not UTF-8 (an editor's Latin-1, say), unparsable or incomplete: the
  // defaults take the file's place, but only once its bytes (the user's keys
  // and PIN hashes, perhaps) are safe beside it.
  auto copy = keep_damaged_copy(path, *bytes);
  if (!copy) return fail(fill(kCopyText, copy.error()));
  if (auto written = replace_file(path, DEFAULT_SETTINGS); !written) {
    // The file is still there as it was: the copy would only pile up.
    ::unlink(copy->c_str());
    return fail(fill(kRestoreText, written.error()));
  }
  platform::write_warning(fill(kCopiedWarning, copy->string()));
  // The answer carries the copy's path so load_settings_command can tell the pages.
  return LoadedSettings{KW_TRY(parse_defaults()), std::move(*copy)};
}

Result<json> load_settings() {
  auto loaded = KW_TRY(load_or_restore_settings());
  return std::move(loaded.document);
}

namespace {

// The save's last steps, for a caller holding the settings lock.
Status write_saved(const fs::path& path, const json& settings) {
  // The directory is created first, so a save works even when nothing has made the data directory
  // yet.
  if (auto made = create_private_dir(path.parent_path()); !made) return fail(fill(kCreateDirText, made.error()));
  auto bytes = rewritten_form(settings);
  if (!bytes) return fail(fill(kSaveSerializeText, bytes.error()));
  if (auto written = replace_file(path, *bytes); !written) return fail(fill(kSaveWriteText, written.error()));
  return {};
}

}  // namespace

Status save_settings(const json& settings) {
  // Validation comes before the lock, so an invalid document fails without waiting.
  if (!valid_for_saving(settings)) return fail(kValidationText);
  auto held = KW_TRY(settings_lock().lock());
  return write_saved(KW_TRY(settings_path()), settings);
}

Status save_settings_keeping(const json& settings, std::string_view member) {
  if (!valid_for_saving(settings)) return fail(kValidationText);
  auto held = KW_TRY(settings_lock().lock());
  const fs::path path = KW_TRY(settings_path());
  json saved = settings;
  const std::string name(member);
  // The incoming value of the member is dropped and the stored file's value put back. A save
  // therefore cannot change this member, and if the file lacks it, the saved document lacks it
  // too.
  saved.erase(name);
  std::error_code unknown;
  // The error_code form tells an unknown state from absence, and an unknown state fails the save
  // rather than silently dropping the member.
  const bool stored_file = fs::exists(path, unknown);
  if (unknown) return fail(fill(kReadText, unknown.message()));
  if (stored_file) {
    // A stored file that cannot be read or parsed fails the whole save; unlike loading, no restore
    // happens here.
    const json stored = KW_TRY(read_settings_document());
    if (stored.is_object() && stored.contains(name)) saved[name] = stored[name];
  }
  return write_saved(path, saved);
}

Result<json> reset_settings() {
  auto held = KW_TRY(settings_lock().lock());
  const fs::path path = KW_TRY(settings_path());
  // Unlike ensure_settings_file, a reset overwrites an existing file without keeping a copy.
  if (auto made = create_private_dir(path.parent_path()); !made) return fail(fill(kCreateDirText, made.error()));
  if (auto written = replace_file(path, DEFAULT_SETTINGS); !written)
    return fail(fill(kWriteDefaultsText, written.error()));
  // Answers the parsed default text, not a re-read of the file.
  return parse_defaults();
}

// Takes no lock itself; save_settings_keeping and the key-store operations call it under
// settings_lock. It checks neither required members nor restores.
Result<json> read_settings_document() {
  const fs::path path = KW_TRY(settings_path());
  auto text = read_text(path);
  if (!text) return fail(fill(kReadText, text.error()));
  auto parsed = parse(*text);
  if (!parsed) return fail(fill(kParseText, parsed.error()));
  return parsed;
}

// Writes like write_saved, but without creating the directory or validating, and its errors use
// the short Serialize and Write texts.
Status write_settings_document(const json& document) {
  const fs::path path = KW_TRY(settings_path());
  auto bytes = rewritten_form(document);
  if (!bytes) return fail(serialize_error_text(bytes.error()));
  if (auto written = replace_file(path, *bytes); !written) return fail(write_error_text(written.error()));
  return {};
}

}  // namespace kw::settings
