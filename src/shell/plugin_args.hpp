// Reading the JSON arguments of plugin commands, with clear errors for a
// missing key or a value of the wrong type.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "shell/resources.hpp"

namespace kw::shell {

using json = nlohmann::json;

inline constexpr const char* kMissingArgument = "missing argument `{}`";
inline constexpr const char* kArgumentType = "argument `{}` must be {}";

// A text, or "" when absent or not a text (for commands that have always read it leniently).
std::string text_or_empty(const json& args, const char* key);
// A required text.
Result<std::string> text_arg(const json& args, const char* key);
// An optional text: none when absent or null.
Result<std::optional<std::string>> opt_text_arg(const json& args, const char* key);
// A required array of texts.
Result<std::vector<std::string>> text_list_arg(const json& args, const char* key);
// A required array of byte values (0–255), as pages send binary data.
Result<std::vector<std::uint8_t>> bytes_arg(const json& args, const char* key);
// A required whole number in [min, max].
Result<std::int64_t> int_arg(const json& args, const char* key, std::int64_t min, std::int64_t max);
// A required true or false.
Result<bool> bool_arg(const json& args, const char* key);
// The value given for `key`, or null when it is absent or null.
const json* given_arg(const json& args, const char* key);
// The window a query is about: the optional {label}, else the calling window.
Result<std::string> label_arg(const json& args, const std::string& calling_window);
// A required resource id.
Result<ResourceId> rid_arg(const json& args, const char* key = "rid");

}  // namespace kw::shell
