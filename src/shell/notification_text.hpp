// The texts of a desktop notification as the notification service receives
// them. The freedesktop service reads the summary as plain text and, when it
// announces the capability "body-markup", the body as a small XML-like markup
// (<b>, <a href>, <img src>...). Our bodies are plain text, partly from the
// phone (device names), so for such services the body is escaped; services
// without that capability show the body as it is, and then it is sent as it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kw::shell {

inline constexpr std::string_view kBodyMarkupCapability = "body-markup";

bool reads_body_markup(const std::vector<std::string>& capabilities);

// The body to hand the service: `body` with & < > " ' escaped when the service reads markup.
std::string body_for_service(std::string_view body, bool service_reads_markup);

}  // namespace kw::shell
