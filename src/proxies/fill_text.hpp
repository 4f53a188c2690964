// Filling the "{}" placeholders of an error template, in order.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kw::proxies {

// Each value goes into the next "{}"; a value that itself holds "{}" is left
// as it is. Built by appending (std::string::replace trips GCC 12's -Wrestrict).
inline std::string fill_in(std::string_view templ, std::initializer_list<std::string_view> values) {
  std::string out;
  for (std::string_view value : values) {
    auto at = templ.find("{}");
    if (at == std::string_view::npos) break;
    out.append(templ.substr(0, at)).append(value);
    templ.remove_prefix(at + 2);
  }
  return out.append(templ);
}

}  // namespace kw::proxies
