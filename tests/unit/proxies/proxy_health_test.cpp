/*
 * Checks how probe_proxy_health turns the answer on a port's /health into a status word, and how
 * proxy_status reports a registered entry. Each parameterised case starts a HealthServer with a
 * fixed status and body, then compares the word the probe returns. A 200 whose JSON object holds
 * session_active as the boolean true reads running, and the other 200 cases read degraded. A
 * non-200 answer, a port with no listener and a silent listener all read starting.
 */
#include "proxies/proxy_health.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <ostream>
#include <string>
#include <thread>

#include "proxy_test_support.hpp"
#include "support/local_ports.hpp"

namespace kw::test {
namespace {

using json = nlohmann::json;
using proxies::probe_proxy_health;
using proxies::proxy_status;

// Answers GET /health with a fixed status and body on 127.0.0.1 until destroyed.
class HealthServer {
 public:
  // The port is bound before the listening thread starts, so port() is already valid when the
  // constructor returns.
  HealthServer(int status, std::string body) {
    server_.Get("/health", [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
    port_ = static_cast<std::uint16_t>(server_.bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  HealthServer(const HealthServer&) = delete;
  HealthServer& operator=(const HealthServer&) = delete;
  // stop() has to come first, because listen_after_bind() returns only once the server is stopped;
  // joining first would block forever.
  ~HealthServer() {
    server_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  httplib::Server server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

struct HealthCase {
  const char* name;
  int status;
  std::string body;
  std::string_view word;
};

// Names the case in test listings.
void PrintTo(const HealthCase& c, std::ostream* os) { *os << c.name; }

class HealthProbe : public ::testing::TestWithParam<HealthCase> {};

TEST_P(HealthProbe, TurnsTheAnswerIntoAStatusWord) {
  const auto& c = GetParam();
  HealthServer server(c.status, c.body);
  EXPECT_EQ(probe_proxy_health(server.port()), c.word);
}

// Exactly the body limit in spaces, so any body holding it is longer than what the probe reads.
const std::string kPadding(proxies::kHealthBodyLimit, ' ');

// In BodyOverLimitIsCut the padding sits inside a string, so the cut falls before the closing
// quote and brace and what is read is not JSON. NotUtf8 shows that one stray byte also spoils an
// otherwise valid body.
INSTANTIATE_TEST_SUITE_P(
    Cases, HealthProbe,
    ::testing::Values(
        HealthCase{"SessionActive", 200, R"({"session_active": true, "provider": "claude"})", "running"},
        HealthCase{"ServerError", 500, R"({"session_active": true})", "starting"},
        HealthCase{"NotFound", 404, "", "starting"},
        HealthCase{"SessionActiveAsText", 200, R"({"session_active": "true"})", "degraded"},
        HealthCase{"SessionInactive", 200, R"({"session_active": false})", "degraded"},
        HealthCase{"SessionMissing", 200, R"({"status": "ok"})", "degraded"},
        HealthCase{"NotAnObject", 200, R"([{"session_active": true}])", "degraded"},
        HealthCase{"NotJson", 200, "ok", "degraded"}, HealthCase{"EmptyBody", 200, "", "degraded"},
        HealthCase{"NotUtf8", 200, "{\"session_active\": true, \"x\": \"\xc3\"}", "degraded"},
        HealthCase{"TrailingWhiteSpace", 200, "{\"session_active\": true}\r\n", "running"},
        HealthCase{"BodyOverLimitIsCut", 200, R"({"session_active": true, "pad": ")" + kPadding + R"("})", "degraded"},
        // Cut at the limit, what remains is still one value followed by white space.
        HealthCase{"PaddingBeyondLimitIsNeverRead", 200, R"({"session_active": true})" + kPadding + "x", "running"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HealthProbeNoAnswer, NothingListeningIsStarting) { EXPECT_EQ(probe_proxy_health(free_port()), "starting"); }

// A port that accepts connections but never answers must still end the probe with starting rather
// than degraded.
TEST(HealthProbeNoAnswer, ListenerThatNeverAnswersIsStarting) {
  PortHolder silent;
  EXPECT_EQ(probe_proxy_health(silent.port()), "starting");
}

// proxy_status over a live process (not a proxy) registered on a fixture server's port.
class ProxyStatusProbe : public ProxyTest {
 protected:
  // Gives provider a live child under the given port, so proxy_status sees it as alive and probes
  // that port. The sleeping child is ended by the base fixture's TearDown.
  void add_entry(const std::string& provider, std::uint16_t port) {
    platform::SpawnOptions sleeper;
    sleeper.program = "sleep";
    sleeper.args = {"600"};
    sleeper.new_process_group = true;
    auto child = platform::spawn(sleeper);
    // A failed ASSERT here leaves only this helper, not the test.
    ASSERT_TRUE(child) << child.error();
    (*registry.proxies.lock().value())[provider] = ProxyEntry{std::move(*child), port};
  }
};

// The reported port is the registered one, and a session_active given as the text "true" reads
// degraded, not running.
TEST_F(ProxyStatusProbe, ProbesTheStartPortAndReportsIt) {
  HealthServer running(200, R"({"session_active": true})");
  HealthServer degraded(200, R"({"session_active": "true"})");
  add_entry("claude", running.port());
  add_entry("gemini", degraded.port());
  EXPECT_EQ(proxy_status(registry, "claude").value(),
            (json{{"provider", "claude"}, {"status", "running"}, {"port", running.port()}}));
  EXPECT_EQ(proxy_status(registry, "gemini").value(),
            (json{{"provider", "gemini"}, {"status", "degraded"}, {"port", degraded.port()}}));
}

// Without an entry the port shown is the provider's default: 3458 for openai, and null for a name
// with no default.
TEST_F(ProxyStatusProbe, NoEntryIsStoppedOnTheUsualPort) {
  EXPECT_EQ(proxy_status(registry, "openai").value(),
            (json{{"provider", "openai"}, {"status", "stopped"}, {"port", 3458}}));
  EXPECT_EQ(proxy_status(registry, "other").value(),
            (json{{"provider", "other"}, {"status", "stopped"}, {"port", nullptr}}));
}

}  // namespace
}  // namespace kw::test
