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

}  // namespace

Status open_in_scope(const config::ApplicationContext& context, const std::string& target) {
  if (!config::url_in_opener_scope(context.permissions, target)) return fail("Not allowed to open \"" + target + "\"");
  return open_with_default_handler(target);
}

}  // namespace kw::shell
