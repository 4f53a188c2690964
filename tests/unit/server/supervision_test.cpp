/*
 * Drives start_server and stop_server against a fake uv fixture. The fixture records each call's
 * arguments, working directory and environment under HOME/calls, and KW_FAKE_UV_SERVER makes it
 * exit, sleep or start grandchildren. ServerState holds the HTTP port and a locked child_process
 * slot. start_server resolves paths, refuses a busy port and fills the slot, while stop_server
 * ends the held process tree and empties the slot. The process in the slot is a guard whose own
 * child is uv, as the tests that read its /proc children show. Killing uv or the guard must still
 * end every descendant and leave no zombie.
 */
#include "server/supervision.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "platform/net.hpp"
#include "support/local_ports.hpp"
#include "support/process_watch.hpp"
#include "support/scoped_env.hpp"
#include "support/server_fixtures.hpp"
#include "support/temp_home.hpp"

namespace kw::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedEnv;

// A temporary HOME with the fake uv first on PATH, recording into HOME/calls.
class SupervisionTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so bin_ is set before path_ uses it. The comma
  // expression links the fake uv into bin_ before PATH names it, and /usr/bin:/bin keep ordinary
  // system programs reachable. state_ binds to a port that test::free_port reports as unused.
  SupervisionTest()
      : bin_(home_.path() / "bin"),
        path_("PATH", (link_uv(bin_), bin_.string() + ":/usr/bin:/bin")),
        record_("KW_FAKE_UV_RECORD", (home_.path() / "calls").string()),
        state_(test::free_port()) {}

  // The result is ignored: a test that already stopped the server gets a second stop, which
  // answers success on an empty slot.
  ~SupervisionTest() override {
    // Whatever a test left running goes with it (by its guard's pidfd: the
    // guard may have been reaped already, its pid no longer its own).
    (void)stop_server(state_);
  }

  static void link_uv(const fs::path& bin) { test::link_as(bin, "uv", test::server_fixture("fake_uv")); }

  pid_t child_pid() {
    auto slot = state_.child_process.lock();
    // Gives -1 when the lock cannot be taken or no process is held; otherwise the double
    // dereference reaches the held process handle.
    return slot && **slot ? (**slot)->pid() : -1;
  }

  // Starts the server in the fake uv's "tree" mode (it ignores SIGTERM and
  // starts a grandchild in its group and one in a session of its own); the
  // grandchildren's pids once both run, -1 each on failure.
  std::pair<pid_t, pid_t> start_tree_server() {
    const fs::path pids = home_.path() / "pids";
    fs::create_directories(pids);
    ScopedEnv mode("KW_FAKE_UV_SERVER", "tree");
    ScopedEnv where("KW_FAKE_UV_PIDS", pids.string());
    EXPECT_TRUE(start_server(shell_, state_));
    // Both grandchildren write their pid files once running; 10s is the wait before the start
    // counts as failed.
    if (!test::eventually([&] { return fs::exists(pids / "group-child") && fs::exists(pids / "session-child"); }, 10s))
      return {-1, -1};
    return {std::stoi(test::read_bytes(pids / "group-child")), std::stoi(test::read_bytes(pids / "session-child"))};
  }

  std::vector<test::RecordedCall> calls_after(std::size_t count) {
    std::vector<test::RecordedCall> calls;
    // Polls until at least count calls are recorded. The last read is returned even on timeout, so
    // the caller's size assertion reports any shortfall.
    test::eventually([&] { return (calls = test::recorded_calls(home_.path() / "calls")).size() >= count; }, 10s);
    return calls;
  }

  test::TempHome home_;
  fs::path bin_;
  ScopedEnv path_;
  ScopedEnv record_;
  ServerState state_;
  test::EventRecordingShell shell_;
};

