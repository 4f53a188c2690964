// Where the local AI server lives: the uv executable, the server project and
// its Python environment, in the installed or the development layout.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace kw::server {

inline constexpr const char* kUvNotFoundText = "Could not find 'uv'. Install it or add it to PATH.";
inline constexpr const char* kServerDirMissingText = "Cannot find kestrelway-ai-server directory: {}";
// Why uv could not be started when it is nowhere to be found (the installed
// layout names <base>/resources/uv even when the package ships none).
inline constexpr const char* kUvMissingCause =
    "uv was not found on PATH; install it, or put it in ~/.local/bin or ~/.cargo/bin, where it is also looked for";

struct ServerPaths {
  std::filesystem::path uv_path;
  std::filesystem::path server_dir;
  std::filesystem::path venv_dir;
};

// What the search looks at: the candidate base directories in order (the
// shell's resource directory, then the executable's directory) and, in a
// development build only, the application source directory fixed at build time.
struct PathSearch {
  std::vector<std::filesystem::path> bases;
  std::optional<std::filesystem::path> source_dir;
};

// The search of the running program, given the shell's resource directory if any.
PathSearch default_path_search(const std::optional<std::filesystem::path>& resource_dir);

// The environment entry that has Python keep its byte-code caches in the
// server's environment (<venv>/pycache) rather than beside the sources: the
// project folder of an installed program stays as the package left it, so
// removing the package leaves nothing behind.
std::pair<std::string, std::string> python_cache_env(const std::filesystem::path& venv_dir);

Result<ServerPaths> resolve_server_paths(const PathSearch& search);

// Fails with the uv-missing cause when nothing is at `uv`; checked before uv
// is started, so the user reads why rather than the system's "no such file".
Status check_uv_present(const std::filesystem::path& uv);

// The bash shipped with the program: the first existing
// <base>/resources/git-bash/bin/bash.
std::optional<std::filesystem::path> find_shipped_bash(const std::vector<std::filesystem::path>& bases);

}  // namespace kw::server
