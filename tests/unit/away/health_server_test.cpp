/*
 * Tests the away mode HTTP server on loopback. Covered are exact routing, the Content-Type of
 * answers, Host and Origin checks, refusal of callers owned by another user, and behaviour under
 * many silent or slow connections, idle timeouts and per-request deadlines. The HealthServer
 * fixture binds a server to a free port, runs serve on a thread, and stops and joins it in
 * TearDown. Engage and disengage routes post closures that wait in the ManualShell until run_ui.
 * Client gives byte-level control of a raw socket, while raw_exchange does whole request and
 * answer exchanges.
 */
#include "away/health_server.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "away/overlay.hpp"
#include "away/peer_owner.hpp"
#include "away_test_support.hpp"
#include "platform/net.hpp"
#include "settings/key_store.hpp"
#include "settings/settings_file.hpp"
#include "support/local_ports.hpp"
#include "support/manual_shell.hpp"
#include "support/port_pair.hpp"
#include "support/process_watch.hpp"
#include "support/raw_http.hpp"

namespace kw::away::test {
namespace {

using kw::test::ManualShell;
using kw::test::raw_exchange;
using kw::test::RawResponse;

// Long enough that no connection in these tests is closed for idling.
constexpr std::chrono::seconds kPatientIdleTimeout{60};
// With i % 3 choosing the partial request, 15 connections give five of each kind.
constexpr int kSilentConnections = 15;

// A loopback client socket; closed when it goes out of scope.
class Client {
 public:
  // Connecting happens in the constructor, and a failure is recorded only in connected_.
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }
  // The port of our own end.
  int local_port() const {
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    // Returns -1 when getsockname fails.
    return ::getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &len) == 0 ? ntohs(mine.sin_port) : -1;
  }
  bool send(std::string_view bytes) const {
    // MSG_NOSIGNAL makes sending to a closed peer return an error instead of raising SIGPIPE. A
    // partial send also counts as failure.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Waits up to `limit` for the server: the bytes it sent before closing,
  // and whether it closed (end of stream or reset) within the limit.
  std::pair<std::string, bool> read_until_closed(std::chrono::milliseconds limit) const {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
      // The remaining time is recomputed on each pass, so several reads together still stay within
      // the limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd one{fd_, POLLIN, 0};
      // A poll timeout, or no time left, reports the connection as still open, along with whatever
      // bytes arrived.
      if (left.count() <= 0 || ::poll(&one, 1, static_cast<int>(left.count())) <= 0) return {got, false};
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // recv returns 0 at end of stream and a negative value on reset, and both count as closed.
      if (n <= 0) return {got, true};
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // True while the server has neither sent anything nor closed.
  bool still_waiting() const {
    pollfd one{fd_, POLLIN, 0};
    // A zero timeout makes poll only look. Both data and a close make the socket readable, so 0
    // means neither has happened.
    return ::poll(&one, 1, 0) == 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::string request(std::string_view method, std::string_view target, std::uint16_t port,
                    std::string_view extra_headers = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\n" + std::string(extra_headers) + "Content-Length: 0\r\n\r\n";
}

class HealthServer : public AwayTest {
 protected:
  void SetUp() override {
    AwayTest::SetUp();
    // A fresh AwayModeState per test makes the status start as not engaged.
    shell->states().manage(std::make_shared<AwayModeState>());
    port = kw::test::free_port();
    // idle_timeout is virtual and called here rather than in the constructor, so BusyServer's
    // override takes effect.
    auto bound = bind_away_health_server(shell, port, idle_timeout());
    ASSERT_TRUE(bound) << bound.error();
    server = std::move(*bound);
    serving = std::thread([this] { server->serve(); });
  }
  void TearDown() override {
    // stop comes before join because serve returns only after stop.
    if (server) server->stop();
    if (serving.joinable()) serving.join();
    AwayTest::TearDown();
  }

  RawResponse send(std::string_view method, std::string_view target, std::string_view extra = "") {
    return raw_exchange(port, request(method, target, port, extra));
  }
  virtual std::chrono::seconds idle_timeout() const { return kPatientIdleTimeout; }

  std::shared_ptr<ManualShell> shell = std::make_shared<ManualShell>();
  std::uint16_t port = 0;
  std::unique_ptr<AwayHealthServer> server;
  std::thread serving;
};

struct Route {
  const char* method;
  const char* target;
  int status;
  const char* body;
  // The number of closures the request should post to the UI thread.
  std::size_t posts;
};

// Only GET /api/away-status and POST /api/away-engage match exactly; a query string, trailing
// slash or change of case gives 404. Any POST target starting with /api/away-disengage matches,
// query or suffix included. HEAD gets a 404 with an empty body.
const Route kRoutes[] = {
    {"GET", "/api/away-status", 200, R"({"away_mode":false,"overlay_active":false})", 0},
    {"GET", "/api/away-status?x=1", 404, "Not Found", 0},
    {"GET", "/api/away-status/", 404, "Not Found", 0},
    {"GET", "/API/AWAY-STATUS", 404, "Not Found", 0},
    {"GET", "/api/away-engage", 404, "Not Found", 0},
    {"HEAD", "/api/away-status", 404, "", 0},
    {"BREW", "/api/away-status", 404, "Not Found", 0},
    {"PATCH", "/api/away-engage", 404, "Not Found", 0},
    {"PUT", "/api/away-status", 404, "Not Found", 0},
    {"DELETE", "/api/away-engage", 404, "Not Found", 0},
    {"POST", "/api/away-status", 404, "Not Found", 0},
    {"POST", "/api/away-engage?x=1", 404, "Not Found", 0},
    {"POST", "/api/away-disengag", 404, "Not Found", 0},
    {"GET", "/", 404, "Not Found", 0},
    {"POST", "/api/away-engage", 200, R"({"away_mode":false,"engaged":true})", 1},
    {"POST", "/api/away-disengage", 200, R"({"away_mode":false,"disengaged":true})", 1},
    {"POST", "/api/away-disengage?x=1", 200, R"({"away_mode":false,"disengaged":true})", 1},
    {"POST", "/api/away-disengagement", 200, R"({"away_mode":false,"disengaged":true})", 1},
    {"POST", "/api/away-disengage/more/path", 200, R"({"away_mode":false,"disengaged":true})", 1},
};

TEST_F(HealthServer, RoutesMatchExactlyExceptTheDisengagePrefix) {
  for (const Route& r : kRoutes) {
    RawResponse answer = send(r.method, r.target);
    EXPECT_EQ(answer.status, r.status) << r.method << " " << r.target;
    EXPECT_EQ(answer.body, r.body) << r.method << " " << r.target;
    EXPECT_EQ(answer.header("Content-Type"), r.status == 200 ? "application/json" : "text/plain; charset=UTF-8")
        << r.method << " " << r.target;
    // run_ui returns how many closures it ran, which must equal the posts. Lifting afterwards
    // makes every row start from off.
    EXPECT_EQ(shell->run_ui(), static_cast<int>(r.posts)) << r.method << " " << r.target;
    disengage_on_ui_thread_if_engaged(shell);
  }
}

TEST_F(HealthServer, ATargetHoldingANulByteIsComparedWhole) {
  using namespace std::string_literals;
  const struct {
    const char* method;
    std::string target;
    int status;
    int posts;
  } cases[] = {
      {"GET", "/api/away-status\0x"s, 404, 0},       {"GET", "/api/away-status\0"s, 404, 0},
      {"GET", "/api/decrypted-keys\0?a=b"s, 404, 0}, {"POST", "/api/away-engage\0"s, 404, 0},
      {"POST", "/api/away-disengage\0x"s, 200, 1},  // the one route that takes any suffix
  };
  for (const auto& c : cases) {
    // Makes sure the literal really kept its NUL.
    ASSERT_NE(c.target.find('\0'), std::string::npos);
    RawResponse answer = send(c.method, c.target);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target.c_str();
    EXPECT_EQ(shell->run_ui(), c.posts) << c.method << " " << c.target.c_str();
  }
  EXPECT_EQ(send("GET", "/api/away-status").status, 200) << "without the NUL the route answers";
}

TEST_F(HealthServer, EngageAndDisengageOverHttpWorkWithoutAnyPin) {
  // These routes take no PIN. The body reports away_mode as it stood when answering, before the
  // posted closure ran, so the first engage says false.
  EXPECT_EQ(send("POST", "/api/away-engage").body, R"({"away_mode":false,"engaged":true})");
  shell->run_ui();
  EXPECT_TRUE(shell->has_window("away-overlay"));
  EXPECT_EQ(send("GET", "/api/away-status").body, R"({"away_mode":true,"overlay_active":true})");
  EXPECT_EQ(send("POST", "/api/away-engage").body, R"({"away_mode":true,"engaged":true})");
  // The second engage still posts a closure, which finds away mode engaged and builds no second
  // window.
  EXPECT_EQ(shell->run_ui(), 1);
  EXPECT_EQ(shell->created.size(), 1u) << "the second engage finds away mode engaged";

  EXPECT_EQ(send("POST", "/api/away-disengage?from=server").body, R"({"away_mode":true,"disengaged":true})");
  shell->run_ui();
  EXPECT_FALSE(shell->has_window("away-overlay"));
  EXPECT_EQ(send("GET", "/api/away-status").body, R"({"away_mode":false,"overlay_active":false})");
}

TEST_F(HealthServer, ARefusedPostIsReportedAsNotDone) {
  shell->refuse_posts = true;
  // With posting refused, engaged and disengaged come back false.
  EXPECT_EQ(send("POST", "/api/away-engage").body, R"({"away_mode":false,"engaged":false})");
  EXPECT_EQ(send("POST", "/api/away-disengage").body, R"({"away_mode":false,"disengaged":false})");
}

TEST_F(HealthServer, TheKeysRouteAnswersTheKeysOrTheirError) {
  // The settings hold a plain-text gemini key and empty others. The route's body must equal the
  // library's own result, serialized.
  write_settings(json{{"version", 1},
                      {"gemini_api_key", "g-plain"},
                      {"openai_api_key", ""},
                      {"anthropic_api_key", ""},
                      {"openrouter_api_key", ""}});
  RawResponse keys = send("GET", "/api/decrypted-keys");
  EXPECT_EQ(keys.status, 200);
  EXPECT_EQ(keys.header("Content-Type"), "application/json");
  auto expected = settings::get_decrypted_api_keys();
  ASSERT_TRUE(expected) << expected.error();
  EXPECT_EQ(keys.body, expected->dump());
  EXPECT_EQ(json::parse(keys.body)["gemini_api_key"], "g-plain");

  std::filesystem::remove(file());
  // A read failure still answers 200, with a one-member object holding the error text.
  RawResponse failed = send("GET", "/api/decrypted-keys");
  EXPECT_EQ(failed.status, 200);
  json body = json::parse(failed.body);
  ASSERT_EQ(body.size(), 1u);
  EXPECT_TRUE(body["error"].get<std::string>().starts_with("Failed to read settings: ")) << failed.body;
}

struct Refusal {
  const char* name;
  std::string raw;  // the request; "{port}" stands for the server's port
  const char* error;
};

TEST_F(HealthServer, WebPagesAndForgedHostsAreRefusedAndChangeNothing) {
  const std::string p = std::to_string(port);
  // Requests with any Origin, including "null", are refused with kWebOriginText. Requests with a
  // Host that is not loopback, has a different or missing port, is absent (HTTP/1.0) or appears
  // twice are refused with kBadHostText.
  const Refusal refusals[] = {
      {"origin", "POST /api/away-engage HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nOrigin: http://example.com\r\n\r\n",
       kWebOriginText},
      {"null_origin", "POST /api/away-engage HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nOrigin: null\r\n\r\n",
       kWebOriginText},
      {"rebound_name", "POST /api/away-engage HTTP/1.1\r\nHost: attacker.example:" + p + "\r\n\r\n", kBadHostText},
      {"other_port", "POST /api/away-engage HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", kBadHostText},
      {"no_port", "POST /api/away-engage HTTP/1.1\r\nHost: localhost\r\n\r\n", kBadHostText},
      {"no_host", "POST /api/away-engage HTTP/1.0\r\n\r\n", kBadHostText},
      {"two_hosts", "POST /api/away-engage HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nHost: evil:" + p + "\r\n\r\n",
       kBadHostText},
  };
  for (const Refusal& r : refusals) {
    RawResponse answer = raw_exchange(port, r.raw);
    EXPECT_EQ(answer.status, 403) << r.name;
    EXPECT_EQ(answer.header("Content-Type"), "application/json") << r.name;
    EXPECT_EQ(answer.body, json({{"error", r.error}}).dump()) << r.name;
  }
  // None of the refusals posted a closure.
  EXPECT_EQ(shell->pending(), 0u);
  // With the settings file gone, a keys request that got past the check would still answer 200
  // with an error. So the 403 shows the Origin check comes first.
  std::filesystem::remove(file());
  EXPECT_EQ(send("GET", "/api/decrypted-keys", "Origin: http://example.com\r\n").status, 403);

  // Both loopback names pass with the right port, and "localhost" is matched regardless of case.
  for (std::string host : {"127.0.0.1:" + p, "localhost:" + p, "LocalHost:" + p}) {
    RawResponse answer = raw_exchange(port, "GET /api/away-status HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(answer.status, 200) << host;
  }
}

// What a program of another user sees: for a connection that sends nothing and
// for one that sends a whole request, the bytes that came back and whether
// the connection was closed.
std::string as_another_user(std::uint16_t port, const std::string& raw) {
  // Forks a child that drops to uid and gid 65534, opens one silent and one asking connection, and
  // reports through a pipe how each ended.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Supplementary groups are cleared and the gid is set before the uid, because once the uid
    // drops root the process can no longer change its groups.
    constexpr uid_t kNobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(3);
    std::string out;
    Client silent(port);
    Client asking(port);
    asking.send(raw);
    for (const Client* client : {&silent, &asking}) {
      auto [bytes, closed] = client->read_until_closed(std::chrono::seconds(10));
      out += (closed ? "closed with " : "open with ") + std::to_string(bytes.size()) + " bytes\n";
    }
    ssize_t written = ::write(pipe_fds[1], out.data(), out.size());
    ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 4);
  }
  ::close(pipe_fds[1]);
  std::string got;
  char buffer[512];
  // The parent closed its own write end, so read returns 0 once the child exits.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    got.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + std::to_string(status);
  return got;
}

TEST_F(HealthServer, ACallerOfAnotherUserIsClosedBeforeAnythingIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Both connections closed with no bytes shows the server dropped them without answering, even
  // the one that sent a whole request.
  EXPECT_EQ(as_another_user(port, request("POST", "/api/away-engage", port)),
            "closed with 0 bytes\nclosed with 0 bytes\n");
  EXPECT_EQ(shell->pending(), 0u);
  // A request from the same user still gets through.
  EXPECT_EQ(send("POST", "/api/away-engage").status, 200) << "the same user still gets through";
}

TEST_F(HealthServer, ARequestBehindSilentConnectionsIsAnsweredWhileTheyWait) {
  // Some say nothing, some stop in the middle of their request line or headers.
  const std::string partial[] = {"", "GET /api/away-st", "GET /api/away-status HTTP/1.1\r\nHost: 127.0.0.1"};
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < kSilentConnections; ++i) {
    silent.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(silent.back()->connected());
    // Rows with an empty partial string send nothing.
    ASSERT_TRUE(partial[i % 3].empty() || silent.back()->send(partial[i % 3]));
  }
  RawResponse answer = raw_exchange(port, request("GET", "/api/away-status", port), std::chrono::seconds(5));
  EXPECT_EQ(answer.status, 200) << answer.head;
  EXPECT_EQ(answer.body, R"({"away_mode":false,"overlay_active":false})");
  // Every silent or partial connection is still open and unanswered after the full request was
  // served.
  for (const auto& client : silent) EXPECT_TRUE(client->still_waiting());
}

TEST_F(HealthServer, ANewCallerIsAnsweredBehindMoreSlowConnectionsThanTheLibraryWouldKeep) {
  // Over a thousand callers that never finish their request line: the
  // library alone keeps about 1,020 connections and then answers nobody.
  constexpr int kSlowConnections = 1100;
  // The soft file limit is raised to the hard one. Both ends of each connection live in this
  // process, so 1100 connections need 2 * 1100 + 256 = 2456 descriptors, counting 256 spare.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 2 * kSlowConnections + 256) GTEST_SKIP() << "too few file descriptors allowed here";

  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < kSlowConnections; ++i) {
    slow.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(slow.back()->connected()) << i;
    // The send result is ignored.
    slow.back()->send("GET /api/away-st");  // may already have been closed to make room
  }
  RawResponse answer = raw_exchange(port, request("GET", "/api/away-status", port), std::chrono::seconds(5));
  EXPECT_EQ(answer.status, 200) << answer.head;
  EXPECT_EQ(answer.body, R"({"away_mode":false,"overlay_active":false})");
}

TEST_F(HealthServer, OneConnectionCarriesSeveralRequests) {
  Client client(port);
  ASSERT_TRUE(client.connected());
  const std::string status = request("GET", "/api/away-status", port);
  const std::string engage = request("POST", "/api/away-engage", port);
  // Three requests go out pipelined in one send. The last asks for Connection: close, so the
  // server closes after answering it.
  ASSERT_TRUE(client.send(status + engage + request("GET", "/api/away-status", port, "Connection: close\r\n")));
  auto [bytes, closed] = client.read_until_closed(std::chrono::seconds(5));
  EXPECT_TRUE(closed);
  std::vector<int> statuses;
  // Each status line is found by its "HTTP/1.1 " prefix, and the three digits after those nine
  // characters are read. For example, "HTTP/1.1 200 OK" gives 200.
  for (std::size_t at = bytes.find("HTTP/1.1 "); at != std::string::npos; at = bytes.find("HTTP/1.1 ", at + 1))
    statuses.push_back(std::atoi(bytes.substr(at + 9, 3).c_str()));
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200})) << bytes;
  EXPECT_NE(bytes.find(R"({"away_mode":false,"engaged":true})"), std::string::npos) << bytes;
  // The pipelined engage posted one closure that has not run.
  EXPECT_EQ(shell->pending(), 1u);
}