// The error_code overload turns a vanished process or closed descriptor into an empty string
// instead of an exception.
std::string fd_target(pid_t pid, int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

TEST_F(SupervisionTest, StartsUvWithExactlyTheServerArgumentsDirectoryAndEnvironment) {
  ASSERT_TRUE(start_server(shell_, state_));
  auto calls = calls_after(1);
  ASSERT_EQ(calls.size(), 1u);
  const fs::path server_dir = fs::canonical(fs::path(KW_REPO_DIR) / "kestrelway-ai-server");
  // The exact argument list, ending with the port held in state_.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"run", "--no-sync", "--extra", "omniparser", "uvicorn", "main:app",
                                                     "--host", "0.0.0.0", "--port", std::to_string(state_.http_port)}));
  EXPECT_EQ(calls[0].cwd, server_dir.string());
  EXPECT_EQ(calls[0].env_value("UV_PROJECT_ENVIRONMENT"), (server_dir / ".venv").string());
  // No shipped bash exists here, so the variable is not set at all.
  EXPECT_EQ(calls[0].env_value("KESTRELWAY_AI_BASH_PATH"), std::nullopt);
  EXPECT_EQ(calls[0].env_value("HOME"), home_.path().string());  // the program's own environment goes along

  const pid_t pid = child_pid();
  ASSERT_GT(pid, 0);
  // The group id equals the pid, so the child leads its own process group and that group can be
  // signalled as a whole.
  EXPECT_EQ(::getpgid(pid), pid);  // a process group of its own
  EXPECT_EQ(fd_target(pid, 1), "/dev/null");
  EXPECT_EQ(fd_target(pid, 2), "/dev/null");
}

TEST_F(SupervisionTest, TheShippedBashUnderTheResourceDirectoryIsNamedToTheServer) {
  shell_.resources = home_.path() / "share";
  // An empty file suffices: only the bash file's existence under resources/git-bash/bin is needed.
  const fs::path bash = *shell_.resources / "resources" / "git-bash" / "bin" / "bash";
  test::write_bytes(bash, "");
  ASSERT_TRUE(start_server(shell_, state_));
  auto calls = calls_after(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].env_value("KESTRELWAY_AI_BASH_PATH"), bash.string());
}

TEST_F(SupervisionTest, ASecondStartAnswersAlreadyRunningWithoutProbingThePort) {
  ASSERT_TRUE(start_server(shell_, state_));
  // Something now answers on the port: a probe would report it, so the answer shows no probe ran.
  platform::SpawnOptions options;
  options.program = test::server_fixture("port_listener");
  options.args = {"127.0.0.1", std::to_string(state_.http_port)};
  options.out = platform::StreamSpec::null();
  auto listener = platform::spawn(options);
  ASSERT_TRUE(listener);
  // Waits until a TCP connect to the port succeeds, so any probe by the second start would see it
  // as taken.
  ASSERT_TRUE(test::eventually([&] { return platform::tcp_connects(state_.http_port, 100ms); }, 10s));
  auto second = start_server(shell_, state_);
  // The listener is ended before the assertions so that a failing ASSERT cannot leave it running.
  platform::kill_tree(listener->pid());
  (void)listener->wait();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Server is already running");
  // Still exactly one recorded call: the second start spawned nothing.
  EXPECT_EQ(calls_after(1).size(), 1u);
}

TEST_F(SupervisionTest, AnOccupiedPortIsRefusedWithThePortText) {
  test::PortHolder holder;
  // A state bound to the held port, so the port check fails before any spawn.
  ServerState busy(holder.port());
  auto started = start_server(shell_, busy);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Port " + std::to_string(holder.port()) +
                                 " is already in use by another process. Kill it or set KESTRELWAY_AI_PORT to a "
                                 "different port.");
  EXPECT_TRUE(test::recorded_calls(home_.path() / "calls").empty());
  // The slot stays empty after a refused start.
  EXPECT_FALSE(**busy.child_process.lock());
}

TEST_F(SupervisionTest, AServerThatExitedIsReplacedByTheNextStart) {
  ScopedEnv mode("KW_FAKE_UV_SERVER", "exit");
  ASSERT_TRUE(start_server(shell_, state_));
  const pid_t first = child_pid();
  // The exit mode makes the first child end on its own; the next start must replace it rather than
  // answer already running.
  ASSERT_TRUE(test::eventually([&] { return !test::process_alive(first); }, 10s));
  ScopedEnv sleeping("KW_FAKE_UV_SERVER", "sleep");
  ASSERT_TRUE(start_server(shell_, state_));
  const pid_t second = child_pid();
  EXPECT_NE(second, first);
  EXPECT_TRUE(test::process_alive(second));
  // No /proc entry for the first pid means it was waited for before being replaced.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(first)));  // the old child was reaped, not left a zombie
  EXPECT_EQ(calls_after(2).size(), 2u);
}

