// The proxy commands through the whole program (the browser shell), and the
// exit clean-up that kills every proxy tree.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/process.hpp"
#include "support/local_ports.hpp"
#include "support/process_watch.hpp"
#include "support/temp_home.hpp"

namespace kw::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Start of the shell's first output line; the port follows it.
constexpr const char* kListeningLine = "shell listening on http://127.0.0.1:";

// The browser shell run from <home>/shell, beside an installed fake proxy in
// <home>/shell/resources/kestrelway-ai-cli-proxy, so no test builds the repository's copy.
class ProxiesThroughShell : public ::testing::Test {
 protected:
  // Builds a directory where the shell program sits beside
  // resources/kestrelway-ai-cli-proxy/dist/index.js, a copy of the test's fake proxy.
  void SetUp() override {
    const fs::path dir = home.path() / "shell";
    const fs::path dist = dir / "resources" / "kestrelway-ai-cli-proxy" / "dist";
    fs::create_directories(dist);
    fs::copy_file(fs::path(KW_REPO_DIR) / "tests/unit/proxies/fixtures/fake_proxy.mjs", dist / "index.js");
    const fs::path built = fs::path(KW_BUILD_DIR) / "kestrelway-ai-browser-shell";
    // Checked after the fixture is copied; a skip leaves only the temporary home to clean.
    if (!fs::exists(built)) GTEST_SKIP() << "this build has no browser shell";
    const fs::path program = dir / "kestrelway-ai-browser-shell";
    std::error_code ec;
    // A hard link is tried first; if linking fails the program is copied instead.
    fs::create_hard_link(built, program, ec);
    if (ec) fs::copy_file(built, program);

    platform::SpawnOptions options;
    options.program = program;
    // HOME is the temporary home, and each port is a free one, with the shell port kept for
    // `invoke`.
    options.env = {{"HOME", home.path().string()},
                   {"KESTRELWAY_AI_PORT", std::to_string(free_port())},
                   {"KESTRELWAY_AI_SHELL_PORT", std::to_string(shell_port)},
                   {"KW_FAKE_PROXY_GRANDCHILD", "1"},
                   {"KW_FAKE_PROXY_GATE", ""},
                   {"KW_FAKE_PROXY_SILENT", ""}};
    // Standard output is piped so the listening line can be read from it.
    options.out = platform::StreamSpec::pipe();
    auto child = platform::spawn(options);
    ASSERT_TRUE(child) << child.error();
    shell = std::move(*child);
    // Blocks until the first line arrives; it fails if output ends first or the line does not
    // start as expected.
    ASSERT_TRUE(read_listening_line());
  }

  void TearDown() override {
    // The whole tree is killed only when the test did not already stop and wait on the shell; then
    // every proxy recorded by the test is sent SIGKILL.
    if (shell.valid() && !exited) platform::kill_tree(shell.pid());
    for (pid_t pid : started) ::kill(pid, SIGKILL);
  }

  // Reads one byte at a time and stops at the first newline, so nothing after that line is taken
  // from the pipe.
  bool read_listening_line() {
    std::string out;
    char c = 0;
    while (::read(shell.stdout_fd(), &c, 1) == 1) {
      if (c == '\n') return out.starts_with(kListeningLine);
      out += c;
    }
    return false;
  }

  // The fake proxies (node running the installed index.js) and their sleeping children.
  std::vector<pid_t> proxy_processes() {
    std::vector<pid_t> found;
    for (pid_t pid : platform::descendants(shell.pid())) {
      // Guard processes are skipped because their command line contains the command line of the
      // child they watch, which would count it twice.
      if (is_guard(pid)) continue;  // its command line holds its child's
      std::string cmdline = read_bytes("/proc/" + std::to_string(pid) + "/cmdline");
      // The explicit length 10 keeps the embedded NULs; without it the string would end at the
      // first NUL and match only "sleep".
      if (cmdline.find("kestrelway-ai-cli-proxy/dist/index.js") != std::string::npos || cmdline == std::string("sleep\0"
                                                                                                               "600\0",
                                                                                                               10))
        found.push_back(pid);
    }
    return found;
  }

  // Posts the command to the shell's HTTP port with a 30-second read timeout. A failed request or
  // a non-200 status becomes {"transport": "failed"}, so comparisons fail instead of throwing.
  json invoke(const std::string& cmd, const json& args) {
    httplib::Client client("127.0.0.1", shell_port);
    client.set_read_timeout(std::chrono::seconds(30));
    auto res = client.Post("/invoke", json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
    if (!res || res->status != 200) return json{{"transport", "failed"}};
    return json::parse(res->body);
  }

  TempHome home;
  // Chosen at construction, before SetUp passes it to the shell.
  std::uint16_t shell_port = free_port();
  platform::ChildProcess shell;
  bool exited = false;
  std::vector<pid_t> started;
};

// Exercises the proxy commands over HTTP, then stops the shell with SIGTERM and checks that no
// proxy process outlives it.
TEST_F(ProxiesThroughShell, CommandsAnswerAndExitKillsEveryProxyTree) {
  const std::uint16_t claude_port = free_port();
  const std::uint16_t gemini_port = free_port();
  EXPECT_EQ(invoke("start_proxy", {{"provider", "claude"}, {"port", claude_port}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("start_proxy", {{"provider", "gemini"}, {"port", gemini_port}}), (json{{"ok", nullptr}}));
  // A provider the shell does not know needs a port, and none is given here.
  EXPECT_EQ(invoke("start_proxy", {{"provider", "mistral"}}),
            (json{{"error", "Unknown provider 'mistral' and no port provided"}}));
  // The proxy starts asynchronously, so its status is polled until it reports running on the port
  // it was given.
  EXPECT_TRUE(eventually([&] {
    return invoke("proxy_status", {{"provider", "claude"}}) ==
           json{{"ok", {{"provider", "claude"}, {"status", "running"}, {"port", claude_port}}}};
  }));
  EXPECT_EQ(invoke("stop_proxy", {{"provider", "codex"}}), (json{{"error", "No proxy running for provider 'codex'"}}));
  // Only the package name is checked in the auth status answer.
  EXPECT_EQ(invoke("cli_auth_status", {{"provider", "gemini"}})["ok"]["npm_pkg"], "@google/gemini-cli");
  // Provider names are matched with case, so "Gemini" is unknown.
  EXPECT_EQ(invoke("start_cli_login", {{"provider", "Gemini"}}), (json{{"error", "Unknown provider: Gemini"}}));

  // Both proxies and the child each one started (other descendants, such as a
  // session bus started on demand, are not ours to judge).
  ASSERT_TRUE(eventually([&] {
    started = proxy_processes();
    return started.size() == 4;
  }));

  // SIGTERM must make the shell exit with code 0, and `exited` keeps TearDown from killing its
  // tree again.
  ASSERT_EQ(::kill(shell.pid(), SIGTERM), 0);
  auto code = shell.wait();
  exited = true;
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  // Each recorded proxy process must be gone after the shell exits.
  for (pid_t pid : started) EXPECT_TRUE(eventually([&] { return !process_alive(pid); })) << pid;
}

}  // namespace
}  // namespace kw::test
