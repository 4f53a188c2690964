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

struct ServerPaths {
  std::filesystem::path uv_path;
  std::filesystem::path server_dir;
  std::filesystem::path venv_dir;
};

// What the search looks at: the candidate base directories in order (the
// shell's resource directory, then the executable's directory) and the
// application source directory fixed at build time.
struct PathSearch {
  std::vector<std::filesystem::path> bases;
  std::filesystem::path source_dir;
};

// The search of the running program, given the shell's resource directory if any.
PathSearch default_path_search(const std::optional<std::filesystem::path>& resource_dir);

// The environment entry that has Python keep its byte-code caches in the
// server's environment (<venv>/pycache) rather than beside the sources: the
// project folder of an installed program stays as the package left it, so
// removing the package leaves nothing behind.
std::pair<std::string, std::string> python_cache_env(const std::filesystem::path& venv_dir);

Result<ServerPaths> resolve_server_paths(const PathSearch& search);

// The bash shipped with the program: the first existing
// <base>/resources/git-bash/bin/bash.
std::optional<std::filesystem::path> find_shipped_bash(const std::vector<std::filesystem::path>& bases);

}  // namespace kw::server