TEST_F(SupervisionTest, AnInstalledLayoutWithoutUvAnywhereSaysSoInTheStartText) {
  shell_.resources = home_.path() / "share";
  fs::create_directories(*shell_.resources / "resources" / "kestrelway-ai-server");  // installed, without uv
  // PATH is emptied after the fixture set it, so the installed layout keeps its missing shipped
  // uv. The start then reports check_uv_present's text after the start prefix.
  ScopedEnv path("PATH", (home_.path() / "empty").string());                         // and none elsewhere
  auto started = start_server(shell_, state_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "Failed to start server: uv was not found on PATH; install it, or put it in ~/.local/bin or ~/.cargo/bin, "
            "where it is also looked for");
  EXPECT_FALSE(**state_.child_process.lock());
}

TEST_F(SupervisionTest, AChildThatCannotBeCreatedGivesTheStartText) {
  shell_.resources = home_.path() / "share";
  fs::create_directories(*shell_.resources / "resources" / "kestrelway-ai-server");
  // The file exists but is not executable, so spawning fails with EACCES's text.
  test::write_bytes(*shell_.resources / "resources" / "uv", "not a program");  // there, but not executable
  auto started = start_server(shell_, state_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Failed to start server: Permission denied (os error 13)");
  EXPECT_FALSE(**state_.child_process.lock());
}

TEST_F(SupervisionTest, AnInstalledLayoutWithoutItsOwnUvStartsTheUvOnPath) {
  shell_.resources = home_.path() / "share";
  const fs::path server_dir = *shell_.resources / "resources" / "kestrelway-ai-server";
  fs::create_directories(server_dir);
  ASSERT_TRUE(start_server(shell_, state_));
  auto calls = calls_after(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cwd, server_dir.string());
  EXPECT_EQ(calls[0].env_value("UV_PROJECT_ENVIRONMENT"), (home_.path() / ".kestrelway-ai" / "server-venv").string());
  // Python's caches go into the environment, not into the installed project.
  EXPECT_EQ(calls[0].env_value("PYTHONPYCACHEPREFIX"),
            (home_.path() / ".kestrelway-ai" / "server-venv" / "pycache").string());
}

TEST_F(SupervisionTest, AServerEntryWhoseMetadataCannotBeReadIsSkippedNotThrown) {
  // resources/kestrelway-ai-server under the resource directory links to itself.
  shell_.resources = home_.path() / "share";
  fs::create_directories(*shell_.resources / "resources");
  fs::create_symlink("kestrelway-ai-server", *shell_.resources / "resources" / "kestrelway-ai-server");
  // The self-looping entry is skipped, so the start falls back to the repository's server
  // directory.
  ASSERT_TRUE(start_server(shell_, state_));  // the development layout
  auto calls = calls_after(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cwd, fs::canonical(fs::path(KW_REPO_DIR) / "kestrelway-ai-server").string());
  // A successful stop shows that the failed metadata read left the slot's lock usable.
  EXPECT_TRUE(stop_server(state_));  // the slot's lock was left sound
}

TEST_F(SupervisionTest, PathTroubleIsTheStartError) {
  ScopedEnv path("PATH", (home_.path() / "empty").string());
  auto started = start_server(shell_, state_);
  ASSERT_FALSE(started);
  // Here the development layout's uv search fails, and its text is returned unchanged, with no
  // start prefix.
  EXPECT_EQ(started.error(), "Could not find 'uv'. Install it or add it to PATH.");
}

TEST_F(SupervisionTest, StopKillsAServerTreeThatIgnoresTermAndForksAndLeavesNoZombie) {
  const auto [group_child, session_child] = start_tree_server();
  ASSERT_GT(group_child, 0);
  const pid_t server = child_pid();
  ASSERT_TRUE(test::process_alive(group_child));
  ASSERT_TRUE(test::process_alive(session_child));
  // The session child sits outside the server's group, so signalling that group alone would miss
  // it.
  ASSERT_NE(::getpgid(session_child), server);  // out of the server's group: found only through the tree

  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(stop_server(state_));
  const auto took = std::chrono::steady_clock::now() - begin;

  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(server)));  // gone and reaped
  EXPECT_FALSE(test::process_alive(group_child));
  EXPECT_FALSE(test::process_alive(session_child));
  EXPECT_FALSE(**state_.child_process.lock());
  // The whole stop, including waiting for the tree, must finish well within 3s once everything is
  // dead.
  EXPECT_LT(took, 3s) << "the kill is seen at once; the full wait is only for a tree that will not go";
}

