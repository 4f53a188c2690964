/*
 * Locates the proxy project, rebuilds a development copy whose sources are newer, and yields the
 * path of dist/index.js. prepare_proxy drives the steps in order. find_proxy_dir prefers an
 * installed copy that already has its built program over the development copy. rebuild_wanted
 * compares the built program's write time with each .ts file directly in src. run_proxy_build then
 * runs npm, and its error output goes to the ProxyLog's descriptor, the same one start_proxy later
 * gives the proxy's own output.
 */
#include "proxies/proxy_project.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "common/fill.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace kw::proxies {

namespace {

namespace fs = std::filesystem;

constexpr const char* kResourcesDirName = "resources";
constexpr const char* kSourcesDirName = "src";
constexpr const char* kSourceExtension = "ts";

bool is_source_name(const std::string& name) {
  auto dot = name.rfind('.');
  // dot != 0 rejects a name that is only an extension: "a.ts" matches, ".ts" does not, and "a.tsx"
  // fails because the comparison covers the whole rest of the name.
  return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, kSourceExtension) == 0;
}

// The file clock's value for the Unix epoch, used as an earliest possible build time.
fs::file_time_type unix_epoch() { return std::chrono::file_clock::from_sys(std::chrono::sys_seconds{}); }

}  // namespace

ProxyLayout program_layout(const std::optional<fs::path>& resource_dir) {
  ProxyLayout layout;
  layout.resource_dir = resource_dir;
  layout.exe_dir = platform::program_dir();
  layout.app_source_dir = platform::app_source_dir();
  return layout;
}

fs::path proxy_program(const fs::path& dir) { return dir / "dist" / "index.js"; }

Result<ProxyDir> find_proxy_dir(const ProxyLayout& layout) {
  std::vector<fs::path> looked;
  // The installed bases are tried in order, resource directory first. A base whose project lacks
  // dist/index.js is remembered for the error texts below.
  for (const auto& base : {layout.resource_dir, layout.exe_dir}) {
    if (!base) continue;
    auto dir = *base / kResourcesDirName / kProxyDirName;
    if (platform::entry_exists(proxy_program(dir))) return ProxyDir{dir, false};
    looked.push_back(std::move(dir));
  }
  if (!layout.app_source_dir) {
    // An installed project directory that exists but has no build is named precisely; otherwise
    // the error lists every place looked in.
    for (const auto& dir : looked)
      if (platform::entry_exists(dir)) return fail(fill(kNotFoundText, {proxy_program(dir).native()}));
    return fail(fill(kCannotFindDirText, {platform::missing_resource_text(kProxyDirName, looked)}));
  }
  std::error_code ec;
  // canonical fails when the directory is missing, so a missing development project reports the OS
  // error text.
  auto dir = fs::canonical(*layout.app_source_dir / ".." / ".." / kProxyDirName, ec);
  if (ec) return fail(fill(kCannotFindDirText, {platform::os_error_text(ec.value())}));
  return ProxyDir{dir, true};
}

bool proxy_sources_newer(fs::file_time_type built, fs::directory_iterator listing) {
  std::error_code ec;
  for (; listing != fs::directory_iterator(); listing.increment(ec)) {
    // An error while advancing stops the scan, and the result counts as not newer.
    if (ec) return false;
    const auto& entry = *listing;
    if (!is_source_name(entry.path().filename().native())) continue;
    auto written = entry.last_write_time(ec);
    if (ec) continue;  // an entry that cannot be read is skipped
    if (written > built) return true;
  }
  return false;
}

bool rebuild_wanted(const fs::path& dir) {
  const auto program = proxy_program(dir);
  if (!platform::entry_exists(program)) return true;
  std::error_code ec;
  auto built = fs::last_write_time(program, ec);
  // An unreadable build time falls back to the epoch, so any readable source time after it asks
  // for a rebuild.
  if (ec) built = unix_epoch();
  fs::directory_iterator listing(dir / kSourcesDirName, ec);
  // An src that cannot be listed asks for a rebuild; prepare_proxy still builds only when src
  // exists.
  if (ec) return true;
  return proxy_sources_newer(built, std::move(listing));
}

Status run_proxy_build(const fs::path& dir, std::optional<int> log) {
  platform::SpawnOptions options;
  options.program = kNpmProgram;
  options.args = {"run", "build"};
  options.cwd = dir;
  options.in = platform::StreamSpec::inherit();
  options.out = platform::StreamSpec::null();
  // Error output goes straight to the log: kept for the user, and no pipe can fill up and stall the build.
  options.err = log ? platform::StreamSpec::file(*log) : platform::StreamSpec::null();
  auto build = platform::spawn(options);
  if (!build) return fail(fill(kNpmFailedText, {build.error()}));
  // The build must finish before the existence of dist/index.js is checked.
  auto code = build->wait();
  if (!code) return fail(fill(kNpmFailedText, {code.error()}));
  if (*code != 0) return fail(fill(kBuildFailedText, {std::to_string(*code)}));
  return {};
}

Result<fs::path> prepare_proxy(const ProxyLayout& layout, ProxyLog& log) {
  auto found = KW_TRY(find_proxy_dir(layout));
  // Only a development copy is ever rebuilt. Calling log.fd() here opens the log before the proxy
  // starts, so the build's errors and the proxy's output share one file.
  if (found.development && rebuild_wanted(found.dir) && platform::entry_exists(found.dir / kSourcesDirName))
    KW_TRY(run_proxy_build(found.dir, log.fd()));
  auto program = proxy_program(found.dir);
  // Checked even after a successful build, since an exit code of 0 does not prove the program was
  // written.
  if (!platform::entry_exists(program)) return fail(fill(kNotFoundText, {program.native()}));
  return program;
}

}  // namespace kw::proxies
