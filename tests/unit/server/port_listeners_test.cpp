/*
 * Tests for finding which processes listen on a TCP port and for ending a stale server. A process
 * counts as ours by its environment marker, which names the data folder, or by descending from a
 * process that has it. listening_sockets parses a socket table, port_listeners adds the pids that
 * hold each socket, and kill_port_process kills only listeners judged ours. When any other
 * listener remains, it returns an error naming that listener. Real python3 listener processes,
 * started through the Listener helper on random free port pairs, test prefix matching of ports,
 * IPv4 with IPv6, process trees, shared sockets and other users.
 */
#include "server/port_listeners.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "platform/net.hpp"
#include "server/supervision.hpp"
#include "support/process_watch.hpp"
#include "support/scoped_env.hpp"
#include "support/server_fixtures.hpp"
#include "support/temp_home.hpp"

namespace kw::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Marker = std::pair<std::string, std::string>;

constexpr const char* kPython = "/usr/bin/python3";

// Rows 0 and 3, an IPv4 and an IPv6 listener, both match port 800. Row 2 has the same local port
// but state 01 instead of 0A, so it is skipped. The garbage row and the header are skipped too.
// Results keep table order and pair each inode with its uid.
TEST(PortListeners, OnlyListenersOfExactlyThePortAreTakenFromTheTable) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:0320 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1 0\n"
      "   1: 0100007F:1F40 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 222 1 0\n"
      "   2: 0100007F:0320 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 333 1 0\n"
      "   3: 00000000000000000000000001000000:0320 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 444 1 0\n"
      "   4: garbage\n";
  auto inodes = [&](std::uint16_t port) {
    std::vector<std::pair<unsigned long, uid_t>> found;
    for (const ListeningSocket& socket : listening_sockets(table, port)) found.emplace_back(socket.inode, socket.uid);
    return found;
  };
  // Port 800 is 0x0320; 8000 (0x1F40) is not taken, nor a connection that is not listening.
  using Found = std::vector<std::pair<unsigned long, uid_t>>;
  EXPECT_EQ(inodes(800), (Found{{111, 1000}, {444, 0}}));
  EXPECT_EQ(inodes(8000), (Found{{222, 0}}));
  EXPECT_TRUE(inodes(80).empty());
}

TEST(PortListeners, UnreadableSocketTablesGiveTheNetstatText) {
  // When the socket tables under the given root cannot be read, the error is the netstat text with
  // the OS error.
  auto listeners = port_listeners(8000, "/nonexistent-proc");
  ASSERT_FALSE(listeners);
  EXPECT_EQ(listeners.error(), "Failed to run netstat: No such file or directory (os error 2)");
}

