// The repository's stand-in proxy project, built with the real npm and run
// with the real node: the first start builds it, newer sources rebuild it, and
// its health follows the provider CLI's credential file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "proxies/proxy_health.hpp"
#include "proxy_test_support.hpp"
#include "support/local_ports.hpp"
#include "support/process_watch.hpp"
#include "support/scoped_env.hpp"

namespace kw::test {
namespace {

using namespace std::chrono_literals;

class StandInProxy : public ProxyTest {
 protected:
  // A copy of the stand-in under HOME, so parallel tests never share a build.
  void SetUp() override {
    const fs::path source = fs::path(KW_REPO_DIR) / proxies::kProxyDirName;
    ASSERT_TRUE(fs::is_directory(source / "node_modules" / "typescript")) << "run scripts/setup first";
    fs::create_directories(*layout.app_source_dir);
    fs::create_directories(project);
    for (const char* item : {"src", "package.json", "tsconfig.json"})
      fs::copy(source / item, project / item, fs::copy_options::recursive);
    fs::create_directory_symlink(source / "node_modules", project / "node_modules");
  }

  std::string status_of() { return proxies::proxy_status(registry, "claude").value()["status"].get<std::string>(); }
  bool reaches(const std::string& status) {
    return eventually([&] { return status_of() == status; },
                      60s);  // generous: under a parallel sanitizer run node starts slowly
  }

  fs::path project = home.path() / "repo" / proxies::kProxyDirName;
  proxies::ProxyLayout layout{std::nullopt, std::nullopt, home.path() / "repo" / "src" / "app"};
  fs::path program = project / "dist" / "index.js";
  std::uint16_t port = free_port();
  ScopedEnv path{"PATH", "/usr/local/bin:/usr/bin:/bin"};
  ScopedEnv app_data{"APPDATA", std::nullopt};
};

TEST_F(StandInProxy, FirstStartBuildsAndHealthFollowsTheSignIn) {
  ASSERT_FALSE(fs::exists(program));
  auto started = proxies::start_proxy(registry, "claude", port, layout);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(fs::is_regular_file(program));
  EXPECT_FALSE(proxies::rebuild_wanted(project));

  EXPECT_TRUE(reaches("degraded"));  // listening, but the CLI holds no sign-in
  write_bytes(home.path() / ".claude" / ".credentials.json", R"({"token": "x"})");
  EXPECT_TRUE(reaches("running"));
  EXPECT_NE(proxy_log_text("claude").find("listening on http://127.0.0.1:" + std::to_string(port)), std::string::npos);
  ASSERT_TRUE(proxies::stop_proxy(registry, "claude"));

  // A newer source file: the next start builds again before it runs.
  const auto first_build = fs::last_write_time(program);
  fs::last_write_time(project / "src" / "options.ts", first_build + 1min);
  ASSERT_TRUE(proxies::rebuild_wanted(project));
  started = proxies::start_proxy(registry, "claude", port, layout);
  ASSERT_TRUE(started) << started.error();
  EXPECT_GT(fs::last_write_time(program), first_build);
  EXPECT_TRUE(reaches("running"));
}

}  // namespace
}  // namespace kw::test