// With a 1 s idle timeout, an unfinished request line must lead to a close well within the 20 s
// read limit.
TEST(AwayServerIdle, AnIdleConnectionIsClosedAfterTheIdleTimeout) {
  auto shell = std::make_shared<ManualShell>();
  const std::uint16_t port = kw::test::free_port();
  auto bound = bind_away_health_server(shell, port, std::chrono::seconds(1));
  ASSERT_TRUE(bound) << bound.error();
  std::thread serving([&] { (*bound)->serve(); });
  Client idle(port);
  ASSERT_TRUE(idle.connected());
  ASSERT_TRUE(idle.send("GET /api/away-status HTTP/1.1\r\n"));
  auto [bytes, closed] = idle.read_until_closed(std::chrono::seconds(20));
  EXPECT_TRUE(closed);
  (*bound)->stop();
  serving.join();
}

TEST(AwayServerDeadline, ARequestThatTricklesInIsClosedAtItsDeadlineThoughNeverIdle) {
  using namespace std::chrono_literals;
  constexpr auto kDeadline = 1s;
  constexpr auto kByteGap = 100ms;
  auto shell = std::make_shared<ManualShell>();
  const std::uint16_t port = kw::test::free_port();
  // The fourth argument sets the per-request deadline. The 60 s idle timeout means only the
  // deadline can close the trickling connection.
  auto bound = bind_away_health_server(shell, port, kPatientIdleTimeout, kDeadline);
  ASSERT_TRUE(bound) << bound.error();
  std::thread serving([&] { (*bound)->serve(); });
  // The destructor stops the server and joins the thread even when an ASSERT returns from the test
  // early.
  struct Stop {
    AwayHealthServer& server;
    std::thread& serving;
    ~Stop() {
      server.stop();
      serving.join();
    }
  } stop{**bound, serving};

  // One byte every 100 ms, never the last one: the idle timeout never runs out.
  const std::string whole = request("GET", "/api/away-status", port);
  Client trickle(port);
  ASSERT_TRUE(trickle.connected());
  const auto began = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> closed_after;
  // Sends every byte but the last, one per pass, waiting up to 100 ms each time for a close. The
  // loop ends at the first close.
  for (std::size_t i = 0; i + 1 < whole.size() && !closed_after; ++i) {
    trickle.send(whole.substr(i, 1));
    auto [bytes, closed] = trickle.read_until_closed(kByteGap);
    if (closed) closed_after = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(bytes, "");
  }
  ASSERT_TRUE(closed_after) << "the request trickled on for " << (whole.size() - 1) * kByteGap.count() << " ms";
  // The close must come no more than 50 ms before the deadline and less than 2 s after it.
  EXPECT_GE(*closed_after, kDeadline - 50ms);
  EXPECT_LT(*closed_after, kDeadline + 2s);

  // Requests sent whole in time are answered; each one's deadline starts
  // after the previous answer, so the connection outlives one deadline.
  Client prompt(port);
  ASSERT_TRUE(prompt.connected());
  ASSERT_TRUE(prompt.send(whole));
  // Two 0.7 s gaps make the connection last 1.4 s, more than one deadline, while each request
  // arrives whole.
  std::this_thread::sleep_for(kDeadline * 7 / 10);
  ASSERT_TRUE(prompt.send(whole));
  std::this_thread::sleep_for(kDeadline * 7 / 10);
  ASSERT_TRUE(prompt.send(request("GET", "/api/away-status", port, "Connection: close\r\n")));
  auto [bytes, closed] = prompt.read_until_closed(5s);
  EXPECT_TRUE(closed);
  // Each status body holds exactly one '{', so three braces means three answers.
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '{'), 3) << bytes;
}