// A python3 listener child on `address`:`port` with `env` added to its
// environment, with a child of its own ("with-child") or two workers holding
// the socket too ("with-workers") when asked, and run as another user when
// given one, or a child with an empty environment that holds the socket too
// ("with-bare-child"); killed by the test when it is done.
struct Listener {
  // Passing as_user turns the command into setpriv running python3 with that uid and gid and no
  // extra groups.
  Listener(const std::string& address, std::uint16_t port, std::vector<std::pair<std::string, std::string>> env = {},
           const std::string& mode = "", std::optional<uid_t> as_user = std::nullopt) {
    platform::SpawnOptions options;
    options.program = kPython;
    options.args = {test::server_fixture("port_listener").string(), address, std::to_string(port)};
    if (as_user) {
      const std::string id = std::to_string(*as_user);
      options.args.insert(options.args.begin(), {"--reuid=" + id, "--regid=" + id, "--clear-groups", kPython});
      options.program = "setpriv";
    }
    if (!mode.empty()) options.args.push_back(mode);
    options.env = std::move(env);
    options.out = platform::StreamSpec::pipe();
    auto spawned = platform::spawn(options);
    if (!spawned) throw std::runtime_error(spawned.error());
    child = std::move(*spawned);
    std::string line;
    char c = 0;
    while (::read(child.stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
    if (!line.starts_with("ready")) throw std::runtime_error("the listener did not start");
    std::istringstream started(line.substr(5));
    for (pid_t pid = 0; started >> pid;) others.push_back(pid);
    if (mode == "with-child" || mode == "with-bare-child") grandchild = others.at(0);
  }
  // Kills the child's tree, then sends SIGKILL to every extra pid it reported, then reaps the
  // child.
  ~Listener() {
    platform::kill_tree(child.pid());
    for (pid_t pid : others) ::kill(pid, SIGKILL);
    (void)child.wait();
  }
  pid_t pid() const { return child.pid(); }
  platform::ChildProcess child;
  std::vector<pid_t> others;  // the child or the workers it started
  pid_t grandchild = -1;
};

// Two free ports p and q where ":p" is a prefix of ":q" (q = p * 10 + digit).
std::pair<std::uint16_t, std::uint16_t> prefix_ports() {
  // p is at most 6552, so q = p * 10 + 5 is at most 65525 and fits in 16 bits. For example, p =
  // 1024 gives q = 10245.
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(1024, 6552);
  for (;;) {
    auto p = static_cast<std::uint16_t>(pick(random));
    auto q = static_cast<std::uint16_t>(p * 10 + 5);
    // Both ports must refuse connections and have no listener in the tables, and a new pair is
    // drawn until they do.
    if (!platform::tcp_connects(p, 50ms) && !platform::tcp_connects(q, 50ms)) {
      auto busy = port_listeners(p);
      auto busy_q = port_listeners(q);
      if (busy && busy->empty() && busy_q && busy_q->empty()) return {p, q};
    }
  }
}

// The error text kill_port_process gives for a listener that is not ours, with the listener's
// description in `who`.
std::string not_ours_text(std::uint16_t port, const std::string& who) {
  return "Port " + std::to_string(port) + " is used by " + who +
         ", which is not this program's server. Stop it or set KESTRELWAY_AI_PORT to a different port.";
}

// The marker's name is fixed, and its value is the data folder made absolute against the current
// directory, with "." removed.
TEST(PortListeners, TheMarkerNamesTheDataFolderAbsolutely) {
  test::TempHome home;
  auto marker = server_marker();
  ASSERT_TRUE(marker) << marker.error();
  EXPECT_EQ(*marker, (Marker{"KESTRELWAY_AI_SERVER_OF", (home.path() / ".kestrelway-ai").string()}));
  EXPECT_EQ(server_marker("relative/./data").second, (fs::current_path() / "relative/data").string());
}

// IPv4 and IPv6 listeners on the same port are both found, in that order, while the listener on q
// is not matched although ":p" is a prefix of ":q".
TEST(PortListeners, EveryListenerOfThePortIsFoundWithItsProcess) {
  auto [port, longer] = prefix_ports();
  Listener v4("127.0.0.1", port);
  Listener v6("::1", port);
  Listener other("127.0.0.1", longer);
  auto found = port_listeners(port);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].pids, std::vector<pid_t>{v4.pid()});
  EXPECT_EQ((*found)[1].pids, std::vector<pid_t>{v6.pid()});
  EXPECT_EQ((*found)[0].socket.uid, ::getuid());
}

// Both marked listeners and v4's child die. The marked listener on the longer port is spared.
TEST(PortListeners, OurStaleServerIsEndedWithItsTreeAndNothingElse) {
  auto [port, longer] = prefix_ports();
  const Marker ours = server_marker("/home/someone/.kestrelway-ai");
  Listener v4("127.0.0.1", port, {ours}, "with-child");
  Listener v6("::1", port, {ours});
  Listener other_port("127.0.0.1", longer, {ours});
  ASSERT_GT(v4.grandchild, 0);

  auto killed = kill_port_process(port, ours);
  EXPECT_TRUE(killed) << killed.error();
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(v4.pid()); }, 5s));
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(v4.grandchild); }, 5s));
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(v6.pid()); }, 5s));
  EXPECT_TRUE(test::process_alive(other_port.pid()));
}

// Run five times so that the order in which the three holders of one socket are judged and killed
// varies. The kill must still succeed and free the port.
TEST(PortListeners, AServerWhoseWorkersShareItsSocketIsEndedWholeAndTheKillSucceeds) {
  // Its workers hold the listening socket too: each holder is judged while it
  // still runs, not once the kill of another has begun to end it.
  const Marker ours = server_marker("/home/someone/.kestrelway-ai");
  for (int run = 1; run <= 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto [port, unused] = prefix_ports();
    Listener server("127.0.0.1", port, {ours}, "with-workers");
    ASSERT_EQ(server.others.size(), 2u);
    auto holders = port_listeners(port);
    ASSERT_TRUE(holders) << holders.error();
    ASSERT_EQ(holders->size(), 1u);
    ASSERT_EQ((*holders)[0].pids.size(), 3u);

    auto killed = kill_port_process(port, ours);
    EXPECT_TRUE(killed) << killed.error();
    EXPECT_TRUE(test::eventually([&] { return !test::process_alive(server.pid()); }, 5s));
    for (pid_t worker : server.others)
      EXPECT_TRUE(test::eventually([&] { return !test::process_alive(worker); }, 5s)) << worker;
    EXPECT_TRUE(test::eventually([&] { return !platform::tcp_connects(port, 100ms); }, 5s));
  }
}

