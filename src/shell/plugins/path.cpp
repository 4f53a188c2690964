// Paths for the pages:
//   "plugin:path|join"      {paths: [..]}   "plugin:path|resolve"  {paths: [..]} (from the working directory)
//   "plugin:path|normalize" {path}          "plugin:path|dirname"  {path}
//   "plugin:path|basename"  {path, ext?}    "plugin:path|extname"  {path}    "plugin:path|is_absolute" {path}
//   "plugin:path|resolve_directory" {directory, path?}: a well-known directory, with `path` joined to it;
//     directory: "home", "config", "data", "cache", "desktop", "document", "download", "music", "picture",
//     "public", "template", "video" (XDG base and user directories), "temp", "resource" (the installed
//     resources), "app_data" (the program's own ~/.kestrelway-ai).
#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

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
constexpr const char* kOutsideDirectory = "path `{}` leads outside the directory";

Result<std::string> known(const char* name, const gchar* dir) {
  if (!dir || !*dir) return fail(fill(kDirectoryNotSet, name));
  return std::string(dir);
}

// An XDG base directory: $<variable> when it holds an absolute path, else the
// default below home. The base-directory rules ignore a relative value (it
// would name a different folder in every working directory), as they do an
// empty one; GLib's own getters take it as it is.
Result<std::string> xdg_home(const char* variable, const char* below_home) {
  if (const char* set = std::getenv(variable); set && paths::is_absolute(set)) return std::string(set);
  return (KW_TRY(platform::profile_dir()) / below_home).string();
}

// A user folder from <config>/user-dirs.dirs, the file xdg-user-dirs keeps:
// lines `XDG_DESKTOP_DIR="$HOME/Desktop"`, each value "$HOME" with an optional
// "/..." or an absolute path; the last line for a key counts. Read here rather
// than through GLib so that a relative $XDG_CONFIG_HOME is ignored for it too.
std::optional<std::string> user_dir(const std::string& config, const std::string& home, std::string_view key) {
  std::ifstream in(config + "/user-dirs.dirs");
  std::optional<std::string> found;
  auto skip_blanks = [](std::string_view& text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  };
  for (std::string line; std::getline(in, line);) {
    std::string_view rest = line;
    skip_blanks(rest);
    if (!rest.starts_with(key)) continue;
    rest.remove_prefix(key.size());
    skip_blanks(rest);
    if (!rest.starts_with('=')) continue;
    rest.remove_prefix(1);
    skip_blanks(rest);
    if (!rest.starts_with('"')) continue;
    rest.remove_prefix(1);
    auto close = rest.rfind('"');
    if (close == std::string_view::npos) continue;
    std::string_view value = rest.substr(0, close);
    std::string path;
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      path = home + std::string(value.substr(5));
    } else if (paths::is_absolute(value)) {
      path = value;
    } else {
      continue;  // neither under home nor absolute: not a folder of this user
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    found = std::move(path);
  }
  return found;
}

Result<std::string> special(const std::string& name, std::string_view key) {
  std::string home = KW_TRY(platform::profile_dir()).string();
  if (auto dir = user_dir(KW_TRY(xdg_home("XDG_CONFIG_HOME", ".config")), home, key)) return *dir;
  if (name == "desktop") return home + "/Desktop";  // the one folder with a default
  return fail(fill(kDirectoryNotSet, name));
}

Result<std::string> directory(const std::string& name, Shell& shell) {
  static const std::map<std::string, std::string_view, std::less<>> user_dirs = {
      {"desktop", "XDG_DESKTOP_DIR"},    {"document", "XDG_DOCUMENTS_DIR"}, {"download", "XDG_DOWNLOAD_DIR"},
      {"music", "XDG_MUSIC_DIR"},        {"picture", "XDG_PICTURES_DIR"},   {"public", "XDG_PUBLICSHARE_DIR"},
      {"template", "XDG_TEMPLATES_DIR"}, {"video", "XDG_VIDEOS_DIR"},
  };
  if (auto it = user_dirs.find(name); it != user_dirs.end()) return special(it->first, it->second);
  if (name == "home") return KW_TRY(platform::profile_dir()).string();
  if (name == "config") return xdg_home("XDG_CONFIG_HOME", ".config");
  if (name == "data") return xdg_home("XDG_DATA_HOME", ".local/share");
  if (name == "cache") return xdg_home("XDG_CACHE_HOME", ".cache");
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
    // "a/../b" stays inside; "../x" or "a/../../x" would answer a path beside or above the folder.
    std::string inside = paths::normalize(*path);
    if (inside == ".." || inside.starts_with("../")) return fail(fill(kOutsideDirectory, *path));
    return json(paths::join({base, inside}));
  });
}

}  // namespace kw::shell