// The program's own limits, with the thread held up for 6 s by a key lookup
// that waits for the settings lock.
class BusyServer : public HealthServer {
 protected:
  // Uses the program's own idle timeout instead of the fixture's 60 s.
  std::chrono::seconds idle_timeout() const override { return kConnectionIdleTimeout; }
};

TEST_F(BusyServer, CallersWhoWaitedWhileTheThreadWasBusyAreAnswered) {
  using namespace std::chrono_literals;
  constexpr auto kBusy = 6s;
  // The busy period must exceed both limits, or the test would not show that a held-up thread
  // still answers.
  static_assert(kBusy > kRequestDeadline && kBusy > kConnectionIdleTimeout);
  const std::string status = request("GET", "/api/away-status", port, "Connection: close\r\n");
  const std::string status_body = R"({"away_mode":false,"overlay_active":false})";

  // Connected before the thread is held up: one sends its request while it
  // is, one only after, one never.
  Client during(port), after(port), silent(port);
  ASSERT_TRUE(during.connected() && after.connected() && silent.connected());
  // The 200 ms pause gives the server time to accept the three connections before its thread is
  // held.
  std::this_thread::sleep_for(200ms);  // taken in by the server

  Client keys(port);
  {
    // Holding the settings lock here stalls the server thread on the keys request until the scope
    // ends.
    auto held = settings::settings_lock().lock();
    ASSERT_TRUE(held);
    ASSERT_TRUE(keys.send(request("GET", "/api/decrypted-keys", port, "Connection: close\r\n")));
    std::this_thread::sleep_for(300ms);  // the thread now waits for the lock
    ASSERT_TRUE(during.send(status));
    std::this_thread::sleep_for(kBusy);
    // The keys request stays unanswered while the lock is held.
    EXPECT_TRUE(keys.still_waiting());
  }

  // The request sent during the busy period is answered once the lock is released, though more
  // than both limits have passed.
  auto [during_bytes, during_closed] = during.read_until_closed(5s);
  EXPECT_TRUE(during_closed);
  EXPECT_TRUE(during_bytes.starts_with("HTTP/1.1 200")) << during_bytes;
  EXPECT_TRUE(during_bytes.ends_with(status_body)) << during_bytes;

  std::this_thread::sleep_for(1s);
  // The connection was opened before the busy period and is still usable 1 s after it.
  ASSERT_TRUE(after.send(status));
  auto [after_bytes, after_closed] = after.read_until_closed(5s);
  EXPECT_TRUE(after_bytes.starts_with("HTTP/1.1 200")) << after_bytes;
  EXPECT_TRUE(after_bytes.ends_with(status_body)) << after_bytes;

  auto [keys_bytes, keys_closed] = keys.read_until_closed(5s);
  // The keys request is answered once the lock is free.
  EXPECT_TRUE(keys_bytes.starts_with("HTTP/1.1 200")) << keys_bytes;

  // The limits still hold once the thread can read again.
  EXPECT_TRUE(silent.still_waiting());
  // The silent connection is eventually closed with no bytes, within 10 s.
  auto [silent_bytes, silent_closed] = silent.read_until_closed(10s);
  EXPECT_TRUE(silent_closed);
  EXPECT_EQ(silent_bytes, "");
}