// The server program (uv) ending, by itself or killed, takes everything it
// started with it, a process of a session of its own included.
TEST_F(SupervisionTest, AServerThatEndsOrIsKilledTakesWhatItStartedWithIt) {
  struct Case {
    const char* mode;
    bool kill_uv;
    std::vector<const char*> left;
  } cases[] = {{"orphan", false, {"group-child"}}, {"tree", true, {"group-child", "session-child"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const fs::path pids = home_.path() / c.mode;
    fs::create_directories(pids);
    ScopedEnv mode("KW_FAKE_UV_SERVER", c.mode);
    ScopedEnv where("KW_FAKE_UV_PIDS", pids.string());
    ASSERT_TRUE(start_server(shell_, state_));
    const pid_t guard = child_pid();
    ASSERT_TRUE(test::eventually(
        [&] {
          for (const char* name : c.left)
            if (!fs::exists(pids / name)) return false;
          return true;
        },
        10s));
    std::vector<pid_t> left;
    for (const char* name : c.left) left.push_back(std::stoi(test::read_bytes(pids / name)));
    if (c.kill_uv) {
      // The guard's only child is uv, so this children file holds uv's pid.
      const auto uv =
          test::read_bytes("/proc/" + std::to_string(guard) + "/task/" + std::to_string(guard) + "/children");
      ASSERT_EQ(::kill(std::stoi(uv), SIGKILL), 0);
    }
    // Each process left behind must be gone within 3s, before any stop is called.
    for (pid_t pid : left) EXPECT_TRUE(test::eventually([&] { return !test::process_alive(pid); }, 3s)) << pid;
    // The stop then reaps the guard, so its /proc entry disappears.
    ASSERT_TRUE(stop_server(state_));
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(guard)));
  }
}

// The guard killed with SIGKILL (it can end nothing itself) while the program
// runs: the program ends what it left, its group and a process of a session of
// its own, and reaps it, without a stop.
TEST_F(SupervisionTest, AGuardKilledWhileTheProgramRunsLeavesNothingAndNoZombie) {
  const auto [group_child, session_child] = start_tree_server();
  ASSERT_GT(group_child, 0);
  const pid_t guard = child_pid();
  // The two grandchildren plus uv, read from the guard's children file before the guard dies.
  std::vector<pid_t> left{group_child, session_child,
                          std::stoi(test::read_bytes("/proc/" + std::to_string(guard) + "/task/" +
                                                     std::to_string(guard) + "/children"))};  // uv
  // SIGKILL gives the guard no chance to act; uv must end what it started by itself.
  ASSERT_EQ(::kill(guard, SIGKILL), 0);
  for (pid_t pid : left) EXPECT_TRUE(test::eventually([&] { return !test::process_alive(pid); }, 3s)) << pid;
  EXPECT_TRUE(test::eventually([&] { return !fs::exists("/proc/" + std::to_string(guard)); }, 3s))
      << "the guard is left a zombie";
  auto slot = state_.child_process.lock();
  ASSERT_TRUE(slot && **slot);
  auto status = (**slot)->try_wait();
  ASSERT_TRUE(status) << status.error();
  // try_wait reports a death by signal as 128 plus the signal number, here 128 + 9 = 137.
  EXPECT_EQ(*status, 128 + SIGKILL);
  // Cleanup for a failed run, so no stray process outlives the test.
  for (pid_t pid : left)
    if (test::process_alive(pid)) ::kill(pid, SIGKILL);
}

TEST_F(SupervisionTest, StopWithoutAServerAnswersNull) {
  // An empty slot answers success, and does so again on a second call.
  EXPECT_TRUE(stop_server(state_));
  EXPECT_TRUE(stop_server(state_));
}

TEST_F(SupervisionTest, APoisonedLockRefusesStartAndStop) {
  try {
    // The exception is thrown while the slot is held, which poisons the lock for later callers.
    auto slot = state_.child_process.lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  auto started = start_server(shell_, state_);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "poisoned lock: another task failed inside");
  auto stopped = stop_server(state_);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace kw::server
