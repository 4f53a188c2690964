/*
 * Drives start_proxy, stop_proxy, proxy_status and stop_all_proxies against real node processes
 * running the fake proxy fixture, installed under each test's own HOME. Environment switches steer
 * that program: it reads starting until the gate file holds open, it can stay silent, and it can
 * start a grandchild whose pid it logs. The proxy's state changes after the calls return, so tests
 * poll with eventually. The base's TearDown kills whatever is left.
 */
#include "proxies/proxy_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <regex>
#include <string>
#include <thread>

#include "platform/net.hpp"
#include "proxies/proxy_health.hpp"
#include "proxy_test_support.hpp"
#include "support/local_ports.hpp"
#include "support/process_watch.hpp"
#include "support/scoped_env.hpp"

namespace kw::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using proxies::proxy_status;
using proxies::start_proxy;
using proxies::stop_proxy;

// Real node processes running the fake proxy from an installed layout under HOME.
class ProxyProcess : public ProxyTest {
 protected:
  Status start(const std::string& provider, std::optional<std::uint16_t> on_port) {
    return start_proxy(registry, provider, on_port, layout);
  }
  std::string status_of(const std::string& provider) {
    return proxy_status(registry, provider).value()["status"].get<std::string>();
  }
  // Polls proxy_status until it reports the wanted status, since health changes after start
  // returns.
  bool reaches(const std::string& provider, const std::string& status) {
    return eventually([&] { return status_of(provider) == status; });
  }
  bool listening(std::uint16_t on_port) { return platform::tcp_connects(on_port, 300ms); }
  // The grandchild's pid, once the fake proxy has written it to its log.
  pid_t grandchild_of(const std::string& provider) {
    std::smatch match;
    // log lives outside the lambda because match keeps iterators into it; a string local to the
    // lambda would be gone before match[1] is read.
    std::string log;
    eventually([&] {
      log = proxy_log_text(provider);
      return std::regex_search(log, match, std::regex("grandchild=([0-9]+)"));
    });
    return match.empty() ? -1 : std::stoi(match[1]);
  }

  proxies::ProxyLayout layout = installed_fake_proxy(home.path() / "install");
  std::uint16_t port = free_port();
  fs::path gate = home.path() / "gate";
  // The gate file is named here but not written, so a started proxy reads starting until a test
  // writes open to it.
  ScopedEnv gate_env{"KW_FAKE_PROXY_GATE", gate.string()};
  // These switches are unset here, so a test turns them on only within its own scope, as
  // LiveProcessThatDoesNotListenIsReplaced does.
  ScopedEnv silent{"KW_FAKE_PROXY_SILENT", std::nullopt};
  ScopedEnv grandchild{"KW_FAKE_PROXY_GRANDCHILD", std::nullopt};
  ScopedEnv app_data{"APPDATA", std::nullopt};
};

TEST(DefaultProxyPort, ListedProvidersOnly) {
  EXPECT_EQ(proxies::default_proxy_port("claude"), 3456);
  EXPECT_EQ(proxies::default_proxy_port("anthropic"), 3456);
  EXPECT_EQ(proxies::default_proxy_port("gemini"), 3457);
  EXPECT_EQ(proxies::default_proxy_port("codex"), 3458);
  EXPECT_EQ(proxies::default_proxy_port("openai"), 3458);
  for (const char* other : {"Claude", "mistral", ""}) EXPECT_FALSE(proxies::default_proxy_port(other)) << other;
}