TEST_F(HealthServer, MalformedRequestsDoNotStopTheServer) {
  // Malformed requests get the HTTP library's own error answer.
  for (const char* raw : {"NOT HTTP AT ALL\r\n\r\n", "GET /api/away-status HTTP/1.1\r\n\r\n",
                          "GET /api/away-status HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n"}) {
    RawResponse garbage = raw_exchange(port, raw);
    EXPECT_GE(garbage.status, 400) << raw;
    EXPECT_LT(garbage.status, 600) << raw;
    EXPECT_EQ(send("GET", "/api/away-status").status, 200);
  }

  // A request with a body that is never read still gets its answer.
  std::string with_body = "POST /api/away-disengage HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x');
  // The disengage answer still arrives, and the next request on a new connection is still served.
  EXPECT_EQ(raw_exchange(port, with_body).body, R"({"away_mode":false,"disengaged":true})");
  EXPECT_EQ(send("GET", "/api/away-status").status, 200);
}

TEST(AwayPort, IsTheServerPortPlusOneSaturating) {
  // The port is one above the server's port, held at 65535 so it never wraps to 0.
  EXPECT_EQ(away_mode_port(8000), 8001);
  EXPECT_EQ(away_mode_port(0), 1);
  EXPECT_EQ(away_mode_port(65534), 65535);
  EXPECT_EQ(away_mode_port(65535), 65535);
}

