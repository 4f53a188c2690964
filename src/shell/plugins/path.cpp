// Paths for the pages:
//   "plugin:path|join"      {paths: [..]}   "plugin:path|resolve"  {paths: [..]} (from the working directory)
//   "plugin:path|normalize" {path}          "plugin:path|dirname"  {path}
//   "plugin:path|basename"  {path, ext?}    "plugin:path|extname"  {path}    "plugin:path|is_absolute" {path}
//   "plugin:path|resolve_directory" {directory, path?}: a well-known directory, with `path` joined to it;
//     directory: "home", "config", "data", "cache", "desktop", "document", "download", "music", "picture",
//     "public", "template", "video" (XDG base and user directories), "temp", "resource" (the installed
//     resources), "app_data" (the program's own ~/.kestrelway-ai).
#include <glib.h>

#include <filesystem>
#include <functional>
#include <map>

#include "platform/profile.hpp"
#include "shell/path_ops.hpp"
#include "shell/plugin_args.hpp"
#include "shell/plugins/groups.hpp"

namespace kw::shell {

namespace {

using commands::CommandResult;

constexpr const char* kUnknownDirectory =
    "unknown directory `{}`: expected home, config, data, cache, desktop, document, download, music, picture, "
    "public, template, video, temp, resource or app_data";
constexpr const char* kDirectoryNotSet = "the {} directory is not set for this user";
constexpr const char* kNotRelative = "path `{}` must be relative to the directory";

Result<std::string> known(const char* name, const gchar* dir) {
  if (!dir || !*dir) return fail(fill(kDirectoryNotSet, name));
  return std::string(dir);
}

Result<std::string> special(const char* name, GUserDirectory which) {
  return known(name, g_get_user_special_dir(which));
}

Result<std::string> directory(const std::string& name, Shell& shell) {
  static const std::map<std::string, GUserDirectory, std::less<>> user_dirs = {
      {"desktop", G_USER_DIRECTORY_DESKTOP},   {"document", G_USER_DIRECTORY_DOCUMENTS},
      {"download", G_USER_DIRECTORY_DOWNLOAD}, {"music", G_USER_DIRECTORY_MUSIC},
      {"picture", G_USER_DIRECTORY_PICTURES},  {"public", G_USER_DIRECTORY_PUBLIC_SHARE},
      {"template", G_USER_DIRECTORY_TEMPLATES}, {"video", G_USER_DIRECTORY_VIDEOS},
  };
  if (auto it = user_dirs.find(name); it != user_dirs.end()) return special(it->first.c_str(), it->second);
  if (name == "home") return KW_TRY(platform::profile_dir()).string();
  if (name == "config") return known("config", g_get_user_config_dir());
  if (name == "data") return known("data", g_get_user_data_dir());
  if (name == "cache") return known("cache", g_get_user_cache_dir());
  if (name == "temp") return known("temp", g_get_tmp_dir());
  if (name == "resource") return KW_TRY(shell.resource_dir()).string();
  if (name == "app_data") return KW_TRY(platform::data_dir()).string();
  return fail(fill(kUnknownDirectory, name));
}

// A command of one {path} argument answering a text.
void add_path_query(PluginRoute& route, const char* name, std::function<json(const std::string&)> query) {
  route.add_sync(name, [query = std::move(query)](PluginCall& call) -> CommandResult {
    return query(KW_TRY(text_arg(call.args(), "path")));
  });
}

}  // namespace

void register_path_plugin(PluginRoute& route) {
  route.add_sync("plugin:path|join", [](PluginCall& call) -> CommandResult {
    return json(paths::join(KW_TRY(text_list_arg(call.args(), "paths"))));
  });
  route.add_sync("plugin:path|resolve", [](PluginCall& call) -> CommandResult {
    auto parts = KW_TRY(text_list_arg(call.args(), "paths"));
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return fail(ec.message());
    return json(paths::resolve(parts, cwd.string()));
  });
  add_path_query(route, "plugin:path|normalize", [](const std::string& path) { return paths::normalize(path); });
  add_path_query(route, "plugin:path|dirname", [](const std::string& path) { return paths::dirname(path); });
  add_path_query(route, "plugin:path|extname", [](const std::string& path) { return paths::extname(path); });
  add_path_query(route, "plugin:path|is_absolute", [](const std::string& path) { return paths::is_absolute(path); });
  route.add_sync("plugin:path|basename", [](PluginCall& call) -> CommandResult {
    auto path = KW_TRY(text_arg(call.args(), "path"));
    auto ext = KW_TRY(opt_text_arg(call.args(), "ext"));
    return json(paths::basename(path, ext.value_or("")));
  });
  route.add_sync("plugin:path|resolve_directory", [](PluginCall& call) -> CommandResult {
    auto base = KW_TRY(directory(KW_TRY(text_arg(call.args(), "directory")), call.shell()));
    auto path = KW_TRY(opt_text_arg(call.args(), "path"));
    if (!path || path->empty()) return json(base);
    if (paths::is_absolute(*path)) return fail(fill(kNotRelative, *path));
    return json(paths::join({base, *path}));
  });
}

}  // namespace kw::shell
