/*
 * Checks how resolve_server_paths picks the server directory, the uv program and the virtual
 * environment from a PathSearch, which is a list of base directories plus an optional source
 * directory. An installed layout wins over the development layout reached through the source
 * directory. It is found through a resources/kestrelway-ai-server entry under the first base that
 * has a readable one. uv is then searched for in a fixed order that these tests pin down case by
 * case. Each test works in a fresh TempHome with PATH set to a directory it controls. The last
 * tests cover the error texts, check_uv_present and find_shipped_bash.
 */
#include "server/server_paths.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/server_fixtures.hpp"
#include "support/temp_home.hpp"

namespace kw::server {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempHome;

// KW_REPO_DIR is a build definition; the development-layout cases compare against the canonical
// server subdirectory under it.
const fs::path kRepo = KW_REPO_DIR;

TEST(ServerPaths, AResourcesServerDirectoryUnderABaseChoosesTheInstalledLayoutEvenWithoutUv) {
  TempHome home;
  // PATH names a directory that is never created, so no uv can come from PATH; the installed
  // layout must be chosen anyway.
  ScopedEnv path("PATH", (home.path() / "empty").string());  // no uv anywhere
  const fs::path first = home.path() / "first";
  const fs::path second = home.path() / "second";
  fs::create_directories(second / "resources" / "kestrelway-ai-server");
  // A plain file at the server entry counts as present. Because first is listed before second,
  // first wins even though only second holds a real directory.
  test::write_bytes(first / "resources" / "kestrelway-ai-server", "a file counts too");

  auto paths = resolve_server_paths(PathSearch{{first, second}, "/nowhere/src/app"});
  ASSERT_TRUE(paths) << paths.error();
  // uv_path points into the chosen base's resources although no uv file exists there and none was
  // found elsewhere.
  EXPECT_EQ(paths->uv_path, first / "resources" / "uv");
  EXPECT_EQ(paths->server_dir, first / "resources" / "kestrelway-ai-server");
  // In the installed layout the virtual environment lives under HOME, not inside the shipped
  // server directory.
  EXPECT_EQ(paths->venv_dir, home.path() / ".kestrelway-ai" / "server-venv");

  // A base that does not exist is passed over, and the next base's entry is used.
  auto from_second = resolve_server_paths(PathSearch{{home.path() / "missing", second}, "/nowhere/src/app"});
  ASSERT_TRUE(from_second) << from_second.error();
  EXPECT_EQ(from_second->server_dir, second / "resources" / "kestrelway-ai-server");
}

TEST(ServerPaths, TheInstalledLayoutLooksForUvLikeTheDevelopmentLayoutWhenItShipsNone) {
  struct Case {
    const char* name;
    std::vector<const char*> present;  // relative to HOME; "base/resources/uv" is the shipped one
    const char* expected;              // relative to HOME
  };
  // Precedence runs shipped uv, then PATH, then ~/.local/bin. With none present the shipped path
  // is still returned, so the failure only shows when the server is started.
  const Case cases[] = {
      {"shipped uv wins", {"base/resources/uv", "bin/uv", ".local/bin/uv"}, "base/resources/uv"},
      {"then PATH", {"bin/uv", ".local/bin/uv"}, "bin/uv"},
      {"then the per-user folder", {".local/bin/uv"}, ".local/bin/uv"},
      {"none: the shipped path, which fails to start", {}, "base/resources/uv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    // The server directory exists in every case, so the installed layout is always chosen and only
    // the uv lookup varies.
    fs::create_directories(home.path() / "base" / "resources" / "kestrelway-ai-server");
    fs::create_directories(home.path() / "bin");
    for (const char* file : c.present) {
      fs::create_directories((home.path() / file).parent_path());
      // Each candidate is a real copy of the fake uv fixture, so it is found as an existing file.
      fs::copy_file(test::server_fixture("fake_uv"), home.path() / file);
    }
    // PATH is set only after the files are placed, and it names HOME/bin alone.
    ScopedEnv path("PATH", (home.path() / "bin").string());
    auto paths = resolve_server_paths(PathSearch{{home.path() / "base"}, "/nowhere/src/app"});
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_EQ(paths->uv_path, home.path() / c.expected);
    EXPECT_EQ(paths->server_dir, home.path() / "base" / "resources" / "kestrelway-ai-server");
  }
}

TEST(ServerPaths, ABaseWhoseServerEntryCannotBeReadIsSkipped) {
  TempHome home;
  test::link_as(home.path() / "bin", "uv", test::server_fixture("fake_uv"));
  ScopedEnv path("PATH", (home.path() / "bin").string());
  // A link to itself: its metadata cannot be read (too many levels of links).
  const fs::path looped = home.path() / "looped";
  fs::create_directories(looped / "resources");
  // The link's target is its own name, so following it loops. Resolution must treat this entry as
  // absent rather than fail the whole search.
  fs::create_symlink("kestrelway-ai-server", looped / "resources" / "kestrelway-ai-server");
  const fs::path good = home.path() / "good";
  fs::create_directories(good / "resources" / "kestrelway-ai-server");

  // With the looped base first, resolution moves on to the good base's server directory.
  auto installed = resolve_server_paths(PathSearch{{looped, good}, KW_APP_SOURCE_DIR});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->server_dir, good / "resources" / "kestrelway-ai-server");

  // With only the looped base there is no installed layout, so the development layout from
  // KW_APP_SOURCE_DIR is used, and uv comes from PATH.
  auto development = resolve_server_paths(PathSearch{{looped}, KW_APP_SOURCE_DIR});
  ASSERT_TRUE(development) << development.error();
  EXPECT_EQ(development->server_dir, fs::canonical(kRepo / "kestrelway-ai-server"));
  EXPECT_EQ(development->uv_path, home.path() / "bin" / "uv");
}

TEST(ServerPaths, TheShellResourceDirectoryComesBeforeTheExecutableDirectory) {
  TempHome home;
  test::EventRecordingShell shell;
  shell.resources = home.path() / "share";
  fs::create_directories(*shell.resources / "resources" / "kestrelway-ai-server");
  // resource_dir_of yields the shell's resource directory, and default_path_search puts it first
  // among the bases.
  auto paths = resolve_server_paths(default_path_search(resource_dir_of(shell)));
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->server_dir, *shell.resources / "resources" / "kestrelway-ai-server");

