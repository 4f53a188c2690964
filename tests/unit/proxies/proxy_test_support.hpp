// Helpers shared by the proxy tests: the fixture files, tool directories put
// on PATH, an installed proxy layout holding the fake proxy, and a test base
// that gives every test its own HOME and kills every proxy it started.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "proxies/proxy_log.hpp"
#include "proxies/proxy_process.hpp"
#include "proxies/proxy_project.hpp"
#include "proxies/proxy_registry.hpp"
#include "support/temp_home.hpp"

namespace kw::test {

namespace fs = std::filesystem;

inline fs::path proxy_fixture(const std::string& name) {
  return fs::path(KW_REPO_DIR) / "tests" / "unit" / "proxies" / "fixtures" / name;
}

// Copies a fixture into `dir` as an executable named `as`.
inline void install_tool(const fs::path& dir, const std::string& fixture, const std::string& as) {
  fs::create_directories(dir);
  fs::copy_file(proxy_fixture(fixture), dir / as, fs::copy_options::overwrite_existing);
  fs::permissions(dir / as, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
}

// <base>/resources/kestrelway-ai-cli-proxy/dist/index.js = the fake proxy; the
// development layout points at a directory that does not exist.
inline proxies::ProxyLayout installed_fake_proxy(const fs::path& base) {
  auto dist = base / "resources" / proxies::kProxyDirName / "dist";
  fs::create_directories(dist);
  fs::copy_file(proxy_fixture("fake_proxy.mjs"), dist / "index.js", fs::copy_options::overwrite_existing);
  return {base, std::nullopt, base / "no-app" / "src" / "app"};
}

inline std::string proxy_log_text(const std::string& provider) { return read_bytes(proxies::proxy_log_path(provider)); }

class ProxyTest : public ::testing::Test {
 protected:
  void TearDown() override { proxies::stop_all_proxies(registry); }

  pid_t pid_of(const std::string& provider) {
    auto map = registry.proxies.lock();
    auto it = (*map)->find(provider);
    return it == (*map)->end() ? -1 : it->second.child.pid();
  }

  bool has_entry(const std::string& provider) { return pid_of(provider) > 0; }

  TempHome home;
  ProxyRegistry registry;
};

}  // namespace kw::test
