// Updates through the whole program (the browser shell): the command
// check_for_updates, the page's updater calls and their window rule, and an
// update installed over a copy of the program in a temporary prefix followed
// by the restart into it.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "server/port_listeners.hpp"
#include "support/browser_shell.hpp"
#include "support/local_ports.hpp"
#include "support/process_watch.hpp"
#include "support/temp_home.hpp"
#include "support/update_feed.hpp"
#include "support/updater_switches.hpp"
#include "updater/manifest.hpp"

namespace kw::test {
namespace {

using json = nlohmann::json;

// The same binary is used by BrowserShell::start and copied into a temporary prefix for the
// install tests.
const std::filesystem::path kShellProgram = std::filesystem::path(KW_BUILD_DIR) / "kestrelway-ai-browser-shell";
constexpr const char* kListening = "shell listening on http://127.0.0.1:";
// Time allowed for each shell to print its listening line, including the restarted one.
constexpr auto kLineWait = std::chrono::seconds(30);

// One line of the child's output, or "" when none comes in time.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  // The line is built one byte at a time. Nothing past the newline is consumed, so a later line on
  // the same pipe is left for the next call.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // An empty result means the deadline passed, poll failed, or poll reported no data. Any
    // characters read before that are dropped.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char c = 0;
    // EOF or a read error also gives "".
    if (::read(fd, &c, 1) != 1) return "";
    if (c == '\n') return line;
    line += c;
  }
}

// The whole file; the program file is large, so it is read in one go.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The string is sized from file_size, and all of it is read in one call.
  std::string bytes(std::filesystem::file_size(path), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

class UpdatesThroughShell : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kShellProgram)) GTEST_SKIP() << "the browser shell is not built here";
    // Tests skip unless this build has the updater test switches.
    KW_SKIP_WITHOUT_UPDATER_SWITCHES();
    keys = make_minisign_keys(home.path() / "keys");
    // The order matters: env[1] is the update endpoint, and AnUnreachableFeedFailsTheCheck
    // replaces it by index.
    env = {{"KESTRELWAY_AI_PORT", std::to_string(free_port())},
           {kUpdateEndpointVariable, feed.url("/latest.json")},
           {kUpdatePubkeyVariable, keys.public_base64}};
  }

  // Publishes `version` with `package` as its program file, signed by our key.
  void publish(const std::string& version, const std::filesystem::path& package) {
    // The package is signed as prehashed with the test's key. The shell checks it against the
    // public key given in env.
    std::string signature = minisign_sign(keys, package, SignAs::Prehashed);
    // /pkg and the manifest are replaced together, so the manifest always names the package just
    // published.
    feed.set("/pkg", {200, file_bytes(package), ""});
    feed.set("/latest.json",
             {200, manifest_json(version, updater::current_platform(), feed.url("/pkg"), signature), ""});
  }

  TempHome home;
  FeedServer feed;
  MinisignKeys keys;
  std::vector<std::pair<std::string, std::string>> env;
};

TEST_F(UpdatesThroughShell, CheckForUpdatesAnswersThroughTheDispatcher) {
  auto shell = BrowserShell::start(home.path(), env);
  ASSERT_TRUE(shell) << shell.error();
  auto package = home.path() / "release" / "program";
  write_bytes(package, "program");
  publish("0.1.0-beta.1", package);
  // The check only reads the manifest, so /pkg is never requested.
  EXPECT_EQ((*shell)->invoke("check_for_updates"), (json{{"ok", "0.1.0-beta.1"}}));
  EXPECT_EQ(feed.hits("/pkg"), 0);
  publish("0.1.0-alpha.4", package);
  // Publishing the shell's own version (see currentVersion below) means no update is available, so
  // the answer is null.
  EXPECT_EQ((*shell)->invoke("check_for_updates"), (json{{"ok", nullptr}}));
  // Own commands pass from every window.
  EXPECT_EQ((*shell)->invoke("check_for_updates", json::object(), "away-overlay"), (json{{"ok", nullptr}}));
}

