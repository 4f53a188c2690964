#include "server/port_listeners.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "platform/net.hpp"
#include "support/process_watch.hpp"
#include "support/server_fixtures.hpp"

namespace kw::server {
namespace {

using namespace std::chrono_literals;

TEST(PortListeners, OnlyListenersOfExactlyThePortAreTakenFromTheTable) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:0320 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1 0\n"
      "   1: 0100007F:1F40 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 222 1 0\n"
      "   2: 0100007F:0320 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 333 1 0\n"
      "   3: 00000000000000000000000001000000:0320 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 444 1 0\n"
      "   4: garbage\n";
  // Port 800 is 0x0320; 8000 (0x1F40) is not taken, nor a connection that is not listening.
  EXPECT_EQ(listening_inodes(table, 800), (std::vector<unsigned long>{111, 444}));
  EXPECT_EQ(listening_inodes(table, 8000), (std::vector<unsigned long>{222}));
  EXPECT_TRUE(listening_inodes(table, 80).empty());
}

TEST(PortListeners, UnreadableSocketTablesGiveTheNetstatText) {
  auto listeners = port_listeners(8000, "/nonexistent-proc");
  ASSERT_FALSE(listeners);
  EXPECT_EQ(listeners.error(), "Failed to run netstat: No such file or directory (os error 2)");
}

// A listener child on `address`:`port`, killed by the test when it is done.
struct Listener {
  Listener(const std::string& address, std::uint16_t port) {
    platform::SpawnOptions options;
    options.program = test::server_fixture("port_listener");
    options.args = {address, std::to_string(port)};
    options.out = platform::StreamSpec::pipe();
    auto spawned = platform::spawn(options);
    if (!spawned) throw std::runtime_error(spawned.error());
    child = std::move(*spawned);
    char ready[6] = {};
    if (::read(child.stdout_fd(), ready, 5) != 5) throw std::runtime_error("the listener did not start");
  }
  ~Listener() {
    platform::kill_tree(child.pid());
    (void)child.wait();
  }
  platform::ChildProcess child;
};

// Two free ports p and q where ":p" is a prefix of ":q" (q = p * 10 + digit).
std::pair<std::uint16_t, std::uint16_t> prefix_ports() {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(1024, 6552);
  for (;;) {
    auto p = static_cast<std::uint16_t>(pick(random));
    auto q = static_cast<std::uint16_t>(p * 10 + 5);
    if (!platform::tcp_connects(p, 50ms) && !platform::tcp_connects(q, 50ms)) {
      auto busy = port_listeners(p);
      auto busy_q = port_listeners(q);
      if (busy && busy->empty() && busy_q && busy_q->empty()) return {p, q};
    }
  }
}

TEST(PortListeners, KillPortProcessKillsEveryListenerOfThePortAndNothingElse) {
  auto [port, longer] = prefix_ports();
  Listener v4("127.0.0.1", port);
  Listener v6("::1", port);
  Listener other("127.0.0.1", longer);

  auto found = port_listeners(port);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0], std::vector<pid_t>{v4.child.pid()});
  EXPECT_EQ((*found)[1], std::vector<pid_t>{v6.child.pid()});

  ServerState state(port);
  ASSERT_TRUE(kill_port_process(state));
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(v4.child.pid()); }, 5s));
  EXPECT_TRUE(test::eventually([&] { return !test::process_alive(v6.child.pid()); }, 5s));
  EXPECT_TRUE(test::process_alive(other.child.pid()));
}

TEST(PortListeners, NothingListeningIsNotAnError) {
  auto [port, unused] = prefix_ports();
  ServerState state(port);
  EXPECT_TRUE(kill_port_process(state));
}

}  // namespace
}  // namespace kw::server