TEST_F(ProxyProcess, StartsReportsStartingThenRunningAndStops) {
  ASSERT_TRUE(start("claude", port)) << "start failed";
  const pid_t pid = pid_of("claude");
  // The process is up but the gate is still closed, so the status is starting on the requested
  // port.
  EXPECT_EQ(proxy_status(registry, "claude").value(),
            (json{{"provider", "claude"}, {"status", "starting"}, {"port", port}}));

  write_bytes(gate, "open");
  EXPECT_TRUE(reaches("claude", "running"));
  EXPECT_EQ(proxy_status(registry, "claude").value()["port"], port);

  // After stop returns, the process is dead and the port closed. The entry is gone, and the port
  // falls back to claude's default 3456.
  EXPECT_TRUE(stop_proxy(registry, "claude"));
  EXPECT_FALSE(process_alive(pid));
  EXPECT_FALSE(listening(port));
  EXPECT_EQ(proxy_status(registry, "claude").value(),
            (json{{"provider", "claude"}, {"status", "stopped"}, {"port", 3456}}));
  EXPECT_EQ(stop_proxy(registry, "claude").error(), "No proxy running for provider 'claude'");

  const auto log = proxy_log_text("claude");
  EXPECT_NE(log.find("fake proxy provider=claude port=" + std::to_string(port)), std::string::npos);
  EXPECT_NE(log.find("fake proxy stderr line"), std::string::npos);
}

TEST_F(ProxyProcess, ProxyRunsUnderTheExtendedPath) {
  // When ~/.npm-global/bin exists, the proxy's PATH starts with it. The inherited PATH is narrowed
  // first so the whole logged line can be matched.
  fs::create_directories(home.path() / ".npm-global" / "bin");
  ScopedEnv path("PATH", "/usr/bin:/bin");
  write_bytes(gate, "open");
  ASSERT_TRUE(start("gemini", port));
  EXPECT_TRUE(eventually([&] { return proxy_log_text("gemini").find("listening") != std::string::npos; }));
  EXPECT_NE(
      proxy_log_text("gemini").find("PATH=" + (home.path() / ".npm-global" / "bin").string() + ":/usr/bin:/bin\n"),
      std::string::npos);
}

TEST_F(ProxyProcess, UnlistedNameWithPortStartsAndLogsToItsOwnFile) {
  ASSERT_TRUE(start("my-cli", port));
  // No usual port: the page does not probe it, so it reads running at once.
  EXPECT_EQ(proxy_status(registry, "my-cli").value(),
            (json{{"provider", "my-cli"}, {"status", "running"}, {"port", nullptr}}));
  EXPECT_TRUE(eventually([&] {
    return proxy_log_text("my-cli").find("fake proxy provider=my-cli port=" + std::to_string(port)) !=
           std::string::npos;
  }));
  EXPECT_EQ(proxy_log_text("claude"), "");
}

TEST_F(ProxyProcess, SecondStartWhileListeningIsRefused) {
  write_bytes(gate, "open");
  ASSERT_TRUE(start("claude", port));
  const pid_t first = pid_of("claude");
  ASSERT_TRUE(eventually([&] { return listening(port); }));

  // The port already answers, so the second start is refused and the first process keeps running.
  EXPECT_EQ(start("claude", port).error(), "claude proxy is already running");
  EXPECT_EQ(pid_of("claude"), first);
  EXPECT_TRUE(process_alive(first));
}

TEST_F(ProxyProcess, LiveProcessThatDoesNotListenIsReplaced) {
  {
    // These switches hold only for the first start: that proxy lives but never listens, and it has
    // a grandchild.
    ScopedEnv never("KW_FAKE_PROXY_SILENT", "1");
    ScopedEnv with_child("KW_FAKE_PROXY_GRANDCHILD", "1");
    ASSERT_TRUE(start("claude", port));
  }
  const pid_t old_pid = pid_of("claude");
  const pid_t old_grandchild = grandchild_of("claude");
  ASSERT_GT(old_grandchild, 0);

  write_bytes(gate, "open");
  // A process that is alive but not listening is not treated as running, so this start replaces
  // it. It ends the old process and, a little later, its grandchild.
  ASSERT_TRUE(start("claude", port));
  EXPECT_NE(pid_of("claude"), old_pid);
  EXPECT_FALSE(process_alive(old_pid));
  EXPECT_TRUE(eventually([&] { return !process_alive(old_grandchild); }));
  EXPECT_TRUE(reaches("claude", "running"));
}

