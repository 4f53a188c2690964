// The browser shell's harness contract, which black-box tests rely on: the
// server port rule seen through get_server_port, the window permission rule
// for plugin commands, and SIGINT / SIGTERM as exit requests ending with status 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "support/browser_shell.hpp"
#include "support/process_watch.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace kw::test {
namespace {

using json = nlohmann::json;

// Upper bound on how long the signal test waits for the child to report an exit status after each
// signal.
constexpr auto kExitLimit = std::chrono::seconds(15);

// Starts a shell whose home is the temporary home, with the listed variables added. A failed start
// records a non-fatal failure carrying the reason and returns null, so each caller follows it with
// ASSERT_TRUE to stop the test.
std::unique_ptr<BrowserShell> start_shell(const TempHome& home, std::vector<std::pair<std::string, std::string>> env) {
  auto shell = BrowserShell::start(home.path(), std::move(env));
  if (!shell) ADD_FAILURE() << shell.error();
  return shell ? std::move(*shell) : nullptr;
}

// The sanitizer build has no shells; the contract is checked where they are built.
class BrowserShellContract : public ::testing::Test {
 protected:
  // Skipping in SetUp means no test body in this fixture runs, so none of them tries to start a
  // shell that this build lacks.
  void SetUp() override {
    if (!BrowserShell::built()) GTEST_SKIP() << "this build has no browser shell";
  }
};

TEST_F(BrowserShellContract, GetServerPortAnswersTheBareNumberOfThePortRule) {
  struct Case {
    std::optional<std::string> variable;
    int port;
  };
  // Each case pairs the variable's text with the port expected; nullopt means the variable is not
  // set at all. For example, "+08080" keeps a plus sign and a leading zero yet gives 8080, while
  // "80a" falls back to 8000 rather than keeping its leading digits.
  for (const Case& c :
       {Case{std::nullopt, 8000}, Case{"", 8000}, Case{"80a", 8000}, Case{"+08080", 8080}, Case{"65535", 65535}}) {
    // A fresh home per case, so nothing left by one start reaches the next.
    TempHome home;
    ScopedEnv unset("KESTRELWAY_AI_PORT", std::nullopt);  // the child starts from this environment
    std::vector<std::pair<std::string, std::string>> env;
    // Only a case with a value passes the variable. The nullopt case therefore runs with it
    // absent, and the "" case runs with it present but empty.
    if (c.variable) env.emplace_back("KESTRELWAY_AI_PORT", *c.variable);
    auto shell = start_shell(home, env);
    ASSERT_TRUE(shell);
    // The bare number comes wrapped under "ok". The streamed text names the case, so a failure
    // shows which text gave the wrong port.
    EXPECT_EQ(shell->invoke("get_server_port"), (json{{"ok", c.port}})) << c.variable.value_or("(unset)");
  }
}

TEST_F(BrowserShellContract, PluginCommandsOnlyFromTheMainWindowProgramCommandsFromBoth) {
  TempHome home;
  // Port 8123 keeps the answer apart from the 8000 default, so it shows the variable was read.
  auto shell = start_shell(home, {{"KESTRELWAY_AI_PORT", "8123"}});
  ASSERT_TRUE(shell);
  // A program command answers the same from both windows.
  for (const char* window : {"main", "away-overlay"})
    EXPECT_EQ(shell->invoke("get_server_port", json::object(), window), (json{{"ok", 8123}})) << window;

  const json listen{{"event", "setup-progress"}};
  // The same listen call that succeeds on main with a null result is refused below on the overlay.
  EXPECT_EQ(shell->invoke("plugin:event|listen", listen, "main"), (json{{"ok", nullptr}}));
  // Every plugin command listed is refused on the overlay with a text naming the command and the
  // window. The listen arguments are reused for all of them, since refusal does not depend on
  // arguments.
  for (const char* command : {"plugin:event|listen", "plugin:opener|open_url", "plugin:shell|open",
                              "plugin:notification|is_permission_granted", "plugin:process|restart"}) {
    json refused = shell->invoke(command, listen, "away-overlay");
    ASSERT_TRUE(refused.contains("error")) << command << ": " << refused.dump();
    EXPECT_EQ(refused["error"], std::string(command) + " not allowed on window \"away-overlay\"");
  }
  // plugin:process|restart is among the refused commands. A single remaining "main" window shows
  // the program kept running after that refusal.
  EXPECT_EQ(shell->windows(), std::vector<std::string>{"main"}) << "the refused restart did not end the program";
}

TEST_F(BrowserShellContract, TheUrlOpenerRefusesAddressesOutsideItsScope) {
  TempHome home;
  auto shell = start_shell(home, {});
  ASSERT_TRUE(shell);
  // A local file, a script address and an FTP address. Each refusal quotes the url back exactly as
  // given.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.com/"}) {
    EXPECT_EQ(shell->invoke("plugin:opener|open_url", json{{"url", url}}),
              (json{{"error", std::string("Not allowed to open \"") + url + "\""}}));
  }
}

TEST_F(BrowserShellContract, NamesNeitherCommandNorPluginAreNotFound) {
  TempHome home;
  auto shell = start_shell(home, {});
  ASSERT_TRUE(shell);
  // Lookup is case-sensitive, so a case variant of a real command is unknown. The error repeats
  // the name exactly as it was sent.
  EXPECT_EQ(shell->invoke("Get_Server_Port"), (json{{"error", "command Get_Server_Port not found"}}));
}

TEST_F(BrowserShellContract, SigintAndSigtermEndTheProgramWithStatus0) {
  // Each signal gets its own home and shell, because the first signal ends its program.
  for (int signal : {SIGTERM, SIGINT}) {
    TempHome home;
    auto shell = start_shell(home, {});
    ASSERT_TRUE(shell);
    ASSERT_EQ(::kill(shell->pid(), signal), 0);
    std::optional<int> status;
    EXPECT_TRUE(eventually(
        [&] {
          // Polled without blocking: status is set only once both optional layers of try_wait's
          // result hold a value. eventually retries until then or until kExitLimit passes.
          auto state = shell->child().try_wait();
          if (state && *state) status = **state;
          return status.has_value();
        },
        kExitLimit))
        << "still running after signal " << signal;
    // An empty optional does not equal 0, so this also fails when the child never ended.
    EXPECT_EQ(status, 0) << "signal " << signal;
  }
}

}  // namespace
}  // namespace kw::test
