// The URL opener through the whole program (the browser shell), with the
// desktop's services played by the test: a file manager of its own on a
// private session bus, and a default handler that records what it is given
// (a desktop entry under the test's own XDG folders).
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/browser_shell.hpp"
#include "support/desktop_bus.hpp"
#include "support/process_watch.hpp"
#include "support/temp_home.hpp"

namespace kw::test {
namespace {

using json = nlohmann::json;

// Each test gets a private bus and a recorder script that the test's own XDG folders make the
// default handler for folders and for https addresses, so what the shell opens is written to
// `opened`.
class OpenerThroughShell : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!BrowserShell::built()) GTEST_SKIP() << "this build has no browser shell";
    auto started = PrivateBus::start();
    ASSERT_TRUE(started) << started.error();
    // The bus is moved in only after a successful start.
    bus.emplace(std::move(*started));
    // The default handler of folders and web addresses: a script that appends its argument to a file.
    auto data = home.path() / "xdg-data";
    auto config = home.path() / "xdg-config";
    // The script appends its first argument and a newline, so successive opens pile up as lines
    // and handler_got compares the whole file.
    write_bytes(home.path() / "recorder", "#!/bin/sh\nprintf '%s\\n' \"$1\" >>\"" + opened.string() + "\"\n");
    // Mode 0755 makes the script executable, which running it through the desktop entry's Exec
    // line requires.
    std::filesystem::permissions(home.path() / "recorder", std::filesystem::perms(0755));
    // The desktop entry runs the script with the URI as its argument and claims folders and the
    // https scheme.
    write_bytes(data / "applications" / "kw-recorder.desktop",
                "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + (home.path() / "recorder").string() +
                    " %u\nMimeType=inode/directory;x-scheme-handler/https;\n");
    // mimeapps.list makes the recorder the default for both types claimed above.
    write_bytes(config / "mimeapps.list",
                "[Default Applications]\ninode/directory=kw-recorder.desktop\n"
                "x-scheme-handler/https=kw-recorder.desktop\n");
    // XDG_DATA_DIRS is set to the test's folder as well, so application lookup is confined to the
    // test's entry.
    env = {{"DBUS_SESSION_BUS_ADDRESS", bus->address()},
           {"XDG_DATA_HOME", data.string()},
           {"XDG_CONFIG_HOME", config.string()},
           {"XDG_DATA_DIRS", data.string()}};
  }

  std::unique_ptr<BrowserShell> start_shell() {
    auto shell = BrowserShell::start(home.path(), env);
    if (!shell) ADD_FAILURE() << shell.error();
    return shell ? std::move(*shell) : nullptr;
  }

  // Waits for the recorder's lines to be `expected`.
  bool handler_got(const std::string& expected) {
    // Polls for up to ten seconds, since the handler runs in a separate process.
    return eventually([&] { return read_bytes(opened) == expected; }, std::chrono::seconds(10));
  }

  TempHome home;
  std::optional<PrivateBus> bus;
  // Declared after `home`, so `home` is already constructed when this path is built from it.
  std::filesystem::path opened = home.path() / "opened.txt";
  std::vector<std::pair<std::string, std::string>> env;
};

// Each path is made absolute and normalised, then sent as a percent-encoded file URI: a space
// becomes %20, ü becomes %C3%BC, a trailing slash is dropped and "inner/.." is resolved.
TEST_F(OpenerThroughShell, RevealAsksTheFileManagerToShowTheItem) {
  // Only the file manager is played; no notification or idle service is started.
  auto services = FakeDesktopServices::start(*bus, {.notification_caps = std::nullopt,
                                                    .file_manager = true,
                                                    .mutter_idle = std::nullopt,
                                                    .screensaver_idle = std::nullopt});
  ASSERT_TRUE(services) << services.error();
  auto shell = start_shell();
  ASSERT_TRUE(shell);
  auto folder = home.path() / "reports";
  write_bytes(folder / "my report ü.txt", "x");
  std::filesystem::create_directories(folder / "inner");
  const std::string base = "file://" + folder.string();
  struct Case {
    std::filesystem::path path;
    std::string uri;
  };
  for (const Case& c : {Case{folder / "my report ü.txt", base + "/my%20report%20%C3%BC.txt"},
                        Case{folder / "inner", base + "/inner"}, Case{folder.string() + "/inner/", base + "/inner"},
                        Case{folder / "inner" / ".." / "my report ü.txt", base + "/my%20report%20%C3%BC.txt"}}) {
    EXPECT_EQ(shell->invoke("plugin:opener|reveal_item_in_dir", {{"path", c.path.string()}}), (json{{"ok", nullptr}}));
    auto call = services->next_call();
    ASSERT_TRUE(call) << c.path;
    // One URI per call, with an empty startup id.
    EXPECT_EQ(*call, (json{{"call", "ShowItems"}, {"uris", {c.uri}}, {"startup_id", ""}})) << c.path;
  }
  EXPECT_FALSE(std::filesystem::exists(opened)) << "the file manager was asked, so nothing else opened";
}

