/*
 * Reads, writes and changes the away-mode record inside the settings document. Reading accepts an
 * object keyed by field name or an array of exactly five values in field order. Both forms are
 * driven by the kFields table, and errors use the reader's own wording. Every writer goes through
 * modify_away_mode_config, which takes the settings lock, reads the document, checks the existing
 * record, applies the change and writes back the object form.
 */
#include "away/config.hpp"

#include <array>
#include <limits>

#include "common/json_describe.hpp"
#include "settings/settings_file.hpp"

namespace kw::away {

namespace {

constexpr const char* kRecordName = "struct AwayModeConfig";
// These texts are appended to "invalid length N, expected ". The first is for an array with too
// few elements and the second for one with too many.
constexpr const char* kRecordArrayName = "struct AwayModeConfig with 5 elements";
constexpr const char* kTooManyElements = "fewer elements in array";
constexpr std::size_t kFieldCount = 5;

// The reader's wording for a JSON value that does not fit what was expected.
std::string invalid_type(const json& value, std::string_view expected) {
  return "invalid type: " + describe_json(value) + ", expected " + std::string(expected);
}

Status read_bool(const json& value, bool& into) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  into = value.get<bool>();
  return {};
}

Status read_text(const json& value, std::string& into) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  into = value.get<std::string>();
  return {};
}

Status read_u32(const json& value, std::uint32_t& into) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // Any integer from 0 to 4294967295 is accepted, whether stored signed or unsigned. For example,
  // 4294967296 and -1 both give "invalid value: ..., expected u32". A fraction such as 2.5 or a
  // string is instead reported as an invalid type.
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= kMax) {
    into = static_cast<std::uint32_t>(value.get<std::uint64_t>());
    return {};
  }
  if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() >= 0 &&
      static_cast<std::uint64_t>(value.get<std::int64_t>()) <= kMax) {
    into = static_cast<std::uint32_t>(value.get<std::int64_t>());
    return {};
  }
  if (value.is_number_integer()) return fail("invalid value: " + describe_json(value) + ", expected u32");
  return fail(invalid_type(value, "u32"));
}

// The five fields in declaration order, which is also the array form's order.
struct Field {
  const char* name;
  Status (*read)(const json&, AwayModeConfig&);
};

constexpr std::array<Field, kFieldCount> kFields{{
    {"enabled", [](const json& v, AwayModeConfig& c) { return read_bool(v, c.enabled); }},
    {"pin_hash", [](const json& v, AwayModeConfig& c) { return read_text(v, c.pin_hash); }},
    {"emergency_pin_hash", [](const json& v, AwayModeConfig& c) { return read_text(v, c.emergency_pin_hash); }},
    {"auto_engage_minutes", [](const json& v, AwayModeConfig& c) { return read_u32(v, c.auto_engage_minutes); }},
    {"idle_timeout_enabled", [](const json& v, AwayModeConfig& c) { return read_bool(v, c.idle_timeout_enabled); }},
}};

Result<AwayModeConfig> from_object(const json& value) {
  AwayModeConfig config;
  // Present fields are read before absence is checked, so {"enabled": 1} reports the boolean type
  // error rather than the missing "pin_hash". Members outside the five are ignored.
  for (const Field& field : kFields) {
    if (auto it = value.find(field.name); it != value.end()) KW_TRY(field.read(*it, config));
  }
  for (const Field& field : kFields) {
    if (!value.contains(field.name)) return fail(std::string("missing field `") + field.name + "`");
  }
  return config;
}

Result<AwayModeConfig> from_array(const json& value) {
  AwayModeConfig config;
  // Elements are read as they are counted, so a bad earlier element is reported before a short
  // length. A three-element array of good values fails with "invalid length 3, expected struct
  // AwayModeConfig with 5 elements".
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (i >= value.size()) return fail("invalid length " + std::to_string(i) + ", expected " + kRecordArrayName);
    KW_TRY(kFields[i].read(value[i], config));
  }
  // Only reached after all five elements read cleanly. Six elements give "invalid length 6,
  // expected fewer elements in array".
  if (value.size() > kFieldCount)
    return fail("invalid length " + std::to_string(value.size()) + ", expected " + kTooManyElements);
  return config;
}

}  // namespace

Result<AwayModeConfig> away_mode_config_from_json(const json& value) {
  if (value.is_object()) return from_object(value);
  if (value.is_array()) return from_array(value);
  return fail(invalid_type(value, kRecordName));
}

json away_mode_config_to_json(const AwayModeConfig& config) {
  return json{
      {"enabled", config.enabled},
      {"pin_hash", config.pin_hash},
      {"emergency_pin_hash", config.emergency_pin_hash},
      {"auto_engage_minutes", config.auto_engage_minutes},
      {"idle_timeout_enabled", config.idle_timeout_enabled},
  };
}

Result<AwayModeConfig> away_mode_config_of_document(const json& document) {
  // A non-object root, or a root without "away_mode", yields the defaults: disabled, no PINs, 5
  // minutes, idle timeout on.
  if (!document.is_object()) return AwayModeConfig{};
  auto member = document.find(kConfigMember);
  if (member == document.end()) return AwayModeConfig{};
  auto config = away_mode_config_from_json(*member);
  if (!config) return fail(fill(kConfigParseErrorText, config.error()));
  return config;
}

Result<AwayModeConfig> load_away_mode_config() {
  // The lock stays held through the read, so a writer cannot replace the file halfway through it.
  auto held = KW_TRY(settings::settings_lock().lock());
  const json document = KW_TRY(settings::read_settings_document());
  return away_mode_config_of_document(document);
}

Status modify_away_mode_config(const std::function<void(AwayModeConfig&)>& change) {
  auto held = KW_TRY(settings::settings_lock().lock());
  json document = KW_TRY(settings::read_settings_document());
  // A record that fails to parse ends the change before `change` runs, so a malformed record is
  // never overwritten with defaults.
  AwayModeConfig config = KW_TRY(away_mode_config_of_document(document));
  change(config);
  // Only now is the root tested: a non-object reads as defaults but is never written.
  if (!document.is_object()) return fail(settings::kSettingsNotObjectText);
  // The member is replaced whole. An array-form record becomes an object, and any extra members it
  // had are dropped.
  document[kConfigMember] = away_mode_config_to_json(config);
  return settings::write_settings_document(document);
}

Status save_away_pin_hash(const std::string& hash) {
  // The hash is stored exactly as given. Per the record's rule, an empty hash means no screen PIN.
  return modify_away_mode_config([&](AwayModeConfig& config) { config.pin_hash = hash; });
}

Status save_emergency_pin_hash(const std::string& hash) {
  return modify_away_mode_config([&](AwayModeConfig& config) { config.emergency_pin_hash = hash; });
}

Status update_away_mode_settings(const AwayModeSettingsChange& change) {
  return modify_away_mode_config([&](AwayModeConfig& config) {
    // Each absent field leaves the stored value untouched. The whole record is still written back.
    if (change.enabled) config.enabled = *change.enabled;
    if (change.auto_engage_minutes) config.auto_engage_minutes = *change.auto_engage_minutes;
    if (change.idle_timeout_enabled) config.idle_timeout_enabled = *change.idle_timeout_enabled;
  });
}

}  // namespace kw::away
