// The whole program (the browser shell) with the local AI server (the
// repository's stand-in through the stand-in uv, which runs it as a child as
// the real uv does) and three proxies, each with a child of its own:
//  - one process carries the program's name while they run;
//  - uv killed with SIGKILL takes the server and its children with it;
//  - every process named like the program killed with SIGKILL, so that no
//    clean-up of its own runs, takes everything it started with it and frees
//    the ports.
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
constexpr auto kEndLimit = 3s;
const fs::path kRepo = KW_REPO_DIR;

std::string command_line(pid_t pid) { return read_bytes("/proc/" + std::to_string(pid) + "/cmdline"); }

// What the program started: uv and the server (their command lines name
// uvicorn), the proxies (node running the installed index.js) and the
// proxies' sleeping children; not the guards around them.
std::vector<pid_t> started_processes(pid_t program) {
  std::vector<pid_t> found;
  for (pid_t pid : platform::descendants(program)) {
    if (is_guard(pid)) continue;
    const std::string cmdline = command_line(pid);
    if (cmdline.find("uvicorn") != std::string::npos ||
        cmdline.find("kestrelway-ai-cli-proxy/dist/index.js") != std::string::npos ||
        cmdline == std::string("sleep\0"
                               "600\0",
                               10))
      found.push_back(pid);
  }
  return found;
}

pid_t parent_of(pid_t pid) {
  const std::string stat = read_bytes("/proc/" + std::to_string(pid) + "/stat");
  return std::stoi(stat.substr(stat.rfind(')') + 4));  // ") S <ppid>"
}

// The program and those of its descendants that carry its name.
std::vector<pid_t> named_like(pid_t program) {
  const std::string name = process_name(program);
  std::vector<pid_t> found{program};
  for (pid_t pid : platform::descendants(program))
    if (process_name(pid) == name) found.push_back(pid);
  return found;
}

bool all_ended(const std::vector<pid_t>& pids, const std::vector<std::uint16_t>& ports) {
  for (pid_t pid : pids)
    if (process_alive(pid)) return false;
  for (std::uint16_t p : ports)
    if (platform::tcp_connects(p, 100ms)) return false;
  return true;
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
  auto server_runs = [&] {
    return eventually([&] { return shell.invoke("check_server_health") == json{{"ok", true}}; }, kServerStartLimit);
  };

  ASSERT_EQ(shell.invoke("start_server"), (json{{"ok", nullptr}}));
  ASSERT_TRUE(server_runs());
  std::vector<std::uint16_t> ports{port};
  for (const char* provider : {"claude", "gemini", "codex"}) {
    const std::uint16_t proxy_port = free_port();
    ports.push_back(proxy_port);
    ASSERT_EQ(shell.invoke("start_proxy", {{"provider", provider}, {"port", proxy_port}}), (json{{"ok", nullptr}}))
        << provider;
    ASSERT_TRUE(eventually([&] { return platform::tcp_connects(proxy_port, 200ms); })) << provider;
  }
  // uv, the server, three proxies and the child of each.
  ASSERT_TRUE(eventually([&] {
    started = started_processes(shell.pid());
    return started.size() == 8;
  })) << started.size();

  // One process carries the program's name: the program itself.
  EXPECT_EQ(named_like(shell.pid()).size(), 1u);

  // uv killed: the server it started goes with it and frees the port; a new start then succeeds.
  std::vector<pid_t> server;
  for (pid_t pid : started)
    if (command_line(pid).find("uvicorn") != std::string::npos) server.push_back(pid);
  ASSERT_EQ(server.size(), 2u);
  pid_t uv = -1;
  for (pid_t pid : server)
    if (command_line(pid).find("dev/bin/uv") != std::string::npos) uv = pid;
  ASSERT_GT(uv, 0);
  server.push_back(parent_of(uv));  // its guard, which ends once the rest has
  ASSERT_EQ(::kill(uv, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return all_ended(server, {port}); }, kEndLimit));
  ASSERT_EQ(shell.invoke("start_server"), (json{{"ok", nullptr}}));
  ASSERT_TRUE(server_runs());
  ASSERT_TRUE(eventually([&] {
    started = started_processes(shell.pid());
    return started.size() == 8;
  })) << started.size();

  // Every process named like the program killed at once, as `kill -9 $(pidof ...)` does.
  const auto named = named_like(shell.pid());
  for (pid_t pid : named) ::kill(pid, SIGKILL);
  auto status = shell.child().wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 128 + SIGKILL);
  EXPECT_TRUE(eventually([&] { return all_ended(started, ports); }, kEndLimit));
  for (pid_t pid : started) EXPECT_FALSE(process_alive(pid)) << "still running: " << pid;
  for (std::uint16_t p : ports) EXPECT_FALSE(platform::tcp_connects(p, 100ms)) << "still listening: " << p;
}

}  // namespace
}  // namespace kw::test