  auto search = default_path_search(resource_dir_of(shell));
  // Two bases in order: the shell's resource directory, then the directory of the running
  // executable.
  ASSERT_EQ(search.bases.size(), 2u);
  // On Linux, /proc/self/exe links to the running program, so its parent is the executable's
  // directory.
  EXPECT_EQ(search.bases[1], fs::read_symlink("/proc/self/exe").parent_path());
  EXPECT_EQ(search.source_dir, fs::path(KW_APP_SOURCE_DIR));
}

TEST(ServerPaths, TheDevelopmentLayoutUsesTheCanonicalRepositoryServerDirectory) {
  TempHome home;
  const fs::path bin = home.path() / "bin";
  test::link_as(bin, "uv", test::server_fixture("fake_uv"));
  ScopedEnv path("PATH", bin.string());
  test::EventRecordingShell shell;  // no resource directory, and none beside the test program

  // No base has a server entry here, so the development layout is chosen.
  auto paths = resolve_server_paths(default_path_search(resource_dir_of(shell)));
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(paths->uv_path, bin / "uv");
  EXPECT_EQ(paths->server_dir, fs::canonical(kRepo / "kestrelway-ai-server"));
  // The development layout keeps its virtual environment as .venv inside the repository's server
  // directory.
  EXPECT_EQ(paths->venv_dir, fs::canonical(kRepo / "kestrelway-ai-server") / ".venv");
}

