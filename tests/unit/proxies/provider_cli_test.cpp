/*
 * Tests the provider helpers. provider_cli_info maps a provider name to its CLI name, npm package
 * and login command. parse_json_text and active_account read Gemini's accounts file.
 * cli_auth_status combines these into a JSON object with the keys provider, cli_installed,
 * signed_in, account and npm_pkg. The status tests run in a temporary home with PATH set to an
 * empty folder and APPDATA unset, so a CLI is found only where a test installs it and a credential
 * only where a test writes it. Whether a user counts as signed in depends on a credential file for
 * each provider in the home folder, and only the gemini cases expect an account.
 */
#include "proxies/provider_cli.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "proxy_test_support.hpp"
#include "support/forked_child.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace kw::test {
namespace {

using proxies::active_account;
using proxies::cli_auth_status;
using proxies::json;
using proxies::parse_json_text;
using proxies::provider_cli_info;

TEST(ProviderCliInfo, MapsEachProviderNameToItsCli) {
  struct Row {
    const char* provider;
    const char* cli;
    const char* package;
    const char* login;
  };
  for (const Row& row :
       {Row{"claude", "claude", "@anthropic-ai/claude-code", "claude auth login"},
        Row{"anthropic", "claude", "@anthropic-ai/claude-code", "claude auth login"},
        Row{"codex", "codex", "@openai/codex", "codex login"}, Row{"openai", "codex", "@openai/codex", "codex login"},
        Row{"gemini", "gemini", "@google/gemini-cli", "gemini"}}) {
    auto info = provider_cli_info(row.provider);
    ASSERT_TRUE(info) << row.provider;
    EXPECT_EQ(info->cli_name, row.cli);
    EXPECT_EQ(info->npm_package, row.package);
    EXPECT_EQ(info->login_command, row.login);
  }
  // Lookup is exact: different letter case, an empty string or a trailing space gives no info.
  for (const char* other : {"Anthropic", "GEMINI", "", "openai "}) EXPECT_FALSE(provider_cli_info(other)) << other;
}

TEST(ParseJsonText, AcceptsOneValueWithTrailingWhiteSpaceOnly) {
  // White space around the value is accepted. Any text after the single value fails, as do single
  // quotes, trailing commas and truncated literals.
  EXPECT_EQ(parse_json_text(" {\"a\": 1} \n\t").value(), json({{"a", 1}}));
  EXPECT_EQ(parse_json_text("\"x\"").value(), json("x"));
  for (const char* bad : {"", "{} x", "{\"a\":1}{}", "{'a': 1}", "[1,]", "nul"})
    EXPECT_FALSE(parse_json_text(bad)) << bad;
}

TEST(ActiveAccount, TakesOnlyAStringMemberOfAnObject) {
  // Only the active member is read; other members such as old are ignored.
  EXPECT_EQ(active_account(json{{"active", "me@example.com"}, {"old", json::array()}}), "me@example.com");
  // A null, a number, a boolean, an object without the member, an array holding such an object and
  // a bare string all give nothing: the active member of an object has to be a string.
  for (const json& value : {json{{"active", nullptr}}, json{{"active", 3}}, json{{"active", true}}, json::object(),
                            json::array({json{{"active", "x"}}}), json("active")})
    EXPECT_FALSE(active_account(value)) << value.dump();
}

TEST(CliAuthStatus, UnknownNameFailsCaseSensitively) {
  // The status call fails only for names outside the table, and matching is case-sensitive.
  EXPECT_EQ(cli_auth_status("Anthropic").error(), "Unknown provider: Anthropic");
  EXPECT_EQ(cli_auth_status("mistral").error(), "Unknown provider: mistral");
}

class CliAuthStatusFiles : public ::testing::Test {
 protected:
  // PATH names an existing but empty folder, so no CLI is found unless a test installs one under
  // ~/.npm-global/bin.
  void SetUp() override { fs::create_directories(home.path() / "empty-bin"); }
  json status_of(const std::string& provider) { return cli_auth_status(provider).value(); }

