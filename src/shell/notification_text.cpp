/*
 * Decides from the capabilities a notification service announces whether it reads the body as
 * markup, and if it does, escapes the five characters that are special in that markup.
 */
#include "shell/notification_text.hpp"

#include <algorithm>

namespace kw::shell {

bool reads_body_markup(const std::vector<std::string>& capabilities) {
  return std::find(capabilities.begin(), capabilities.end(), kBodyMarkupCapability) != capabilities.end();
}

// Example: "a<b & c" becomes "a&lt;b &amp; c"; the reserve is only a lower bound.
std::string body_for_service(std::string_view body, bool service_reads_markup) {
  if (!service_reads_markup) return std::string(body);
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace kw::shell
