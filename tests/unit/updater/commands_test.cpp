/*
 * Tests the updater's command entry points: the check_for_updates command and the shell plugin
 * dispatcher handle_updater_plugin. The fixture serves a signed manifest from a loopback feed.
 * run_command awaits the command's task, while run_plugin turns the plugin's respond callback into
 * a future and waits on it. Tests compare the JSON answers and error texts, and check that a check
 * never fetches the package at /pkg.
 */
#include "updater/commands.hpp"

#include <gtest/gtest.h>

#include <future>

#include "shell/plugins/updater_calls.hpp"
#include "support/local_ports.hpp"
#include "support/manual_shell.hpp"
#include "support/scoped_env.hpp"
#include "support/server_fixtures.hpp"
#include "support/temp_home.hpp"
#include "support/update_feed.hpp"
#include "support/updater_switches.hpp"
#include "updater/manifest.hpp"
#include "updater/restart.hpp"
#include "updater/updater.hpp"

namespace kw::updater {
namespace {

using commands::CommandResult;

// The built-in configuration, pointed at a loopback feed and our own key
// through the two environment variables, as the whole program would be.
class UpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips the test unless the build honours the override variables, because the endpoint and key
    // set below would otherwise be ignored.
    KW_SKIP_WITHOUT_UPDATER_SWITCHES();
    keys_ = test::make_minisign_keys(home_.path() / "keys");
    package_ = home_.path() / "kestrelway-ai-desktop";
    test::write_bytes(package_, "new program");
    // The ScopedEnv values sit in optionals so they can be set here, once the feed URL and keys
    // exist; they are restored when the fixture is destroyed.
    endpoint_.emplace(test::kUpdateEndpointVariable, feed_.url("/latest.json"));
    pubkey_.emplace(test::kUpdatePubkeyVariable, keys_.public_base64);
  }

  // Signs the local package with the fixture's key using the prehashed algorithm and serves a
  // manifest for the current platform; nothing is served at /pkg, so any download would show up as
  // a hit there.
  void publish(const std::string& version) {
    feed_.set("/latest.json", {200,
                               test::manifest_json(version, current_platform(), feed_.url("/pkg"),
                                                   test::minisign_sign(keys_, package_, test::SignAs::Prehashed)),
                               ""});
  }

  // Runs the command on the manual shell and blocks until its task completes.
  CommandResult run_command() { return test::await_task(check_for_updates(commands::Invocation(shell_, "main"))); }

  CommandResult run_plugin(std::string_view name) {
    std::promise<CommandResult> done;
    auto answer = done.get_future();
    commands::CommandCall call;
    call.name = std::string(name);
    call.shell = shell_;
    // The callback captures done by reference, so it must fire before run_plugin returns;
    // answer.get() below blocks until it does.
    call.respond = [&](CommandResult r) { done.set_value(std::move(r)); };
    // A false result means the dispatcher declined the call name.
    EXPECT_TRUE(shell::handle_updater_plugin(call, shell_->context()));
    return answer.get();
  }

  test::TempHome home_;
  test::FeedServer feed_;
  test::MinisignKeys keys_;
  std::filesystem::path package_;
  std::optional<test::ScopedEnv> endpoint_, pubkey_;
  std::shared_ptr<test::ManualShell> shell_ = std::make_shared<test::ManualShell>();
};

// The running version is 0.1.0-alpha.4, as the plugin record below shows. alpha.10 is newer
// because 10 and 4 compare as numbers, so the answer is the version text. Equal (alpha.4) and
// older (alpha.3) releases both answer null.
TEST_F(UpdateCommands, CheckForUpdatesAnswersTheNewVersionOrNull) {
  publish("0.1.0-alpha.10");
  EXPECT_EQ(run_command(), json("0.1.0-alpha.10"));
  EXPECT_EQ(feed_.hits("/pkg"), 0);
  publish("0.1.0-alpha.4");
  EXPECT_EQ(run_command(), json(nullptr));
  publish("0.1.0-alpha.3");
  EXPECT_EQ(run_command(), json(nullptr));
}

// Fetch and manifest failures carry the "Update check failed: " prefix. A bad public key fails
// earlier, while the updater is being built, and gets "Updater error: " instead. The unreachable
// endpoint is scoped so that the later cases reach the live feed again.
TEST_F(UpdateCommands, CheckForUpdatesFailuresCarryTheirTemplates) {
  std::string dead = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/latest.json";
  {
    test::ScopedEnv unreachable(test::kUpdateEndpointVariable, dead);
    EXPECT_EQ(run_command().error(), "Update check failed: Could not fetch " + dead + ": could not connect");
  }
  feed_.set("/latest.json", {200, "{}", ""});
  EXPECT_EQ(run_command().error(), "Update check failed: Invalid update manifest: no \"version\" text");
  test::ScopedEnv bad_key(test::kUpdatePubkeyVariable, "!!");
  EXPECT_EQ(run_command().error(), "Updater error: Invalid public key: not base64");
}

// The plugin answers a full record with version, currentVersion, date and body, where the command
// answers only the version text.
TEST_F(UpdateCommands, ThePageCheckAnswersTheUpdateRecord) {
  publish("0.2.0");
  EXPECT_EQ(run_plugin(config::plugin::kUpdaterCheck), (json{{"version", "0.2.0"},
                                                             {"currentVersion", "0.1.0-alpha.4"},
                                                             {"date", "2025-03-01T12:00:00Z"},
                                                             {"body", "Release 0.2.0"}}));
  publish("0.0.1");
  EXPECT_EQ(run_plugin(config::plugin::kUpdaterCheck), json(nullptr));
  // Nothing newer: nothing is downloaded and the running program stays.
  EXPECT_EQ(run_plugin(config::plugin::kUpdaterDownloadAndInstall).error(), "No update is available");
  EXPECT_EQ(feed_.hits("/pkg"), 0);
}

// A call under another plugin name is declined without setting the restart flag; the restart call
// only raises restart_requested and answers null.
TEST_F(UpdateCommands, RestartIsMarkedAndOtherCallsAreNotOurs) {
  commands::CommandCall other;
  other.name = std::string(config::plugin::kShellOpen);
  other.shell = shell_;
  EXPECT_FALSE(shell::handle_updater_plugin(other, shell_->context()));
  EXPECT_FALSE(restart_requested());
  EXPECT_EQ(run_plugin(config::plugin::kProcessRestart), json(nullptr));
  EXPECT_TRUE(restart_requested());
}

}  // namespace
}  // namespace kw::updater
