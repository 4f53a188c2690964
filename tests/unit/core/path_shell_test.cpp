// The path group's well-known directories through the whole program (the
// browser shell): the XDG base-directory rules for the user's folders, and
// paths joined to a directory that must stay inside it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/browser_shell.hpp"
#include "support/temp_home.hpp"

namespace kw::test {
namespace {

using json = nlohmann::json;

// No bus is needed here; each test chooses the environment its shell starts with.
class PathThroughShell : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!BrowserShell::built()) GTEST_SKIP() << "this build has no browser shell";
  }

  std::unique_ptr<BrowserShell> start_shell(std::vector<std::pair<std::string, std::string>> env) {
    auto shell = BrowserShell::start(home.path(), std::move(env));
    if (!shell) ADD_FAILURE() << shell.error();
    return shell ? std::move(*shell) : nullptr;
  }

  // Asks the shell to resolve a named directory with no joined path.
  json directory(BrowserShell& shell, const std::string& name) {
    return shell.invoke("plugin:path|resolve_directory", {{"directory", name}});
  }

  TempHome home;
  // Initialised after `home` by declaration order, and used as $HOME in the expectations.
  std::string h = home.path().string();
};

// A relative or empty XDG home is treated as unset, so the defaults under $HOME apply.
TEST_F(PathThroughShell, RelativeOrEmptyXdgHomesAreIgnored) {
  auto shell = start_shell({{"XDG_CONFIG_HOME", "relative/config"}, {"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", ""}});
  ASSERT_TRUE(shell);
  EXPECT_EQ(directory(*shell, "config"), (json{{"ok", h + "/.config"}}));
  EXPECT_EQ(directory(*shell, "data"), (json{{"ok", h + "/.local/share"}}));
  EXPECT_EQ(directory(*shell, "cache"), (json{{"ok", h + "/.cache"}}));
  EXPECT_EQ(directory(*shell, "home"), (json{{"ok", h}}));
}

// The user-dirs file is read from the configured config home. Spaces around key and "=" are
// accepted, $HOME is expanded, a trailing slash is trimmed, a relative value is dropped and a
// repeated key keeps its last value.
TEST_F(PathThroughShell, AbsoluteXdgHomesAndTheUserDirsFileAreFollowed) {
  write_bytes(home.path() / "xc" / "user-dirs.dirs",
              "# written by xdg-user-dirs-update\n"
              "XDG_DOCUMENTS_DIR=\"$HOME/My Documents\"\n"
              "  XDG_MUSIC_DIR = \"/srv/music/\"\n"
              "XDG_VIDEOS_DIR=\"videos\"\n"  // neither under $HOME nor absolute: ignored
              "XDG_DOWNLOAD_DIR=\"$HOME/old\"\n"
              "XDG_DOWNLOAD_DIR=\"$HOME\"\n");  // the last line for a key counts
  // An absolute cache home outside $HOME is still followed.
  auto shell =
      start_shell({{"XDG_CONFIG_HOME", h + "/xc"}, {"XDG_DATA_HOME", h + "/xd"}, {"XDG_CACHE_HOME", "/var/c"}});
  ASSERT_TRUE(shell);
  EXPECT_EQ(directory(*shell, "config"), (json{{"ok", h + "/xc"}}));
  EXPECT_EQ(directory(*shell, "data"), (json{{"ok", h + "/xd"}}));
  EXPECT_EQ(directory(*shell, "cache"), (json{{"ok", "/var/c"}}));
  EXPECT_EQ(directory(*shell, "document"), (json{{"ok", h + "/My Documents"}}));
  EXPECT_EQ(directory(*shell, "music"), (json{{"ok", "/srv/music"}}));
  EXPECT_EQ(directory(*shell, "download"), (json{{"ok", h}}));
  // Desktop is not in the file yet resolves to $HOME/Desktop, while video and picture answer an
  // error.
  EXPECT_EQ(directory(*shell, "desktop"), (json{{"ok", h + "/Desktop"}}));
  EXPECT_EQ(directory(*shell, "video"), (json{{"error", "the video directory is not set for this user"}}));
  EXPECT_EQ(directory(*shell, "picture"), (json{{"error", "the picture directory is not set for this user"}}));
}

// Joins resolve "." and ".." by text, keep a trailing slash, treat "..hidden" as a plain name and
// refuse any result above the directory; an absolute path gets its own error.
TEST_F(PathThroughShell, AJoinedPathStaysInsideTheDirectory) {
  auto shell = start_shell({});
  ASSERT_TRUE(shell);
  struct Case {
    std::string path;
    json answer;
  };
  for (const Case& c : {
           Case{"notes/today.txt", {{"ok", h + "/notes/today.txt"}}},
           Case{"a/../b", {{"ok", h + "/b"}}},
           Case{"./a//b/", {{"ok", h + "/a/b/"}}},
           Case{"..hidden", {{"ok", h + "/..hidden"}}},
           Case{".", {{"ok", h}}},
           Case{"a/..", {{"ok", h}}},
           Case{"../../etc/passwd", {{"error", "path `../../etc/passwd` leads outside the directory"}}},
           Case{"a/../../x", {{"error", "path `a/../../x` leads outside the directory"}}},
           Case{"..", {{"error", "path `..` leads outside the directory"}}},
           Case{"/etc/passwd", {{"error", "path `/etc/passwd` must be relative to the directory"}}},
       }) {
    // The path is joined to the home directory, so every expected answer is rooted at `h`.
    EXPECT_EQ(shell->invoke("plugin:path|resolve_directory", {{"directory", "home"}, {"path", c.path}}), c.answer)
        << c.path;
  }
}

}  // namespace
}  // namespace kw::test
