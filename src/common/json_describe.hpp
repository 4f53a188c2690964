// How a JSON value is named in a decoding error ("integer `-1`", "string \"5\"").
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kw {

// Names the JSON type and, for scalars, shows the value itself. Sequences and maps give only their
// kind, so an error text stays short whatever the size of the value.
inline std::string describe_json(const nlohmann::json& value) {
  using value_t = nlohmann::json::value_t;
  switch (value.type()) {
    case value_t::null:
      return "null";
    case value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case value_t::string:
      // dump() quotes and escapes the string, so the text 5 comes out as string "5".
      return "string " + value.dump();
    case value_t::number_integer:
    case value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case value_t::array:
      return "sequence";
    case value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace kw
