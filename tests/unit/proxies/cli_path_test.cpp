/*
 * Tests two PATH helpers. extended_cli_path puts npm's global bin folders in front of the current
 * PATH, and find_cli_on_path looks for an executable file of a given name in a PATH string. The
 * table cases write the home and APPDATA folders as markers that expand() replaces with each
 * test's temporary paths, so the expected strings stay readable. Each case creates or leaves out
 * the folders, sets or unsets the variables, and then compares the whole result. One test runs in
 * a forked child under another uid with HOME unset, so no profile folder can be found.
 */
#include "proxies/cli_path.hpp"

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

using proxies::extended_cli_path;
using proxies::find_cli_on_path;

// "<H>" stands for $HOME and "<A>" for the APPDATA folder in the cases below.
std::string expand(std::string text, const fs::path& home, const fs::path& app_data) {
  // Every occurrence of each marker is replaced, and the search resumes after the inserted value.
  // For example "<H>/a:<H>/b" with home "/t" becomes "/t/a:/t/b".
  for (auto [mark, value] : {std::pair{std::string("<H>"), home.string()}, {"<A>", app_data.string()}})
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
      text.replace(at, mark.size(), value);
  return text;
}

// A path of nullopt leaves PATH unset; the two exists flags say which npm folders are created
// before the call; expected is written in marker form.
struct ExtendedPathCase {
  const char* name;
  std::optional<std::string> path;
  bool app_data_set;
  bool app_data_npm_exists;
  bool npm_global_exists;
  std::string expected;
};

// Names the case in test listings.
void PrintTo(const ExtendedPathCase& c, std::ostream* os) { *os << c.name; }

class ExtendedCliPath : public ::testing::TestWithParam<ExtendedPathCase> {};

// A folder is put in front only if it exists and is not already an entry. APPDATA's npm folder is
// added first and ~/.npm-global/bin then goes before it, so the folder added last leads.
TEST_P(ExtendedCliPath, PutsExistingNpmFoldersInFrontOnce) {
  const auto& c = GetParam();
  TempHome home;
  const fs::path app_data = home.path() / "AppData";
  if (c.app_data_npm_exists) fs::create_directories(app_data / "npm");
  if (c.npm_global_exists) fs::create_directories(home.path() / ".npm-global" / "bin");
  ScopedEnv path("PATH", c.path ? std::optional(expand(*c.path, home.path(), app_data)) : std::nullopt);
  ScopedEnv appdata("APPDATA", c.app_data_set ? std::optional(app_data.string()) : std::nullopt);

  EXPECT_EQ(extended_cli_path(), expand(c.expected, home.path(), app_data));
}

// A literal %APPDATA% piece is replaced when APPDATA is set and then counts as already listed.
// Comparison ignores letter case, but a trailing slash makes a different entry. An unset or
// non-UTF-8 PATH yields only the added folders, while empty pieces in a set PATH are kept. The
// last argument names each instance by its name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtendedCliPath,
    ::testing::Values(
        ExtendedPathCase{"BothFoldersLastAddedFirst", "/usr/bin:/bin", true, true, true,
                         "<H>/.npm-global/bin:<A>/npm:/usr/bin:/bin"},
        ExtendedPathCase{"NoAppDataOnlyNpmGlobal", "/usr/bin", false, true, true, "<H>/.npm-global/bin:/usr/bin"},
        ExtendedPathCase{"MissingFoldersNeverAdded", "/usr/bin", true, false, false, "/usr/bin"},
        ExtendedPathCase{"LiteralAppDataReplacedAndNotAddedAgain", "/x:%APPDATA%/npm:/y", true, true, false,
                         "/x:<A>/npm:/y"},
        ExtendedPathCase{"LiteralLeftWithoutAppData", "/x:%APPDATA%/npm", false, false, false, "/x:%APPDATA%/npm"},
        ExtendedPathCase{"AlreadyListedInOtherLetterCase", "<H>/APPDATA/NPM:/usr/bin", true, true, false,
                         "<H>/APPDATA/NPM:/usr/bin"},
        ExtendedPathCase{"TrailingSlashCountsAsOtherText", "<A>/npm/:/usr/bin", true, true, false,
                         "<A>/npm:<A>/npm/:/usr/bin"},
        ExtendedPathCase{"NpmGlobalAlreadyListed", "/a:<H>/.npm-global/bin", false, false, true,
                         "/a:<H>/.npm-global/bin"},
        ExtendedPathCase{"UnsetPathGetsNoEmptyEntry", std::nullopt, false, false, true, "<H>/.npm-global/bin"},
        ExtendedPathCase{"PathNotUtf8CountsAsEmpty", "/bad\xff:/usr/bin", false, false, true, "<H>/.npm-global/bin"},
        ExtendedPathCase{"EmptyPiecesKept", "/a::/b", false, false, true, "<H>/.npm-global/bin:/a::/b"}),
    [](const auto& info) { return std::string(info.param.name); });