// With no file manager on the bus, revealing a file opens the folder that holds it with the
// default folder handler.
TEST_F(OpenerThroughShell, WithoutAFileManagerTheFolderOpensWithTheDefaultHandler) {
  auto shell = start_shell();  // nothing owns the file manager's name on this bus
  ASSERT_TRUE(shell);
  auto folder = home.path() / "reports";
  write_bytes(folder / "report.txt", "x");
  EXPECT_EQ(shell->invoke("plugin:opener|reveal_item_in_dir", {{"path", (folder / "report.txt").string()}}),
            (json{{"ok", nullptr}}));
  // GIO hands a local folder to the handler as its path.
  EXPECT_TRUE(handler_got(folder.string() + "\n")) << read_bytes(opened);
}

// https addresses are passed on to the handler unchanged; a file URI is refused with an error
// quoting it.
TEST_F(OpenerThroughShell, OpenUrlHandsWebAddressesOfItsScopeToTheDefaultHandler) {
  auto shell = start_shell();
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->invoke("plugin:opener|open_url", {{"url", "https://example.org/a?b=1"}}), (json{{"ok", nullptr}}));
  EXPECT_TRUE(handler_got("https://example.org/a?b=1\n")) << read_bytes(opened);
  EXPECT_EQ(shell->invoke("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            (json{{"error", "Not allowed to open \"file:///etc/passwd\""}}));
}

// Scheme matching ignores case. The handler receives the scheme in lower case while the rest of
// the address keeps its case, as "/A" shows, and plugin:shell|open takes the same route.
TEST_F(OpenerThroughShell, SchemesMatchWhateverTheirCase) {
  auto shell = start_shell();
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->invoke("plugin:opener|open_url", {{"url", "HTTPS://example.org/A"}}), (json{{"ok", nullptr}}));
  EXPECT_TRUE(handler_got("https://example.org/A\n")) << read_bytes(opened);
  EXPECT_EQ(shell->invoke("plugin:shell|open", {{"path", "hTTpS://example.org/b"}}), (json{{"ok", nullptr}}));
  // The second open adds a line, so both addresses are expected in order.
  EXPECT_TRUE(handler_got("https://example.org/A\nhttps://example.org/b\n")) << read_bytes(opened);
  // Upper case does not get a file URI through, and the error quotes the address as it was given.
  EXPECT_EQ(shell->invoke("plugin:opener|open_url", {{"url", "FILE:///etc/passwd"}}),
            (json{{"error", "Not allowed to open \"FILE:///etc/passwd\""}}));
}

TEST_F(OpenerThroughShell, OpenCommandsRefuseArgumentsOfTheWrongType) {
  auto shell = start_shell();
  ASSERT_TRUE(shell);
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  // An array holding a URL is still not text; the `url` key is not a substitute for `path`.
  for (const Case& c :
       {Case{"plugin:opener|open_url", {{"url", 5}}, "argument `url` must be a text"},
        Case{"plugin:opener|open_url", {{"url", {"https://example.org"}}}, "argument `url` must be a text"},
        Case{"plugin:opener|open_url", json::object(), "missing argument `url`"},
        Case{"plugin:shell|open", {{"path", true}}, "argument `path` must be a text"},
        Case{"plugin:shell|open", {{"url", "https://example.org"}}, "missing argument `path`"}}) {
    EXPECT_EQ(shell->invoke(c.command, c.args), (json{{"error", c.error}})) << c.command << " " << c.args;
  }
  // No refused command reached the handler.
  EXPECT_FALSE(std::filesystem::exists(opened)) << "nothing was opened";
}

// Every refusal happens before the file manager is asked: missing or non-text arguments, relative
// or empty paths, and a path that does not exist, reported with the system's message.
TEST_F(OpenerThroughShell, RevealRefusesPathsItCannotShow) {
  auto services = FakeDesktopServices::start(*bus, {.notification_caps = std::nullopt,
                                                    .file_manager = true,
                                                    .mutter_idle = std::nullopt,
                                                    .screensaver_idle = std::nullopt});
  ASSERT_TRUE(services) << services.error();
  auto shell = start_shell();
  ASSERT_TRUE(shell);
  // A path under the temporary home that is never created.
  const std::string missing = (home.path() / "missing.txt").string();
  struct Case {
    json args;
    std::string error;
  };
  for (const Case& c :
       {Case{json::object(), "missing argument `path`"}, Case{{{"path", 7}}, "argument `path` must be a text"},
        Case{{{"path", "reports/report.txt"}}, "Cannot reveal \"reports/report.txt\": the path must be absolute"},
        Case{{{"path", ""}}, "Cannot reveal \"\": the path must be absolute"},
        Case{{{"path", missing}}, "Cannot reveal \"" + missing + "\": No such file or directory"}}) {
    EXPECT_EQ(shell->invoke("plugin:opener|reveal_item_in_dir", c.args), (json{{"error", c.error}})) << c.args;
  }
  // Half a second with no recorded call shows none of the refusals reached the bus.
  EXPECT_FALSE(services->next_call(std::chrono::milliseconds(500))) << "the file manager was never asked";
  // The window refusal is answered instead of the missing-file error, so the window is checked
  // first.
  EXPECT_EQ(shell->invoke("plugin:opener|reveal_item_in_dir", {{"path", missing}}, "away-overlay"),
            (json{{"error", "plugin:opener|reveal_item_in_dir not allowed on window \"away-overlay\""}}));
}

}  // namespace
}  // namespace kw::test