TEST(AwayServerStart, ABusyPortWritesTheFailureLineAndEndsTheThread) {
  // PortHolder keeps the port taken, so binding fails and run_away_health_server returns after
  // writing one line.
  kw::test::PortHolder busy;
  auto shell = std::make_shared<ManualShell>();
  ::testing::internal::CaptureStderr();
  run_away_health_server(shell, busy.port());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Away Mode health server failed to start: Address already in use (os error 98)\n");
}

TEST(AwayServerStart, TheThreadServesOnTheGivenPort) {
  auto shell = std::make_shared<ManualShell>();
  const std::uint16_t server_port = kw::test::free_port_pair();
  // The thread is detached because run_away_health_server does not return while serving.
  // eventually retries until it answers.
  std::thread(run_away_health_server, shell, away_mode_port(server_port)).detach();
  ASSERT_TRUE(kw::test::eventually([&] {
    return raw_exchange(away_mode_port(server_port), request("GET", "/api/away-status", away_mode_port(server_port)))
               .status == 200;
  }));
}

TEST(PeerOwner, NamesTheUserOfTheOtherEndOfALoopbackConnection) {
  kw::test::PortHolder listener;
  Client client(listener.port());
  ASSERT_TRUE(client.connected());
  const int client_port = client.local_port();
  // Both lookups take the client's address and port, then the server's. The right pair names this
  // process's effective uid.
  for (auto lookup : {tcp_peer_owner, tcp_peer_owner_in_tables}) {
    EXPECT_EQ(lookup("127.0.0.1", client_port, "127.0.0.1", listener.port()), ::geteuid());
    // A server port other than the listener's, or an address that cannot be parsed, gives nullopt.
    EXPECT_EQ(lookup("127.0.0.1", client_port, "127.0.0.1", listener.port() == 1 ? 2 : 1), std::nullopt);
    EXPECT_EQ(lookup("not an address", client_port, "127.0.0.1", listener.port()), std::nullopt);
  }
}