// With no home folder, only an absolute APPDATA can contribute. The relative folders exist in the
// working directory, so the relative case fails because the entry is relative, not because its
// folder is missing.
TEST(ExtendedCliPathNoProfile, ConsidersOnlyAppDataWhenNoHomeCanBeFound) {
  TempHome home;
  const fs::path app_data = home.path() / "AppData";
  fs::create_directories(app_data / "npm");
  // The working directory holds the folders that relative entries would name.
  fs::create_directories(home.path() / ".npm-global" / "bin");
  fs::create_directories(home.path() / "RelativeAppData" / "npm");
  // Opens the temporary folder to every user so the child can still enter it and see the folders
  // after it changes uid.
  fs::permissions(home.path(), fs::perms::all);
  struct Case {
    const char* name;
    std::string app_data;
    std::string expected;
  };
  const Case cases[] = {
      {"absolute APPDATA", app_data.string(), app_data.string() + "/npm:/usr/bin"},
      {"relative APPDATA is never added", "RelativeAppData", "/usr/bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A user without a password entry and without HOME has no profile directory.
    int code = run_in_fork([&] {
      ::unsetenv("HOME");
      ::setenv("PATH", "/usr/bin", 1);
      ::setenv("APPDATA", c.app_data.c_str(), 1);
      // Exit codes 91 and 90 mark setup failures in the child, separate from 1 for a wrong result.
      if (::chdir(home.path().c_str()) != 0) return 91;
      // Changing to another uid needs privilege; without it the child exits 90 and the expectation
      // below fails.
      if (::setuid(54321) != 0) return 90;
      return extended_cli_path() == c.expected ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
  }
}

class FindCliOnPath : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = home.path() / "bin";
    fs::create_directories(bin);
  }
  // Replaces the file's mode with owner read, write and execute, so the file is an executable
  // regular file.
  void executable(const fs::path& file) {
    write_bytes(file, "#!/bin/sh\n");
    fs::permissions(file, fs::perms::owner_all);
  }

  TempHome home;
  fs::path bin;
};

TEST_F(FindCliOnPath, FindsAnExecutableRegularFileWithoutSuffix) {
  executable(bin / "claude");
  // The first entry does not exist, so the search has to go on to the second one.
  EXPECT_TRUE(find_cli_on_path("claude", "/nonexistent:" + bin.string()));
}

TEST_F(FindCliOnPath, DirectoryOfThatNameDoesNotCount) {
  fs::create_directories(bin / "claude");
  EXPECT_FALSE(find_cli_on_path("claude", bin.string()));
}

TEST_F(FindCliOnPath, FileThatMayNotBeRunDoesNotCount) {
  write_bytes(bin / "claude", "data");
  fs::permissions(bin / "claude", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(find_cli_on_path("claude", bin.string()));
}

// Only the exact name is tried; a .cmd file of the same stem is not found.
TEST_F(FindCliOnPath, WindowsSuffixesAreNotLookedFor) {
  executable(bin / "claude.cmd");
  EXPECT_FALSE(find_cli_on_path("claude", bin.string()));
}

TEST_F(FindCliOnPath, LinksAreFollowed) {
  executable(home.path() / "real-claude");
  fs::create_symlink(home.path() / "real-claude", bin / "claude");
  // A dangling link does not count, because the target itself has to be an executable file.
  fs::create_symlink(home.path() / "missing", bin / "codex");
  EXPECT_TRUE(find_cli_on_path("claude", bin.string()));
  EXPECT_FALSE(find_cli_on_path("codex", bin.string()));
}

TEST_F(FindCliOnPath, PiecesAreTakenAsTheyAre) {
  executable(bin / "gemini");
  const auto cwd = fs::current_path();
  fs::current_path(home.path());
  // Only the piece "bin" can match, and it is resolved against the working directory set just
  // above.
  EXPECT_TRUE(find_cli_on_path("gemini", "::bin"));  // relative to the working directory
  // Built from a named string: `" " + bin.string()` draws a false -Wrestrict from GCC 12 at -O3.
  const std::string dir = bin.string();
  EXPECT_FALSE(find_cli_on_path("gemini", " " + dir));          // no trimming
  EXPECT_FALSE(find_cli_on_path("gemini", "\"" + dir + "\""));  // no unquoting
  // An empty PATH string finds nothing.
  EXPECT_FALSE(find_cli_on_path("gemini", ""));
  // Expectations do not return early, so this restore runs even when one of the checks above
  // fails.
  fs::current_path(cwd);
}

}  // namespace
}  // namespace kw::test