TEST_F(UpdatesThroughShell, AnUnreachableFeedFailsTheCheck) {
  // The URL uses a port with nothing listening, so the connect fails.
  std::string dead = "http://127.0.0.1:" + std::to_string(free_port()) + "/latest.json";
  env[1].second = dead;
  auto shell = BrowserShell::start(home.path(), env);
  ASSERT_TRUE(shell) << shell.error();
  // check_for_updates adds "Update check failed: " to the updater's message. The plugin command
  // returns the bare message.
  EXPECT_EQ((*shell)->invoke("check_for_updates"),
            (json{{"error", "Update check failed: Could not fetch " + dead + ": could not connect"}}));
  EXPECT_EQ((*shell)->invoke("plugin:updater|check"),
            (json{{"error", "Could not fetch " + dead + ": could not connect"}}));
}

TEST_F(UpdatesThroughShell, ThePageUpdaterAnswersOnlyTheMainWindow) {
  auto shell = BrowserShell::start(home.path(), env);
  ASSERT_TRUE(shell) << shell.error();
  auto package = home.path() / "release" / "program";
  write_bytes(package, "program");
  publish("0.2.0", package);
  // The answer reports the shell's built-in version next to the published one, with the date and
  // notes from the manifest.
  EXPECT_EQ((*shell)->invoke("plugin:updater|check"), (json{{"ok",
                                                             {{"version", "0.2.0"},
                                                              {"currentVersion", "0.1.0-alpha.4"},
                                                              {"date", "2025-03-01T12:00:00Z"},
                                                              {"body", "Release 0.2.0"}}}}));
  for (const char* command :
       {"plugin:updater|check", "plugin:updater|download_and_install", "plugin:process|restart"}) {
    // The updater and restart commands are refused from the away-overlay window.
    EXPECT_EQ((*shell)->invoke(command, json::object(), "away-overlay"),
              (json{{"error", std::string(command) + " not allowed on window \"away-overlay\""}}));
  }
  // None of the refused calls downloaded the package, and the shell is still running.
  EXPECT_EQ(feed.hits("/pkg"), 0);
  EXPECT_TRUE(process_alive((*shell)->pid()));
}

