/*
 * Covers how prepare_proxy finds the proxy project and decides whether to build it. In the
 * development layout the project sits in the repo folder above app_source_dir. A fake npm placed
 * first on PATH records the folder and arguments of each run. File times are set by hand around
 * built, an hour in the past, to make sources older or newer than dist/index.js. Installed layouts
 * are found through find_proxy_dir, the resource directory ahead of the executable directory, and
 * are used as found without a build.
 */
#include "proxies/proxy_project.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>

#include "proxy_test_support.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace kw::test {
namespace {

using namespace std::chrono_literals;
using proxies::ProxyLayout;
using proxies::ProxyLog;

// A development layout under HOME: <home>/repo/src/app is the source directory,
// <home>/repo/kestrelway-ai-cli-proxy the project.
class ProxyProject : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home.path() / "repo" / "src" / "app");
    install_tool(npm_bin, "fake_npm", "npm");
  }

  // The time is set after the write, since writing gives the file the current time.
  void write_at(const fs::path& file, fs::file_time_type when, std::string_view text = "x") {
    write_bytes(file, text);
    fs::last_write_time(file, when);
  }
  // A built program at `built`, and the project's src folder.
  void make_project(fs::file_time_type built) {
    fs::create_directories(project / "src");
    write_at(project / "dist" / "index.js", built, "console.log('old build');");
  }
  // Each call opens the claude log, so build output from prepare_proxy lands in that provider's
  // log.
  Result<fs::path> prepare() {
    ProxyLog log("claude");
    return proxies::prepare_proxy(layout, log);
  }
  std::string npm_runs() { return read_bytes(npm_record); }

  TempHome home;
  fs::path project = home.path() / "repo" / proxies::kProxyDirName;
  fs::path npm_bin = home.path() / "npm-bin";
  fs::path npm_record = home.path() / "npm-record.txt";
  // No resource or executable directory is set, so prepare_proxy works on the checkout held in
  // project.
  ProxyLayout layout{std::nullopt, std::nullopt, home.path() / "repo" / "src" / "app"};
  ScopedEnv path{"PATH", npm_bin.string() + ":/usr/bin:/bin"};
  ScopedEnv record{"KW_FAKE_NPM_RECORD", npm_record.string()};
  // An hour in the past, so built + 1min is still earlier than now.
  const fs::file_time_type built = fs::file_time_type::clock::now() - 1h;
};

// newer puts the file's time one minute after or before built, and counts is the answer both
// checks should give.
struct SourceCase {
  const char* name;
  const char* file;  // relative to src
  bool newer;
  bool counts;
};

// Names the case in test listings.
void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class SourcesNewer : public ProxyProject, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(SourcesNewer, OnlyTsNamesDirectlyInSrcCount) {
  const auto& c = GetParam();
  make_project(built);
  // An older .ts always sits in src, so the answer depends on the case's file alone.
  write_at(project / "src" / "old.ts", built - 1h);
  write_at(project / "src" / c.file, c.newer ? built + 1min : built - 1min);
  // Writing into a subfolder makes the subfolder new too, so its time is set back and only the
  // nested file is newer than the build.
  if (fs::path(c.file).has_parent_path())
    fs::last_write_time(project / "src" / fs::path(c.file).parent_path(), built - 1h);

  EXPECT_EQ(proxies::proxy_sources_newer(built, fs::directory_iterator(project / "src")), c.counts);
  EXPECT_EQ(proxies::rebuild_wanted(project), c.counts);
}

