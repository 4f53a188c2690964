#include "shell/plugins/default_handler.hpp"

#include <gio/gio.h>

namespace kw::shell {

namespace {

Status open_with_default_handler(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string text = error ? error->message : "cannot open";
  if (error) g_error_free(error);
  return fail(text);
}

// The URL with its scheme in lower case. Schemes are case-insensitive
// ("HTTPS://x" is an https URL); the scope's patterns are written in lower case.
std::string with_lower_scheme(std::string url) {
  auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0 || !g_ascii_isalpha(url[0])) return url;
  auto scheme_char = [](char c) { return g_ascii_isalnum(c) || c == '+' || c == '-' || c == '.'; };
  for (std::size_t at = 0; at < colon; ++at)
    if (!scheme_char(url[at])) return url;  // no scheme: a path
  for (std::size_t at = 0; at < colon; ++at) url[at] = g_ascii_tolower(url[at]);
  return url;
}

}  // namespace

Status open_in_scope(const config::ApplicationContext& context, const std::string& target) {
  std::string url = with_lower_scheme(target);
  if (!config::url_in_opener_scope(context.permissions, url)) return fail("Not allowed to open \"" + target + "\"");
  return open_with_default_handler(url);
}

}  // namespace kw::shell
