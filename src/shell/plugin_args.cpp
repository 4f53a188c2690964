/*
 * Reads plugin command arguments from JSON. Every reader looks up its key through find, which
 * treats a non-object argument value, a missing key and a JSON null all as absent. Each reader
 * then checks the type and builds its error from kMissingArgument or kArgumentType. The results
 * are Result values, so callers can pass failures on with KW_TRY.
 */
#include "shell/plugin_args.hpp"

#include <limits>

namespace kw::shell {

namespace {

std::string type_error(const char* key, std::string_view expected) { return fill(kArgumentType, {key, expected}); }

const json* find(const json& args, const char* key) {
  // With a non-object argument value, every required reader reports the key as missing.
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() || it->is_null() ? nullptr : &*it;
}

}  // namespace

std::string text_or_empty(const json& args, const char* key) {
  const json* value = find(args, key);
  // This reader is lenient: a number or an array here gives "" instead of an error.
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

Result<std::string> text_arg(const json& args, const char* key) {
  const json* value = find(args, key);
  if (!value) return fail(fill(kMissingArgument, key));
  if (!value->is_string()) return fail(type_error(key, "a text"));
  return value->get<std::string>();
}

Result<std::optional<std::string>> opt_text_arg(const json& args, const char* key) {
  // Absent or null gives an empty optional, but a present non-text value still fails with
  // text_arg's type error.
  if (!find(args, key)) return std::optional<std::string>();
  return KW_TRY(text_arg(args, key));
}

Result<std::vector<std::string>> text_list_arg(const json& args, const char* key) {
  const json* value = find(args, key);
  if (!value) return fail(fill(kMissingArgument, key));
  if (!value->is_array()) return fail(type_error(key, "an array of texts"));
  std::vector<std::string> texts;
  for (const auto& item : *value) {
    if (!item.is_string()) return fail(type_error(key, "an array of texts"));
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

Result<std::vector<std::uint8_t>> bytes_arg(const json& args, const char* key) {
  const json* value = find(args, key);
  if (!value) return fail(fill(kMissingArgument, key));
  if (!value->is_array()) return fail(type_error(key, "an array of bytes"));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(value->size());
  for (const auto& item : *value) {
    // Unsigned JSON numbers are checked as uint64 and signed ones within 0..255; floats, 256 and
    // -1 all fail.
    bool is_byte = item.is_number_unsigned()
                       ? item.get<std::uint64_t>() <= 255
                       : item.is_number_integer() && item.get<std::int64_t>() >= 0 && item.get<std::int64_t>() <= 255;
    if (!is_byte) return fail(type_error(key, "an array of bytes"));
    // Reading as int64 is exact here because the value is already known to lie in 0..255.
    bytes.push_back(static_cast<std::uint8_t>(item.get<std::int64_t>()));
  }
  return bytes;
}

Result<std::int64_t> int_arg(const json& args, const char* key, std::int64_t min, std::int64_t max) {
  const json* value = find(args, key);
  if (!value) return fail(fill(kMissingArgument, key));
  // The range goes into the error text, e.g. "argument `n` must be a whole number from 1 to 10".
  std::string range = "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
  if (!value->is_number_integer()) return fail(type_error(key, range));
  // An unsigned value above the int64 maximum would not fit the get<std::int64_t> below, so it is
  // refused first.
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return fail(type_error(key, range));
  std::int64_t number = value->get<std::int64_t>();
  if (number < min || number > max) return fail(type_error(key, range));
  return number;
}

Result<bool> bool_arg(const json& args, const char* key) {
  const json* value = find(args, key);
  if (!value) return fail(fill(kMissingArgument, key));
  if (!value->is_boolean()) return fail(type_error(key, "true or false"));
  return value->get<bool>();
}

const json* given_arg(const json& args, const char* key) { return find(args, key); }

Result<std::string> label_arg(const json& args, const std::string& calling_window) {
  // A missing or null label means the calling window, while a label that is not a text fails.
  return KW_TRY(opt_text_arg(args, "label")).value_or(calling_window);
}

Result<ResourceId> rid_arg(const json& args, const char* key) {
  // The accepted range starts at 1, so 0 and negative numbers fail with the range error.
  return static_cast<ResourceId>(KW_TRY(int_arg(args, key, 1, std::numeric_limits<ResourceId>::max())));
}

}  // namespace kw::shell