// Each case differs from our marker only in its value or name. Every one is refused with the
// listener named, and the listener stays alive.
TEST(PortListeners, AListenerWithoutOurMarkerIsLeftRunningAndNamed) {
  const std::string folder = "/home/someone/.kestrelway-ai";
  const Marker ours = server_marker(folder);
  const std::vector<std::pair<const char*, std::vector<std::pair<std::string, std::string>>>> cases = {
      {"no marker", {}},
      {"another data folder", {{"KESTRELWAY_AI_SERVER_OF", "/home/other/.kestrelway-ai"}}},
      {"a longer folder", {{"KESTRELWAY_AI_SERVER_OF", folder + "-old"}}},
      {"the folder under another name", {{"KESTRELWAY_AI_SERVER_OF_X", folder}}},
      {"an empty marker", {{"KESTRELWAY_AI_SERVER_OF", ""}}},
  };
  for (const auto& [name, env] : cases) {
    SCOPED_TRACE(name);
    auto [port, unused] = prefix_ports();
    Listener foreign("127.0.0.1", port, env);
    auto killed = kill_port_process(port, ours);
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error(), not_ours_text(port, "python3 (pid " + std::to_string(foreign.pid()) + ")"));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(test::process_alive(foreign.pid()));
  }
  // No home folder: nothing can be told to be ours.
  auto [port, unused] = prefix_ports();
  Listener marked("127.0.0.1", port, {ours});
  // An empty marker matches nothing, so even a marked listener is refused.
  EXPECT_FALSE(kill_port_process(port, Marker{}));
  EXPECT_TRUE(test::process_alive(marked.pid()));
}

// Ours is killed along with its child, but the call still fails because another listener holds the
// port, and that one is named.
TEST(PortListeners, BesideAnotherListenerOursIsEndedAndTheOtherNamed) {
  auto [port, unused] = prefix_ports();
  const Marker ours = server_marker("/home/someone/.kestrelway-ai");
  Listener stale("127.0.0.1", port, {ours}, "with-child");
  Listener foreign("::1", port);
  auto killed = kill_port_process(port, ours);
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error(), not_ours_text(port, "python3 (pid " + std::to_string(foreign.pid()) + ")"));
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(stale.pid()); }, 5s));
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(stale.grandchild); }, 5s));
  EXPECT_TRUE(test::process_alive(foreign.pid()));
}

// The bare child's pid follows the server's in the holders list. It counts as ours only because
// its parent carries the marker.
TEST(PortListeners, AnUnmarkedChildOfOurServerSharingItsSocketIsOursAndTheKillSucceeds) {
  // The child was started with an empty environment: it lacks the marker but
  // descends from a process that carries it. Another program's listener with
  // such a child is still named and spared.
  const Marker ours = server_marker("/home/someone/.kestrelway-ai");
  for (const bool beside_another : {false, true}) {
    SCOPED_TRACE(beside_another ? "beside another program's listener" : "alone");
    auto [port, unused] = prefix_ports();
    Listener server("127.0.0.1", port, {ours}, "with-bare-child");
    std::optional<Listener> foreign;
    if (beside_another)
      foreign.emplace("::1", port, std::vector<std::pair<std::string, std::string>>{}, "with-bare-child");
    auto holders = port_listeners(port);
    ASSERT_TRUE(holders) << holders.error();
    ASSERT_EQ((*holders)[0].pids, (std::vector<pid_t>{server.pid(), server.grandchild}));

    auto killed = kill_port_process(port, ours);
    if (beside_another) {
      ASSERT_FALSE(killed);
      EXPECT_EQ(killed.error(), not_ours_text(port, "python3 (pid " + std::to_string(foreign->pid()) + ")"));
    } else {
      EXPECT_TRUE(killed) << killed.error();
    }
    EXPECT_TRUE(test::eventually([&] { return !test::process_alive(server.pid()); }, 5s));
    EXPECT_TRUE(test::eventually([&] { return !test::process_alive(server.grandchild); }, 5s));
    if (beside_another) {
      EXPECT_TRUE(test::process_alive(foreign->pid()));
      EXPECT_TRUE(test::process_alive(foreign->grandchild));
    } else {
      EXPECT_TRUE(test::eventually([&] { return !platform::tcp_connects(port, 100ms); }, 5s));
    }
  }
}

// A socket of this user whose holding process cannot be found is described as one that cannot be
// inspected.
TEST(PortListeners, AListenerOfThisUserThatCannotBeSeenIsNamedAsSuch) {
  const PortListener hidden{{42, ::getuid()}, {}};
  EXPECT_EQ(describe_listener(hidden, 0), "a process this program cannot inspect");
}

constexpr uid_t kNobody = 65534;