// x.d.ts counts because its name ends in .ts. A name that is just .ts, a.TS and a.tsx do not
// count, and sub/y.ts is one level too deep.
INSTANTIATE_TEST_SUITE_P(Cases, SourcesNewer,
                         ::testing::Values(SourceCase{"NewerTs", "index.ts", true, true},
                                           SourceCase{"NewerDeclaration", "x.d.ts", true, true},
                                           SourceCase{"OlderTs", "index.ts", false, false},
                                           SourceCase{"OneLevelDown", "sub/y.ts", true, false},
                                           SourceCase{"NamedDotTs", ".ts", true, false},
                                           SourceCase{"UpperCaseExtension", "a.TS", true, false},
                                           SourceCase{"OtherExtension", "a.tsx", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProxyProject, DirectoryNamedTsCountsLikeAFile) {
  make_project(built);
  fs::create_directories(project / "src" / "generated.ts");
  fs::last_write_time(project / "src" / "generated.ts", built + 1min);
  EXPECT_TRUE(proxies::rebuild_wanted(project));
}

// With no dist/index.js a build is wanted. Once a build exists, a src that cannot be listed also
// asks for one.
TEST_F(ProxyProject, RebuildWantedWithoutBuildOrWithUnlistableSrc) {
  fs::create_directories(project / "src");
  EXPECT_TRUE(proxies::rebuild_wanted(project));
  fs::remove(project / "src");
  write_at(project / "dist" / "index.js", built);
  write_bytes(project / "src", "a file, not a folder");
  EXPECT_TRUE(proxies::rebuild_wanted(project));
}

TEST_F(ProxyProject, NewerSourceRebuildsWithNpmInTheProjectFolder) {
  make_project(built);
  write_at(project / "src" / "x.d.ts", built + 1min);
  auto program = prepare();
  ASSERT_TRUE(program) << program.error();
  EXPECT_EQ(*program, fs::canonical(project) / "dist" / "index.js");
  // npm runs run build in the canonical project folder, and the fake npm's output replaces the old
  // program.
  EXPECT_EQ(npm_runs(), fs::canonical(project).string() + " run build\n");
  EXPECT_EQ(read_bytes(*program), "console.log(\"built by fake npm\");\n");
}

TEST_F(ProxyProject, UpToDateBuildIsNotRebuilt) {
  make_project(built);
  write_at(project / "src" / "index.ts", built - 1min);
  // A newer file in a subfolder does not count, so npm is not run.
  write_at(project / "src" / "sub" / "y.ts", built + 1min);
  ASSERT_TRUE(prepare());
  EXPECT_EQ(npm_runs(), "");
}

TEST_F(ProxyProject, SrcThatIsAFileTriggersTheBuild) {
  write_at(project / "dist" / "index.js", built);
  write_bytes(project / "src", "not a folder");
  ASSERT_TRUE(prepare());
  EXPECT_NE(npm_runs(), "");
}

// With no src nothing is built, and the error names the canonical path where the program was
// expected.
TEST_F(ProxyProject, NeitherSrcNorBuildGivesTheFullPath) {
  fs::create_directories(project);
  EXPECT_EQ(prepare().error(),
            "kestrelway-ai-cli-proxy not found at " + (fs::canonical(project) / "dist" / "index.js").string());
  EXPECT_EQ(npm_runs(), "");
}

// With no project folder at all, canonicalizing fails and the OS error text is passed on.
TEST_F(ProxyProject, MissingProjectCannotBeMadeCanonical) {
  EXPECT_EQ(prepare().error(), "Cannot find kestrelway-ai-cli-proxy directory: No such file or directory (os error 2)");
}

// src without dist triggers a build, and the fake npm's exit code 3 appears in the error.
TEST_F(ProxyProject, FailingBuildGivesItsExitCode) {
  fs::create_directories(project / "src");
  ScopedEnv exit_code("KW_FAKE_NPM_EXIT", "3");
  EXPECT_EQ(prepare().error(), "kestrelway-ai-cli-proxy build failed (exit 3)");
}

TEST_F(ProxyProject, MissingNpmCannotRunTheBuild) {
  fs::create_directories(project / "src");
  ScopedEnv no_npm("PATH", "/nonexistent");
  EXPECT_EQ(prepare().error(),
            "Failed to run npm build for kestrelway-ai-cli-proxy: No such file or directory (os error 2)");
}

TEST_F(ProxyProject, ChattyBuildFinishesAndItsErrorsGoToTheLog) {
  fs::create_directories(project / "src");
  // About 1 MiB of output would fill a pipe and block the build if it were not read while waiting.
  // The build still finishes, and all of the output reaches claude's log.
  ScopedEnv noise("KW_FAKE_NPM_NOISE_KB", "1024");  // far more than a pipe holds
  ASSERT_TRUE(prepare());
  const auto log = proxy_log_text("claude");
  EXPECT_GT(log.size(), 1024u * 1024u);
  EXPECT_TRUE(log.ends_with("fake npm build done\n"));
}

TEST_F(ProxyProject, InstalledLayoutIsNeverBuilt) {
  make_project(built);
  write_at(project / "src" / "index.ts", built + 1min);
  auto installed = home.path() / "install";
  auto installed_program = installed / "resources" / proxies::kProxyDirName / "dist" / "index.js";
  write_bytes(installed_program, "installed");
  write_bytes(installed / "resources" / proxies::kProxyDirName / "src" / "index.ts", "newer sources");

  // The three layouts are a resource directory, an executable directory, and a resource directory
  // without the project that falls back to the executable one. Each returns the installed program
  // unchanged, and the newer installed sources do not start npm.
  for (ProxyLayout candidate : {ProxyLayout{installed, std::nullopt, layout.app_source_dir},
                                ProxyLayout{std::nullopt, installed, layout.app_source_dir},
                                ProxyLayout{home.path() / "nothing", installed, layout.app_source_dir}}) {
    ProxyLog log("claude");
    EXPECT_EQ(proxies::prepare_proxy(candidate, log).value(), installed_program);
  }
  EXPECT_EQ(npm_runs(), "");
}

TEST_F(ProxyProject, ResourceDirectoryComesBeforeTheExecutableDirectory) {
  auto first = home.path() / "res";
  auto second = home.path() / "exe";
  for (const auto& base : {first, second})
    write_bytes(base / "resources" / proxies::kProxyDirName / "dist" / "index.js", "x");
  // Both bases hold the project and the resource directory wins; an installed project found this
  // way is not marked as development.
  auto found = proxies::find_proxy_dir({first, second, layout.app_source_dir});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->dir, first / "resources" / proxies::kProxyDirName);
  EXPECT_FALSE(found->development);
}

// A build without the development layout never looks into a checkout nor
// builds there: a missing part is named, with where it was looked for.
TEST_F(ProxyProject, WithoutTheDevelopmentLayoutAMissingPartIsNamedAndNothingIsBuilt) {
  make_project(built);  // a checkout that would be rebuilt, were it looked at
  write_at(project / "src" / "index.ts", built + 1min);
  const fs::path res = home.path() / "res", exe = home.path() / "exe";
  const ProxyLayout installed{res, exe, std::nullopt};

  ProxyLog log("claude");
  // Both installed places are named in the order searched. The checkout is not used because this
  // layout has no app_source_dir.
  EXPECT_EQ(proxies::prepare_proxy(installed, log).error(),
            "Cannot find kestrelway-ai-cli-proxy directory: kestrelway-ai-cli-proxy is missing from the program's "
            "resources (looked for " +
                (res / "resources" / proxies::kProxyDirName).string() + ", " +
                (exe / "resources" / proxies::kProxyDirName).string() + ")");

  // The project is installed without its built program.
  write_bytes(exe / "resources" / proxies::kProxyDirName / "src" / "index.ts", "sources only");
  // Once the executable directory holds the project without dist, the error names the missing
  // program there instead.
  EXPECT_EQ(proxies::prepare_proxy(installed, log).error(),
            "kestrelway-ai-cli-proxy not found at " +
                (exe / "resources" / proxies::kProxyDirName / "dist" / "index.js").string());
  EXPECT_EQ(npm_runs(), "");
}

}  // namespace
}  // namespace kw::test
