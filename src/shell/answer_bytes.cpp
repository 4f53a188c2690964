/*
 * Walks a JSON value depth-first, through objects and arrays, to find binary values or to rewrite
 * each one as an array of byte numbers.
 */
#include "shell/answer_bytes.hpp"

#include <algorithm>

namespace kw::shell {

bool holds_bytes(const json& value) {
  if (value.is_binary()) return true;
  if (!value.is_structured()) return false;
  return std::any_of(value.begin(), value.end(), [](const json& member) { return holds_bytes(member); });
}

json bytes_as_numbers(json value) {
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    // For example, the bytes 0x01 and 0xFF become the array [1, 255].
    return json(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  if (value.is_structured())
    for (auto& member : value) member = bytes_as_numbers(std::move(member));
  return value;
}

}  // namespace kw::shell
