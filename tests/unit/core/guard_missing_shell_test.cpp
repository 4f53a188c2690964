// An installed program finds the process guard in its own lib folder only: a
// copy without it cannot start the server and names the file it looked for,
// rather than taking the guard of the tree it was built in.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/browser_shell.hpp"
#include "support/temp_home.hpp"

namespace kw::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

TEST(GuardMissing, AnInstalledProgramWithoutItsGuardNamesTheMissingFile) {
  if (!BrowserShell::built()) GTEST_SKIP() << "this build has no browser shell";
  TempHome home;
  const fs::path prefix = home.path() / "prefix";
  const fs::path resources = prefix / "share" / "kestrelway-ai-desktop" / "resources";
  fs::create_directories(resources / "kestrelway-ai-server");
  fs::create_directories(prefix / "bin");
  fs::copy_file(fs::path(KW_REPO_DIR) / "dev" / "bin" / "uv", resources / "uv");
  const fs::path program = prefix / "bin" / "kestrelway-ai-browser-shell";
  std::error_code ec;
  fs::create_hard_link(BrowserShell::built_program(), program, ec);
  if (ec) fs::copy_file(BrowserShell::built_program(), program);

  auto shell = BrowserShell::start(home.path(), {}, program);
  ASSERT_TRUE(shell) << shell.error();
  const fs::path missing = prefix / "lib" / "kestrelway-ai-desktop" / KW_GUARD_NAME;
  EXPECT_EQ((*shell)->invoke("start_server"),
            (json{{"error", "Failed to start server: the process guard is missing: " + missing.string()}}));
}

}  // namespace
}  // namespace kw::test