TEST(PeerOwner, ASocketInTheTimeWaitTableHasNoOwnerWhateverItsSubState) {
  // A client that closes first while our end stays open: once its FIN is
  // acknowledged the kernel moves it to the time-wait table under the
  // sub-state FIN_WAIT2, listed with uid 0 and timer kind 3.
  kw::test::PortHolder listener;
  auto client = std::make_unique<Client>(listener.port());
  ASSERT_TRUE(client->connected());
  const int client_port = client->local_port();
  client.reset();  // closes first

  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(client_port));
  std::string entry;
  ASSERT_TRUE(kw::test::eventually([&] {
    std::ifstream table("/proc/net/tcp");
    for (std::string line; std::getline(table, line);) {
      std::istringstream fields(line);
      std::string slot, local_end;
      // The last row whose local address matches is kept, to be checked for the sub-state and
      // timer described above.
      if (fields >> slot >> local_end && local_end == local) entry = line;
    }
    return entry.find(" 05 ") != std::string::npos && entry.find(" 03:") != std::string::npos;
  })) << entry;

  // Neither lookup names an owner for the time-wait socket.
  for (auto lookup : {tcp_peer_owner, tcp_peer_owner_in_tables})
    EXPECT_EQ(lookup("127.0.0.1", client_port, "127.0.0.1", listener.port()), std::nullopt);
}

}  // namespace
}  // namespace kw::away::test
