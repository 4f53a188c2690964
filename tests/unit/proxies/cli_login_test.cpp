/*
 * Tests start_cli_login, which turns a provider name into its CLI's login command and opens a
 * terminal that runs it. The program installed here as x-terminal-emulator writes the arguments
 * and PATH it was started with to the file named by KW_TERMINAL_RECORD, so each test compares that
 * file with the argument list it expects. Failures are checked through the returned error text,
 * and in those cases no record file should appear.
 */
#include "proxies/cli_login.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "proxy_test_support.hpp"
#include "support/process_watch.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace kw::test {
namespace {

using proxies::start_cli_login;

// PATH holds only a folder with the recording terminal; the CLIs go where each test puts them.
class StartCliLogin : public ::testing::Test {
 protected:
  // PATH starts with only the terminal folder, so a CLI is found only through the extended path,
  // which adds ~/.npm-global/bin where the tests install it.
  void SetUp() override { install_tool(terminal_bin, "recording_terminal", "x-terminal-emulator"); }

  // The terminal's lines up to "END"; empty until it has written them all.
  std::vector<std::string> recorded() {
    std::istringstream in(read_bytes(record));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (line == "END") return lines;
      lines.push_back(line);
    }
    // Reaching the end of the input without END means the terminal has not finished writing, so a
    // partial record counts as none.
    return {};
  }

  std::vector<std::string> wait_for_record() {
    std::vector<std::string> lines;
    // The lambda stores every attempt in lines, so the record that ends the wait is the one
    // returned.
    eventually([&] { return !(lines = recorded()).empty(); });
    return lines;
  }

  TempHome home;
  fs::path terminal_bin = home.path() / "terminal-bin";
  fs::path cli_bin = home.path() / ".npm-global" / "bin";
  fs::path record = home.path() / "terminal-record.txt";
  ScopedEnv path{"PATH", terminal_bin.string()};
  // With APPDATA unset only ~/.npm-global/bin can be put in front, which keeps the expected PATH
  // line to cli_bin followed by terminal_bin.
  ScopedEnv app_data{"APPDATA", std::nullopt};
  ScopedEnv record_env{"KW_TERMINAL_RECORD", record.string()};
};

struct LoginCase {
  const char* provider;
  const char* cli;
  std::vector<std::string> command;
};

// Names the case in test listings.
void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.provider; }

class StartCliLoginCommand : public StartCliLogin, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(StartCliLoginCommand, GivesTheTerminalTitleAndCommandAsSeparateArguments) {
  const auto& c = GetParam();
  // Installs an executable under the CLI's name in ~/.npm-global/bin so that the CLI lookup
  // succeeds.
  install_tool(cli_bin, "recording_terminal", c.cli);

  // The message repeats the provider as given, so "anthropic" yields "Sign-in launched for
  // anthropic" even though the CLI run is claude.
  EXPECT_EQ(start_cli_login(c.provider).value(), std::string("Sign-in launched for ") + c.provider);

  std::vector<std::string> expected{"-T", "Kestrelway AI Sign In", "-e"};
  expected.insert(expected.end(), c.command.begin(), c.command.end());
  // The terminal runs under the extended PATH, where the CLI was found.
  expected.push_back("PATH=" + cli_bin.string() + ":" + terminal_bin.string());
  // The record's last line is the terminal's PATH, for example
  // "PATH=<home>/.npm-global/bin:<home>/terminal-bin".
  EXPECT_EQ(wait_for_record(), expected);
}

// The aliases map anthropic to claude and openai to codex; gemini's login command is the bare CLI
// with no arguments.
INSTANTIATE_TEST_SUITE_P(Cases, StartCliLoginCommand,
                         ::testing::Values(LoginCase{"claude", "claude", {"claude", "auth", "login"}},
                                           LoginCase{"anthropic", "claude", {"claude", "auth", "login"}},
                                           LoginCase{"openai", "codex", {"codex", "login"}},
                                           LoginCase{"gemini", "gemini", {"gemini"}}));

TEST_F(StartCliLogin, MissingCliNamesItsPackage) {
  install_tool(cli_bin, "recording_terminal", "claude");
  // Only claude is installed, so gemini and codex fail before any terminal starts, and each error
  // names the npm package to install.
  EXPECT_EQ(start_cli_login("gemini").error(), "CLI not installed. Run: npm install -g @google/gemini-cli");
  EXPECT_EQ(start_cli_login("codex").error(), "CLI not installed. Run: npm install -g @openai/codex");
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(StartCliLogin, UnknownProviderFails) {
  // Names match case-sensitively: "Claude" is unknown even though "claude" is known.
  EXPECT_EQ(start_cli_login("Claude").error(), "Unknown provider: Claude");
}

TEST_F(StartCliLogin, TerminalThatCannotStartFails) {
  install_tool(cli_bin, "recording_terminal", "claude");
  fs::remove(terminal_bin / "x-terminal-emulator");
  // The CLI is found but the terminal is gone, so the launch error carries the operating system's
  // text and code for the missing file.
  EXPECT_EQ(start_cli_login("claude").error(), "Failed to launch sign-in: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kw::test