  TempHome home;
  ScopedEnv path{"PATH", (home.path() / "empty-bin").string()};
  ScopedEnv app_data{"APPDATA", std::nullopt};
};

// bytes is the size of the file written at file, and signed_in is the result expected for that
// size.
struct CredentialCase {
  const char* provider;
  const char* file;  // relative to HOME
  std::size_t bytes;
  bool signed_in;
};

// Names the case in test listings.
void PrintTo(const CredentialCase& c, std::ostream* os) {
  *os << c.provider << " " << c.bytes << " bytes in " << c.file;
}

class CredentialSize : public CliAuthStatusFiles, public ::testing::WithParamInterface<CredentialCase> {};

// The file holds bytes copies of '{' and is not valid JSON, so only its size and location decide
// the result.
TEST_P(CredentialSize, CountsWhenLargeEnough) {
  const auto& c = GetParam();
  write_bytes(home.path() / c.file, std::string(c.bytes, '{'));
  auto status = status_of(c.provider);
  EXPECT_EQ(status["signed_in"], c.signed_in);
  EXPECT_EQ(status["account"], nullptr);
}

// A claude or codex credential needs at least 3 bytes, and 2 is not enough. Gemini's
// oauth_creds.json counts even when empty. Another provider's file, or a different file name, does
// not count.
INSTANTIATE_TEST_SUITE_P(Cases, CredentialSize,
                         ::testing::Values(CredentialCase{"claude", ".claude/.credentials.json", 2, false},
                                           CredentialCase{"claude", ".claude/.credentials.json", 3, true},
                                           CredentialCase{"anthropic", ".claude/.credentials.json", 3, true},
                                           CredentialCase{"codex", ".codex/auth.json", 2, false},
                                           CredentialCase{"openai", ".codex/auth.json", 3, true},
                                           CredentialCase{"openai", ".claude/.credentials.json", 30, false},
                                           CredentialCase{"gemini", ".gemini/oauth_creds.json", 0, true},
                                           CredentialCase{"gemini", ".gemini/other.json", 10, false}));

TEST_F(CliAuthStatusFiles, AnswersEveryKeyForTheProvider) {
  // With nothing installed and nothing written, all five keys are still present. provider repeats
  // the name as given, and npm_pkg comes from the provider's info.
  EXPECT_EQ(status_of("openai"), (json{{"provider", "openai"},
                                       {"cli_installed", false},
                                       {"signed_in", false},
                                       {"account", nullptr},
                                       {"npm_pkg", "@openai/codex"}}));
}

TEST_F(CliAuthStatusFiles, CredentialThatIsNoRegularFileDoesNotCount) {
  // Folders at the credential paths are not regular files, so they do not count, even for gemini
  // where any size does.
  fs::create_directories(home.path() / ".claude" / ".credentials.json");
  fs::create_directories(home.path() / ".gemini" / "oauth_creds.json");
  EXPECT_EQ(status_of("claude")["signed_in"], false);
  EXPECT_EQ(status_of("gemini")["signed_in"], false);
}

TEST_F(CliAuthStatusFiles, CredentialLinksAreFollowed) {
  write_bytes(home.path() / "real.json", "{\"token\": 1}");
  fs::create_directories(home.path() / ".codex");
  // A link to an existing regular file counts, so the check follows links.
  fs::create_symlink(home.path() / "real.json", home.path() / ".codex" / "auth.json");
  EXPECT_EQ(status_of("codex")["signed_in"], true);
}

TEST_F(CliAuthStatusFiles, CliFoundOnTheExtendedPath) {
  // The CLI sits only in ~/.npm-global/bin, not on PATH, and is still reported as installed
  // because the lookup uses the extended path.
  install_tool(home.path() / ".npm-global" / "bin", "recording_terminal", "gemini");
  EXPECT_EQ(status_of("gemini")["cli_installed"], true);
  EXPECT_EQ(status_of("claude")["cli_installed"], false);
}

struct AccountCase {
  const char* name;
  std::optional<std::string> accounts_file;
  json account;
};

// Names the case in test listings.
void PrintTo(const AccountCase& c, std::ostream* os) { *os << c.name; }

class GeminiAccount : public CliAuthStatusFiles, public ::testing::WithParamInterface<AccountCase> {};

TEST_P(GeminiAccount, ReadsTheActiveMemberOnly) {
  const auto& c = GetParam();
  // An empty oauth_creds.json is enough for gemini to count as signed in, so each case varies only
  // the accounts file.
  write_bytes(home.path() / ".gemini" / "oauth_creds.json", "");
  if (c.accounts_file) write_bytes(home.path() / ".gemini" / "google_accounts.json", *c.accounts_file);
  auto status = status_of("gemini");
  EXPECT_EQ(status["signed_in"], true);
  EXPECT_EQ(status["account"], c.account);
}

// An account appears only when the file parses as a single object with a string active member, and
// a trailing newline is accepted as white space. A missing, empty, non-JSON, trailing-text or
// non-UTF-8 file gives null.
INSTANTIATE_TEST_SUITE_P(Cases, GeminiAccount,
                         ::testing::Values(AccountCase{"Active",
                                                       R"({"active": "me@example.com", "old": []})"
                                                       "\n",
                                                       "me@example.com"},
                                           AccountCase{"Missing", std::nullopt, nullptr},
                                           AccountCase{"NotJson", "active: me", nullptr},
                                           AccountCase{"Empty", "", nullptr},
                                           AccountCase{"ActiveNull", R"({"active": null})", nullptr},
                                           AccountCase{"ActiveNumber", R"({"active": 7})", nullptr},
                                           AccountCase{"NotAnObject", R"(["me@example.com"])", nullptr},
                                           AccountCase{"TrailingText", R"({"active": "me"} x)", nullptr},
                                           AccountCase{"NotUtf8", "{\"active\": \"m\xff\"}", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliAuthStatusFiles, AccountFileIsNotReadWithoutCredentials) {
  // Without a credential file the account stays null, even though this accounts file would give
  // one.
  write_bytes(home.path() / ".gemini" / "google_accounts.json", R"({"active": "me@example.com"})");
  auto status = status_of("gemini");
  EXPECT_EQ(status["signed_in"], false);
  EXPECT_EQ(status["account"], nullptr);
}

TEST_F(CliAuthStatusFiles, UnreadableAccountFileGivesNoAccount) {
  write_bytes(home.path() / ".gemini" / "oauth_creds.json", "{}");
  // A folder at the accounts path cannot be read as a file: the user still counts as signed in,
  // but with no account.
  fs::create_directories(home.path() / ".gemini" / "google_accounts.json");
  auto status = status_of("gemini");
  EXPECT_EQ(status["signed_in"], true);
  EXPECT_EQ(status["account"], nullptr);
}

// In the forked child there is no home folder, so the credential written in the temporary home is
// not found, while the CLI on PATH is still reported as installed.
TEST(CliAuthStatusNoProfile, NotSignedInButCliStillLookedFor) {
  TempHome home;
  install_tool(home.path() / "bin", "recording_terminal", "claude");
  write_bytes(home.path() / ".claude" / ".credentials.json", "{\"token\": 1}");
  // Opens the temporary folder so the child, under another uid, can reach the bin folder.
  fs::permissions(home.path(), fs::perms::all);
  const auto bin = (home.path() / "bin").string();
  int code = run_in_fork([&] {
    ::unsetenv("HOME");
    ::setenv("PATH", bin.c_str(), 1);
    // Exit code 90 separates a failed uid change from a wrong status, which gives 1.
    if (::setuid(54321) != 0) return 90;
    auto status = cli_auth_status("claude");
    return status && (*status)["signed_in"] == false && (*status)["account"] == nullptr &&
                   (*status)["cli_installed"] == true
               ? 0
               : 1;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace kw::test
