/*
 * Finds the uv executable, the server project and its Python environment. resolve_server_paths
 * first tries each base directory in order for the installed layout,
 * <base>/resources/kestrelway-ai-server. There, uv is taken from beside it, or else from PATH or
 * the user's usual install folders, and the environment sits under the profile's data directory.
 * Only when no base has the project and a source directory is known does it fall back to the
 * development layout two levels above the source directory, with the environment inside the
 * project.
 */
#include "server/server_paths.hpp"

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/profile.hpp"

namespace kw::server {

namespace {

namespace fs = std::filesystem;

constexpr const char* kResources = "resources";
constexpr const char* kServerDirName = "kestrelway-ai-server";
constexpr const char* kUvName = "uv";
constexpr const char* kDataDirName = ".kestrelway-ai";
constexpr const char* kInstalledVenvName = "server-venv";
constexpr const char* kDevVenvName = ".venv";
constexpr const char* kPythonCacheVariable = "PYTHONPYCACHEPREFIX";
constexpr const char* kPythonCacheDirName = "pycache";

// PATH is searched first, then ~/.local/bin/uv, then ~/.cargo/bin/uv, and with no profile
// directory uv counts as not found.
Result<fs::path> find_development_uv() {
  if (auto found = platform::find_on_path(kUvName)) return *found;
  auto profile = platform::profile_dir();
  if (!profile) return fail(kUvNotFoundText);
  for (const fs::path& candidate : {*profile / ".local" / "bin" / kUvName, *profile / ".cargo" / "bin" / kUvName}) {
    if (platform::entry_exists(candidate)) return candidate;
  }
  return fail(kUvNotFoundText);
}

}  // namespace

PathSearch default_path_search(const std::optional<fs::path>& resource_dir) {
  PathSearch search;
  if (resource_dir) search.bases.push_back(*resource_dir);
  // When a resource directory is given, it is searched before the program's own directory.
  if (auto program = platform::program_dir()) search.bases.push_back(*program);
  search.source_dir = platform::app_source_dir();
  return search;
}

std::pair<std::string, std::string> python_cache_env(const fs::path& venv_dir) {
  return {kPythonCacheVariable, (venv_dir / kPythonCacheDirName).string()};
}

Result<ServerPaths> resolve_server_paths(const PathSearch& search) {
  for (const fs::path& base : search.bases) {
    // An entry whose metadata cannot be read (a link loop, no permission) does not count.
    if (!platform::entry_exists(base / kResources / kServerDirName)) continue;
    ServerPaths paths;
    paths.uv_path = base / kResources / kUvName;
    // Linux packages may not ship uv: then the one the user installed, when there is one.
    if (!platform::entry_exists(paths.uv_path)) {
      // If uv is found nowhere, uv_path keeps the resources path, and check_uv_present later
      // reports it as missing.
      if (auto installed = find_development_uv()) paths.uv_path = *installed;
    }
    paths.server_dir = base / kResources / kServerDirName;
    auto profile = platform::profile_dir();
    // In the installed layout, a missing profile directory fails the whole resolution even though
    // the server directory was found.
    if (!profile) return fail(profile.error());
    paths.venv_dir = *profile / kDataDirName / kInstalledVenvName;
    return paths;
  }

  // Without a source directory, the error lists every place that was looked at, one per base.
  if (!search.source_dir) {
    std::vector<fs::path> looked;
    for (const fs::path& base : search.bases) looked.push_back(base / kResources / kServerDirName);
    return fail(fill(kServerDirMissingText, platform::missing_resource_text(kServerDirName, looked)));
  }
  ServerPaths paths;
  // In the development layout uv must be found, otherwise the result is kUvNotFoundText.
  paths.uv_path = KW_TRY(find_development_uv());
  std::error_code ec;
  // canonical fails when the directory does not exist, so this call both resolves ".." and checks
  // that the project is there. For example, source dir /x/app/src gives /x/kestrelway-ai-server.
  paths.server_dir = fs::canonical(*search.source_dir / ".." / ".." / kServerDirName, ec);
  if (ec) return fail(fill(kServerDirMissingText, platform::os_error_text(ec.value())));
  paths.venv_dir = paths.server_dir / kDevVenvName;
  return paths;
}

Status check_uv_present(const fs::path& uv) {
  if (!platform::entry_exists(uv)) return fail(kUvMissingCause);
  return {};
}

std::optional<fs::path> find_shipped_bash(const std::vector<fs::path>& bases) {
  for (const fs::path& base : bases) {
    // Bases are tried in the order given, and the first hit wins.
    auto bash = base / kResources / "git-bash" / "bin" / "bash";
    if (platform::entry_exists(bash)) return bash;
  }
  return std::nullopt;
}

}  // namespace kw::server