TEST_F(UpdatesThroughShell, AnInstalledUpdateReplacesTheProgramAndTheRestartRunsIt) {
  // The program installed in a temporary prefix, and a release whose program differs from it.
  auto installed = home.path() / "prefix" / "bin" / "kestrelway-ai-browser-shell";
  std::filesystem::create_directories(installed.parent_path());
  // The shell is installed as a copy so the update overwrites that copy and not the built binary.
  std::filesystem::copy_file(kShellProgram, installed);
  auto release = home.path() / "release" / "kestrelway-ai-browser-shell";
  const std::string program_bytes = file_bytes(kShellProgram);
  // The release is the real program with extra bytes at the end. It still runs after installing,
  // and its file differs from the installed one.
  const std::string release_bytes = program_bytes + "\nrelease 0.2.0\n";
  write_bytes(release, release_bytes);
  std::filesystem::permissions(release, std::filesystem::perms(0755));
  publish("0.2.0", release);

  // The shell is spawned directly instead of through BrowserShell. The test needs to own the
  // stdout pipe, which the restarted process inherits, and the child's pid.
  const std::uint16_t harness = free_port();
  platform::SpawnOptions options;
  options.program = installed;
  options.env = env;
  options.env.emplace_back("HOME", home.path().string());
  options.env.emplace_back("KESTRELWAY_AI_SHELL_PORT", std::to_string(harness));
  options.out = platform::StreamSpec::pipe();
  auto child = platform::spawn(options);
  ASSERT_TRUE(child) << child.error();
  // Kills the old process tree on every way out of the test, including a failed ASSERT.
  struct Killer {
    platform::ChildProcess& child;
    ~Killer() {
      platform::kill_tree(child.pid());
      (void)child.wait();
    }
  } killer{*child};
  ASSERT_TRUE(read_line(child->stdout_fd(), kLineWait).starts_with(kListening));

  // This invoke sends no window field, unlike the next test's.
  auto invoke = [&](const std::string& cmd) {
    httplib::Client client("127.0.0.1", harness);
    client.set_read_timeout(std::chrono::seconds(60));
    auto res = client.Post("/invoke", json{{"cmd", cmd}, {"args", json::object()}}.dump(), "application/json");
    return res ? json::parse(res->body, nullptr, false) : json{{"transport", "failed"}};
  };
  // A tampered download is refused and the installed program stays.
  feed.set("/pkg", {200, release_bytes + "x", ""});
  // The signature covers release_bytes, so serving one extra byte must fail the check before
  // anything is written.
  EXPECT_EQ(invoke("plugin:updater|download_and_install"),
            (json{{"error", "Signature verification failed: the package does not match its signature"}}));
  EXPECT_TRUE(file_bytes(installed) == program_bytes);

  // Republishing restores the correct package at /pkg.
  publish("0.2.0", release);
  EXPECT_EQ(invoke("plugin:updater|download_and_install"), (json{{"ok", nullptr}}));
  EXPECT_TRUE(file_bytes(installed) == release_bytes);
  // The replaced file keeps its owner-execute bit, so the restart can run it.
  EXPECT_EQ(std::filesystem::status(installed).permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::owner_exec);
  // The bin directory holds only the installed file, so the install left no temporary file beside
  // it.
  EXPECT_EQ(std::vector<std::filesystem::path>(std::filesystem::directory_iterator(installed.parent_path()), {}),
            std::vector<std::filesystem::path>{installed});

  // The restart ends this process (with the exit clean-up) and a new process
  // of the installed file starts once it has gone; it inherits our output.
  EXPECT_EQ(invoke("plugin:process|restart"), (json{{"ok", nullptr}}));
  std::optional<int> status;
  // status is set only once try_wait reports that the old process has exited.
  EXPECT_TRUE(eventually([&] {
    auto exited = child->try_wait();
    if (exited && *exited) status = **exited;
    return status.has_value();
  })) << "the old process ends";
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << "the old process ends as for any exit";
  // The new process writes its listening line to the same inherited pipe.
  ASSERT_TRUE(read_line(child->stdout_fd(), kLineWait).starts_with(kListening)) << "the program started again";
  // The restarted pid is found as the only process listening on the harness port.
  auto listeners = server::port_listeners(harness);
  ASSERT_TRUE(listeners);
  ASSERT_EQ(listeners->size(), 1u);
  ASSERT_EQ(listeners->front().pids.size(), 1u);
  const pid_t restarted = listeners->front().pids.front();
  // The old Killer covers only the first child, so the restarted process gets its own clean-up.
  struct NewKiller {
    pid_t pid;
    ~NewKiller() { platform::kill_tree(pid); }
  } new_killer{restarted};
  EXPECT_NE(restarted, child->pid());
  std::error_code ec;
  // The new process runs the installed file from the prefix.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(restarted) + "/exe", ec), installed);
  // The restarted program still reports its built-in version, so the feed's 0.2.0 is still
  // offered.
  EXPECT_TRUE(eventually([&] {
    return invoke("check_for_updates") == json{{"ok", "0.2.0"}};
  })) << "the restarted program answers; it still reports its built-in version";
}

