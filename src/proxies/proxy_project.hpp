// Finding the proxy project (installed or development layout), rebuilding it
// from newer sources, and yielding the built program that node runs.
#pragma once

#include <filesystem>
#include <optional>

#include "common/result.hpp"
#include "proxies/proxy_log.hpp"

namespace kw {}

namespace kw::proxies {

inline constexpr const char* kCannotFindDirText = "Cannot find kestrelway-ai-cli-proxy directory: {}";
inline constexpr const char* kNpmFailedText = "Failed to run npm build for kestrelway-ai-cli-proxy: {}";
inline constexpr const char* kBuildFailedText = "kestrelway-ai-cli-proxy build failed (exit {})";
inline constexpr const char* kNotFoundText = "kestrelway-ai-cli-proxy not found at {}";

inline constexpr const char* kProxyDirName = "kestrelway-ai-cli-proxy";
inline constexpr const char* kNpmProgram = "npm";

// Where the project may lie: <base>/resources/kestrelway-ai-cli-proxy for each
// installed base (resource directory first, then the executable's directory),
// else, in a development build only, <app source>/../../kestrelway-ai-cli-proxy.
struct ProxyLayout {
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> exe_dir;
  std::optional<std::filesystem::path> app_source_dir;
};

// The running program's layout: the shell's resource directory if any, the
// program's own folder and the source directory fixed at build time (a
// development build's only).
ProxyLayout program_layout(const std::optional<std::filesystem::path>& resource_dir);

struct ProxyDir {
  std::filesystem::path dir;
  bool development = false;
};

// The installed project whose built program exists, else the development
// one. Without a development layout: the installed project that lacks its
// built program names that program; no project at all names where it was looked for.
Result<ProxyDir> find_proxy_dir(const ProxyLayout& layout);

std::filesystem::path proxy_program(const std::filesystem::path& dir);

// True when an entry of the listing named *.ts (a name whose last dot is not
// its first character) was written after `built`. Subdirectories are not entered.
bool proxy_sources_newer(std::filesystem::file_time_type built, std::filesystem::directory_iterator listing);

// No built program, an unlistable src, or a newer source file.
bool rebuild_wanted(const std::filesystem::path& dir);

// `npm run build` in dir; its error output goes to `log` (discarded without one).
Status run_proxy_build(const std::filesystem::path& dir, std::optional<int> log);

// The built program to run: finds the project, rebuilds a development copy
// when wanted, and checks that dist/index.js exists.
Result<std::filesystem::path> prepare_proxy(const ProxyLayout& layout, ProxyLog& log);

}  // namespace kw::proxies