// Running a listener as kNobody needs root, so the test is skipped otherwise. The listener carries
// our marker, but its other uid makes it not ours.
TEST(PortListeners, AnotherUsersListenerIsLeftRunningAndNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  auto [port, unused] = prefix_ports();
  const Marker ours = server_marker("/home/someone/.kestrelway-ai");
  // It carries our marker, but runs as another user.
  Listener foreign("127.0.0.1", port, {ours}, "", kNobody);
  auto killed = kill_port_process(port, ours);
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error(), not_ours_text(port, "python3 (pid " + std::to_string(foreign.pid()) + ")"));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(test::process_alive(foreign.pid()));
}

TEST(PortListeners, AListenerThatCannotBeInspectedIsNamedByItsUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto [port, unused] = prefix_ports();
  const Marker ours = server_marker("/home/someone/.kestrelway-ai");
  Listener root_owned("127.0.0.1", port, {ours});
  // Asked by another user, who cannot see which process holds the socket.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The forked child drops all groups and ids to kNobody, then asks for the kill and writes the
  // error text to the pipe, or "null" on success. Exit codes 3 and 4 tell a failed privilege drop
  // apart from a short write.
  const pid_t asker = ::fork();
  if (asker == 0) {
    ::close(pipe_fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(3);
    auto killed = kill_port_process(port, ours);
    const std::string answer = killed ? "null" : killed.error();
    ::_exit(::write(pipe_fds[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()) ? 0 : 4);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(asker, &status, 0);
  EXPECT_EQ(status, 0);
  // As kNobody it cannot see which process holds root's socket, so the listener is named by its
  // uid only.
  EXPECT_EQ(answer, not_ours_text(port, "another user's process (uid 0)"));
  EXPECT_TRUE(test::process_alive(root_owned.pid()));
}

// A port with no listener at all counts as success.
TEST(PortListeners, NothingListeningIsNotAnError) {
  auto [port, unused] = prefix_ports();
  EXPECT_TRUE(kill_port_process(port, server_marker("/home/someone/.kestrelway-ai")));
}

// The server as start_server starts it (a stand-in uv that listens on the
// port it is given), under a temporary home.
class StartedServer : public ::testing::Test {
 protected:
  // The fake uv on PATH ignores its other arguments and runs the listener on the last one, which
  // is the server's port.
  StartedServer()
      : bin_(home_.path() / "bin"), path_("PATH", bin_.string() + ":/usr/bin:/bin"), state_(prefix_ports().first) {
    fs::create_directories(bin_);
    std::ofstream uv(bin_ / "uv");
    uv << "#!/bin/sh\n# the server's port comes last\nfor last; do :; done\nexec " << kPython << " "
       << test::server_fixture("port_listener") << " 127.0.0.1 \"$last\"\n";
    uv.close();
    // Without execute permission start_server could not run the script.
    fs::permissions(bin_ / "uv", fs::perms::owner_all);
  }
  ~StartedServer() override {
    // Kills and reaps the server only if the state still holds a started child.
    if (auto slot = state_.child_process.lock(); slot && **slot) {
      platform::kill_tree((**slot)->pid());
      (void)(**slot)->wait();
    }
  }
  // The process that listens on the port.
  pid_t start() {
    // Throws unless the server starts and listens within 10 s with exactly one holding pid, and
    // returns that pid.
    auto started = start_server(shell_, state_);
    if (!started) throw std::runtime_error(started.error());
    if (!test::eventually([&] { return platform::tcp_connects(state_.http_port, 100ms); }, 10s))
      throw std::runtime_error("the server did not listen");
    auto found = port_listeners(state_.http_port);
    if (!found || found->size() != 1 || (*found)[0].pids.size() != 1) throw std::runtime_error("no single listener");
    return (*found)[0].pids[0];
  }

  test::TempHome home_;
  fs::path bin_;
  test::ScopedEnv path_;
  ServerState state_;
  test::EventRecordingShell shell_;
};

TEST_F(StartedServer, OurOwnServerIsEndedAndASecondCopysIsNot) {
  const pid_t server = start();
  {
    // While second_copy lives the HOME differs, so the marker expected by kill_port_process no
    // longer matches the server's, and it is refused and named.
    test::TempHome second_copy;  // another data folder
    auto killed = kill_port_process(state_);
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error(), not_ours_text(state_.http_port, "python3 (pid " + std::to_string(server) + ")"));
    EXPECT_TRUE(test::process_alive(server));
  }
  // Once second_copy is gone the markers match again, so the same server is ended.
  auto killed = kill_port_process(state_);
  EXPECT_TRUE(killed) << killed.error();
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(server); }, 5s));
}

}  // namespace
}  // namespace kw::server