TEST_F(ProxyProcess, OccupiedPortIsRefused) {
  PortHolder other;
  // A port taken by something outside the registry is refused before any spawn, which leaves no
  // entry and no log text.
  EXPECT_EQ(start("gemini", other.port()).error(),
            "Port " + std::to_string(other.port()) + " is already occupied by another process");
  EXPECT_FALSE(has_entry("gemini"));
  EXPECT_EQ(proxy_log_text("gemini"), "");
}

TEST_F(ProxyProcess, ProxyThatExitedReadsStoppedAndIsForgotten) {
  ASSERT_TRUE(start("gemini", port));
  // Killing the process from outside leaves its entry in place. Reading the status notices the
  // exit, reports stopped and drops the entry.
  ASSERT_EQ(::kill(pid_of("gemini"), SIGKILL), 0);

  EXPECT_TRUE(reaches("gemini", "stopped"));
  EXPECT_FALSE(has_entry("gemini"));
  EXPECT_EQ(stop_proxy(registry, "gemini").error(), "No proxy running for provider 'gemini'");
}

TEST_F(ProxyProcess, StoppingAProxyThatAlreadyExitedSucceeds) {
  ASSERT_TRUE(start("codex", port));
  const pid_t pid = pid_of("codex");
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !process_alive(pid); }));
  // Unlike the test above, no status read has dropped the entry, so stop finds it and succeeds on
  // a process that has already ended.
  EXPECT_TRUE(stop_proxy(registry, "codex"));
  EXPECT_FALSE(has_entry("codex"));
}

TEST_F(ProxyProcess, ExitedEntryIsReplacedByANewStart) {
  ASSERT_TRUE(start("codex", port));
  const pid_t old_pid = pid_of("codex");
  ASSERT_EQ(::kill(old_pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !process_alive(old_pid); }));
  ASSERT_TRUE(start("codex", port));
  EXPECT_NE(pid_of("codex"), old_pid);
}

TEST_F(ProxyProcess, StopKillsTheWholeTree) {
  ScopedEnv with_child("KW_FAKE_PROXY_GRANDCHILD", "1");
  ASSERT_TRUE(start("claude", port));
  const pid_t pid = pid_of("claude");
  const pid_t child = grandchild_of("claude");
  ASSERT_GT(child, 0);
  ASSERT_TRUE(process_alive(child));

  // Stop ends the whole tree, but the grandchild may go a little after the process itself, hence
  // the poll.
  EXPECT_TRUE(stop_proxy(registry, "claude"));
  EXPECT_FALSE(process_alive(pid));
  EXPECT_TRUE(eventually([&] { return !process_alive(child); }));
}

TEST_F(ProxyProcess, LogThatCannotBeOpenedDiscardsOutput) {
  fs::create_directories(proxies::proxy_log_path("claude"));  // a folder where the file should be
  write_bytes(gate, "open");
  // Output that cannot reach the log is dropped, and the proxy still starts and reaches running.
  ASSERT_TRUE(start("claude", port));
  EXPECT_TRUE(reaches("claude", "running"));
}

TEST_F(ProxyProcess, MissingNodeCannotSpawn) {
  // PATH points at a folder that does not exist, so node is not found. The error carries the OS
  // text and no entry is left.
  ScopedEnv path("PATH", (home.path() / "empty").string());
  EXPECT_EQ(start("claude", port).error(),
            "Failed to spawn kestrelway-ai-cli-proxy for 'claude': No such file or directory (os error 2)");
  EXPECT_FALSE(has_entry("claude"));
}

TEST_F(ProxyProcess, NameWithoutPortOrUsualPortIsRefused) {
  EXPECT_EQ(start("my-cli", std::nullopt).error(), "Unknown provider 'my-cli' and no port provided");
  EXPECT_EQ(start("Claude", std::nullopt).error(), "Unknown provider 'Claude' and no port provided");
}

