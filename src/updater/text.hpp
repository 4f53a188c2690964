// Filling error texts that have more than one "{}".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kw::updater {

// Fills the "{}" placeholders of `templ` in order; inserted values are never rescanned.
inline std::string fill_each(std::string_view templ, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  for (std::size_t i = 0; i < templ.size(); ++i) {
    if (value != values.end() && templ.compare(i, 2, "{}") == 0) {
      out += *value++;
      ++i;
    } else {
      out += templ[i];
    }
  }
  return out;
}

}  // namespace kw::updater
