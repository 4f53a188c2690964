// Filling the "{}" placeholders of a text template: error texts, warnings,
// file names.
//   fill("{} not allowed on window \"{}\"", {"plugin:a|b", "{}"})  →  plugin:a|b not allowed on window "{}"
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kw {

// Each "{}" of `templ`, left to right, takes the next value. A value goes in as
// it is: it is never searched for placeholders itself. Placeholders left when
// the values run out stay as they are; values left over are dropped.
inline std::string fill(std::string_view templ, std::initializer_list<std::string_view> values) {
  std::string out;
  std::size_t size = templ.size();
  for (std::string_view value : values) size += value.size();
  out.reserve(size);
  for (std::string_view value : values) {
    auto at = templ.find("{}");
    if (at == std::string_view::npos) break;
    // Built by appending: std::string::replace trips GCC 12's false -Wrestrict at -O3.
    out.append(templ.substr(0, at)).append(value);
    templ.remove_prefix(at + 2);
  }
  return out.append(templ);
}

// The first "{}" of `templ` takes `value`.
inline std::string fill(std::string_view templ, std::string_view value) { return fill(templ, {value}); }

}  // namespace kw