TEST_F(ProxyProcess, NameThatWouldLeaveTheLogFolderIsRefused) {
  // The third name is built with its length so the NUL byte stays in the string. Each name is
  // refused before anything is written, so no escape.log appears under HOME.
  for (const std::string& name : {std::string("../escape"), std::string("a/b"), std::string("nul\0x", 5)})
    EXPECT_EQ(start(name, port).error(), "Invalid provider name '" + name + "'");
  EXPECT_FALSE(fs::exists(home.path() / "escape.log"));
}

TEST_F(ProxyProcess, StopAllNeverWaitsForTheLockAndLaterKillsEveryTree) {
  ScopedEnv with_child("KW_FAKE_PROXY_GRANDCHILD", "1");
  const std::uint16_t second_port = free_port();
  ASSERT_TRUE(start("claude", port));
  ASSERT_TRUE(start("gemini", second_port));
  const pid_t pids[] = {pid_of("claude"), pid_of("gemini"), grandchild_of("claude"), grandchild_of("gemini")};
  for (pid_t pid : pids) ASSERT_GT(pid, 0);

  // Another thread holds the lock; stop_all_proxies must return without it.
  std::promise<void> held, release;
  // The holder takes the lock, signals held, and keeps the lock until release is set, so
  // stop_all_proxies runs while the lock is certainly taken.
  std::thread holder([&] {
    auto lock = registry.proxies.lock();
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  proxies::stop_all_proxies(registry);
  release.set_value();
  holder.join();
  for (pid_t pid : pids) EXPECT_TRUE(process_alive(pid)) << pid;

  proxies::stop_all_proxies(registry);
  EXPECT_FALSE(has_entry("claude"));
  EXPECT_FALSE(has_entry("gemini"));
  for (pid_t pid : pids) EXPECT_TRUE(eventually([&] { return !process_alive(pid); })) << pid;
}

TEST_F(ProxyProcess, SecondCleanUpWaitsForTheFirstOnesKills) {
  ASSERT_TRUE(start("claude", port));
  const pid_t pid = pid_of("claude");
  {
    std::lock_guard drain(registry.drain_mutex);
    registry.draining = true;  // as while a first clean-up sends its kills
  }
  std::promise<void> returned;
  // A second stop_all_proxies waits while draining is set, and the 300 ms timeout shows it has not
  // returned.
  std::thread second([&] {
    proxies::stop_all_proxies(registry);
    returned.set_value();
  });
  auto done = returned.get_future();
  EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
  {
    // draining is cleared under the mutex before drain_done is notified, so the woken call sees
    // false and returns.
    std::lock_guard drain(registry.drain_mutex);
    registry.draining = false;
  }
  registry.drain_done.notify_all();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  second.join();
  // The second clean-up leaves the killing to the first.
  EXPECT_TRUE(process_alive(pid));
  EXPECT_TRUE(has_entry("claude"));
}

TEST_F(ProxyProcess, PoisonedLockRefusesEveryCommandAndStopAllLeavesIt) {
  ASSERT_TRUE(start("claude", port));
  const pid_t pid = pid_of("claude");
  // Leaving this scope through an exception while the lock is held poisons the registry for every
  // later command.
  try {
    auto lock = registry.proxies.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  const std::string poisoned = "poisoned lock: another task failed inside";
  EXPECT_EQ(start("gemini", free_port()).error(), poisoned);
  EXPECT_EQ(stop_proxy(registry, "claude").error(), poisoned);
  EXPECT_EQ(proxy_status(registry, "claude").error(), poisoned);
  // stop_all_proxies gives up on the poisoned lock and leaves the process alive, so the test ends
  // the group and the process by hand.
  proxies::stop_all_proxies(registry);
  EXPECT_TRUE(process_alive(pid));
  ::kill(-pid, SIGKILL);  // the registry can no longer reach it
  ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace kw::test
