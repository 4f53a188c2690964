// The whole program (the browser shell) killed with SIGKILL, so that no
// clean-up of its own runs: the local AI server (the repository's stand-in
// through the stand-in uv) and three proxies, each with a child of its own,
// end with it and free their ports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/net.hpp"
#include "platform/process.hpp"
#include "support/browser_shell.hpp"
#include "support/local_ports.hpp"
#include "support/port_pair.hpp"
#include "support/process_watch.hpp"
#include "support/temp_home.hpp"

namespace kw::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kServerStartLimit = 60s;
constexpr auto kEndLimit = 2s;
const fs::path kRepo = KW_REPO_DIR;

// The server's and the proxies' processes among the program's descendants:
// uvicorn, the proxies (node running the installed index.js) and their sleeping children.
std::vector<pid_t> started_processes(pid_t program) {
  std::vector<pid_t> found;
  for (pid_t pid : platform::descendants(program)) {
    const std::string cmdline = read_bytes("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.find("uvicorn") != std::string::npos ||
        cmdline.find("kestrelway-ai-cli-proxy/dist/index.js") != std::string::npos ||
        cmdline == std::string("sleep\0"
                               "600\0",
                               10))
      found.push_back(pid);
  }
  return found;
}

TEST(KilledProgram, LeavesNoServerOrProxyRunningAndTheirPortsFree) {
  if (!BrowserShell::built()) GTEST_SKIP() << "this build has no browser shell";
  TempHome home;
  // The program beside an installed fake proxy; the server comes from the
  // development layout with the stand-in uv first on PATH.
  const fs::path dir = home.path() / "shell";
  const fs::path dist = dir / "resources" / "kestrelway-ai-cli-proxy" / "dist";
  fs::create_directories(dist);
  fs::copy_file(kRepo / "tests/unit/proxies/fixtures/fake_proxy.mjs", dist / "index.js");
  const fs::path program = dir / "kestrelway-ai-browser-shell";
  std::error_code ec;
  fs::create_hard_link(BrowserShell::built_program(), program, ec);
  if (ec) fs::copy_file(BrowserShell::built_program(), program);

  const std::uint16_t port = free_port_pair();  // the away-mode server takes the next one
  const char* path = std::getenv("PATH");
  auto started_shell =
      BrowserShell::start(home.path(),
                          {{"KESTRELWAY_AI_PORT", std::to_string(port)},
                           {"PATH", (kRepo / "dev" / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                           {"KW_FAKE_PROXY_GRANDCHILD", "1"},
                           {"KW_FAKE_PROXY_GATE", ""},
                           {"KW_FAKE_PROXY_SILENT", ""}},
                          program);
  ASSERT_TRUE(started_shell) << started_shell.error();
  BrowserShell& shell = **started_shell;
  std::vector<pid_t> started;
  struct Cleanup {
    std::vector<pid_t>& started;
    ~Cleanup() {
      for (pid_t pid : started) ::kill(pid, SIGKILL);
    }
  } cleanup{started};

  ASSERT_EQ(shell.invoke("start_server"), (json{{"ok", nullptr}}));
  ASSERT_TRUE(eventually([&] { return shell.invoke("check_server_health") == json{{"ok", true}}; }, kServerStartLimit));
  std::vector<std::uint16_t> ports{port};
  for (const char* provider : {"claude", "gemini", "codex"}) {
    const std::uint16_t proxy_port = free_port();
    ports.push_back(proxy_port);
    ASSERT_EQ(shell.invoke("start_proxy", {{"provider", provider}, {"port", proxy_port}}), (json{{"ok", nullptr}}))
        << provider;
    ASSERT_TRUE(eventually([&] { return platform::tcp_connects(proxy_port, 200ms); })) << provider;
  }
  // uvicorn, three proxies and the child of each.
  ASSERT_TRUE(eventually([&] {
    started = started_processes(shell.pid());
    return started.size() == 7;
  })) << started.size();

  ASSERT_EQ(::kill(shell.pid(), SIGKILL), 0);
  auto status = shell.child().wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 128 + SIGKILL);
  const bool all_ended = eventually(
      [&] {
        for (pid_t pid : started)
          if (process_alive(pid)) return false;
        for (std::uint16_t p : ports)
          if (platform::tcp_connects(p, 100ms)) return false;
        return true;
      },
      kEndLimit);
  EXPECT_TRUE(all_ended);
  for (pid_t pid : started) EXPECT_FALSE(process_alive(pid)) << "still running: " << pid;
  for (std::uint16_t p : ports) EXPECT_FALSE(platform::tcp_connects(p, 100ms)) << "still listening: " << p;
}

}  // namespace
}  // namespace kw::test