TEST_F(UpdatesThroughShell, DownloadHoldsAVerifiedPackageAndInstallPutsItInPlace) {
  auto installed = home.path() / "prefix" / "bin" / "kestrelway-ai-browser-shell";
  std::filesystem::create_directories(installed.parent_path());
  std::filesystem::copy_file(kShellProgram, installed);
  const std::string program_bytes = file_bytes(kShellProgram);
  auto release = home.path() / "release" / "kestrelway-ai-browser-shell";
  const std::string release_bytes = program_bytes + "\nrelease 0.2.0\n";
  write_bytes(release, release_bytes);
  publish("0.2.0", release);

  const std::uint16_t harness = free_port();
  platform::SpawnOptions options;
  options.program = installed;
  options.env = env;
  options.env.emplace_back("HOME", home.path().string());
  options.env.emplace_back("KESTRELWAY_AI_SHELL_PORT", std::to_string(harness));
  options.out = platform::StreamSpec::pipe();
  auto child = platform::spawn(options);
  ASSERT_TRUE(child) << child.error();
  struct Killer {
    platform::ChildProcess& child;
    ~Killer() {
      platform::kill_tree(child.pid());
      (void)child.wait();
    }
  } killer{*child};
  ASSERT_TRUE(read_line(child->stdout_fd(), kLineWait).starts_with(kListening));
  // This invoke can also send arguments and a window name.
  auto invoke = [&](const std::string& cmd, const json& args = json::object(), const std::string& window = "main") {
    httplib::Client client("127.0.0.1", harness);
    client.set_read_timeout(std::chrono::seconds(60));
    auto res =
        client.Post("/invoke", json{{"cmd", cmd}, {"args", args}, {"window", window}}.dump(), "application/json");
    return res ? json::parse(res->body, nullptr, false) : json{{"transport", "failed"}};
  };

  // A download that does not verify is refused and holds nothing.
  feed.set("/pkg", {200, release_bytes + "x", ""});
  EXPECT_EQ(invoke("plugin:updater|download"),
            (json{{"error", "Signature verification failed: the package does not match its signature"}}));
  publish("0.2.0", release);
  // download verifies and holds the package, answering with a numeric resource id (rid). Nothing
  // is installed yet.
  auto downloaded = invoke("plugin:updater|download");
  ASSERT_TRUE(downloaded.contains("ok")) << downloaded;
  EXPECT_EQ(downloaded["ok"]["version"], "0.2.0");
  const json rid = downloaded["ok"]["rid"];
  ASSERT_TRUE(rid.is_number_unsigned()) << downloaded;
  EXPECT_TRUE(file_bytes(installed) == program_bytes) << "downloading installs nothing";

  struct Case {
    json args;
    std::string error;
  };
  // Three argument errors in turn: a missing rid, a rid that is not a number, and a rid that is
  // not held.
  for (const Case& c : {Case{json::object(), "missing argument `rid`"},
                        Case{{{"rid", "one"}}, "argument `rid` must be a whole number from 1 to 4294967295"},
                        Case{{{"rid", rid.get<std::uint32_t>() + 1000}},
                             "resource id " + std::to_string(rid.get<std::uint32_t>() + 1000) + " not found"}}) {
    EXPECT_EQ(invoke("plugin:updater|install", c.args), (json{{"error", c.error}})) << c.args;
  }
  EXPECT_EQ(invoke("plugin:updater|install", {{"rid", rid}}, "away-overlay"),
            (json{{"error", "plugin:updater|install not allowed on window \"away-overlay\""}}));
  EXPECT_TRUE(file_bytes(installed) == program_bytes);

  // The held package is installed. Its rid is then released, so a second install reports it not
  // found.
  EXPECT_EQ(invoke("plugin:updater|install", {{"rid", rid}}), (json{{"ok", nullptr}}));
  EXPECT_TRUE(file_bytes(installed) == release_bytes);
  EXPECT_EQ(invoke("plugin:updater|install", {{"rid", rid}}),
            (json{{"error", "resource id " + rid.dump() + " not found"}}))
      << "an installed package is no longer held";

  // A package held by a page goes when the page reloads.
  auto again = invoke("plugin:updater|download");
  ASSERT_TRUE(again.contains("ok")) << again;
  httplib::Client page("127.0.0.1", harness);
  // Loading the page counts as a reload, which drops the packages that page held.
  ASSERT_TRUE(page.Get("/index.html"));
  EXPECT_EQ(invoke("plugin:updater|install", {{"rid", again["ok"]["rid"]}}),
            (json{{"error", "resource id " + again["ok"]["rid"].dump() + " not found"}}));
}

}  // namespace
}  // namespace kw::test