TEST(ServerPaths, UvIsLookedForOnPathThenInTheTwoPerUserToolDirectories) {
  struct Case {
    const char* name;
    std::vector<const char*> present;  // relative to HOME
    const char* expected;              // relative to HOME; null: not found
  };
  // For the development layout uv is searched for on PATH, then in ~/.local/bin, then in
  // ~/.cargo/bin; the first existing file wins.
  const Case cases[] = {
      {"path wins", {"bin/uv", ".local/bin/uv", ".cargo/bin/uv"}, "bin/uv"},
      {"local bin next", {".local/bin/uv", ".cargo/bin/uv"}, ".local/bin/uv"},
      {"cargo bin last", {".cargo/bin/uv"}, ".cargo/bin/uv"},
      {"nowhere", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    fs::create_directories(home.path() / "bin");
    for (const char* file : c.present) {
      fs::create_directories((home.path() / file).parent_path());
      fs::copy_file(test::server_fixture("fake_uv"), home.path() / file);
    }
    ScopedEnv path("PATH", (home.path() / "bin").string());
    // An empty list of bases rules out the installed layout, so only the uv search order is
    // tested.
    auto paths = resolve_server_paths(PathSearch{{}, KW_APP_SOURCE_DIR});
    if (c.expected) {
      ASSERT_TRUE(paths) << paths.error();
      EXPECT_EQ(paths->uv_path, home.path() / c.expected);
    } else {
      // When uv is found nowhere, resolution itself fails with this text.
      ASSERT_FALSE(paths);
      EXPECT_EQ(paths.error(), "Could not find 'uv'. Install it or add it to PATH.");
    }
  }
}

TEST(ServerPaths, AMissingServerDirectoryGivesTheSystemsText) {
  TempHome home;
  test::link_as(home.path() / "bin", "uv", test::server_fixture("fake_uv"));
  ScopedEnv path("PATH", (home.path() / "bin").string());
  // No bases and a source directory that does not exist: the error carries the operating system's
  // text and errno number.
  auto paths = resolve_server_paths(PathSearch{{}, home.path() / "no" / "such"});
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error(), "Cannot find kestrelway-ai-server directory: No such file or directory (os error 2)");
}

TEST(ServerPaths, WithoutTheDevelopmentLayoutAMissingServerProjectIsNamed) {
  TempHome home;
  test::link_as(home.path() / "bin", "uv", test::server_fixture("fake_uv"));
  ScopedEnv path("PATH", (home.path() / "bin").string());
  const fs::path a = home.path() / "a", b = home.path() / "b";
  fs::create_directories(a / "resources");
  // std::nullopt means there is no development layout to fall back to. The error lists each base's
  // candidate in base order, whether or not that base exists.
  auto paths = resolve_server_paths(PathSearch{{a, b}, std::nullopt});
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error(),
            "Cannot find kestrelway-ai-server directory: kestrelway-ai-server is missing from the program's resources "
            "(looked for " +
                (a / "resources" / "kestrelway-ai-server").string() + ", " +
                (b / "resources" / "kestrelway-ai-server").string() + ")");
}

TEST(ServerPaths, UvIsPresentOnlyWhereAFileIs) {
  TempHome home;
  // A missing file gives a message naming PATH and the two per-user folders.
  EXPECT_EQ(
      check_uv_present(home.path() / "uv").error(),
      "uv was not found on PATH; install it, or put it in ~/.local/bin or ~/.cargo/bin, where it is also looked for");
  test::link_as(home.path(), "uv", test::server_fixture("fake_uv"));
  // Once any file exists at the path, the check succeeds.
  EXPECT_TRUE(check_uv_present(home.path() / "uv"));
}

TEST(ServerPaths, TheShippedBashIsTheFirstExistingUnderTheBases) {
  TempHome home;
  const fs::path a = home.path() / "a", b = home.path() / "b";
  // Neither base holds a bash, so nothing is returned.
  EXPECT_FALSE(find_shipped_bash({a, b}));
  test::write_bytes(b / "resources" / "git-bash" / "bin" / "bash", "");
  // Only b has one, so b's path is returned.
  EXPECT_EQ(find_shipped_bash({a, b}), b / "resources" / "git-bash" / "bin" / "bash");
  test::write_bytes(a / "resources" / "git-bash" / "bin" / "bash", "");
  // Once a has one too, a wins because it is listed first.
  EXPECT_EQ(find_shipped_bash({a, b}), a / "resources" / "git-bash" / "bin" / "bash");
}

}  // namespace
}  // namespace kw::server
