/*
 * Tests the commands that forward HTTP requests to the local server whose port is kept in
 * ServerState. A loopback HTTP server records each request it gets and answers every route with a
 * status and body the test sets. CommandContext builds the Invocation the way the dispatcher does
 * and manages a ServerState with that port, so each command finds its port there. The tests check
 * the method, target and body sent, how null or missing bodies are sent, the path check, and the
 * error texts for bad answers and a closed port.
 */
#include "server/forwarding.hpp"

#include <gtest/gtest.h>

#include "server/commands.hpp"
#include "server/server_state.hpp"
#include "support/local_ports.hpp"
#include "support/server_fixtures.hpp"
#include "support/temp_home.hpp"

namespace kw::server {
namespace {

using http::json;
using test::LoopbackHttpServer;

// The shell and server state a command gets from the dispatcher, with the
// server port pointing at `port`.
struct CommandContext {
  // Commands read the port from the managed ServerState, so this port is the one they connect to.
  explicit CommandContext(std::uint16_t port) { shell->states().manage(std::make_shared<ServerState>(port)); }
  kw::commands::Invocation invocation(const json& args) const {
    kw::commands::Invocation in(shell, "main");
    // As the dispatcher does: an optional argument that is null is left out.
    for (const auto& [key, value] : args.items())
      if (!value.is_null() || key == "body") in.set(key, value);
    return in;
  }
  std::shared_ptr<test::EventRecordingShell> shell = std::make_shared<test::EventRecordingShell>();
};

class ForwardingTest : public ::testing::Test {
 protected:
  ForwardingTest() {
    // Every path for the four methods goes to answer(), which returns the status_ and body_
    // currently set by the test.
    server_.routes().Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    server_.routes().Delete(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    server_.routes().Post(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    server_.routes().Put(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    server_.start();
  }

  void answer(const httplib::Request&, httplib::Response& res) {
    res.status = status_;
    res.set_content(body_, "application/json");
  }

  LoopbackHttpServer server_;
  int status_ = 200;
  std::string body_ = R"({"done":true})";
};

// Each proxy command sends its method and the path unchanged, including its query, and returns the
// parsed JSON answer.
TEST_F(ForwardingTest, EachMethodSendsThePathAndAnswersTheJsonUnchanged) {
  CommandContext context(server_.port());
  using Handler = kw::runtime::Task<kw::commands::CommandResult> (*)(kw::commands::Invocation);
  struct Case {
    Handler command;
    const char* method;
    json args;
  } cases[] = {
      {commands::proxy_get, "GET", {{"path", "/api/devices?since=2024-01-01T00%3A00%3A00Z"}}},
      {commands::proxy_post, "POST", {{"path", "/api/skills/x/enable"}}},
      {commands::proxy_put, "PUT", {{"path", "/api/skills/x"}, {"body", {{"content", "# x"}}}}},
      {commands::proxy_delete, "DELETE", {{"path", "/api/pair?device_id=abc"}}},
  };
  for (const Case& c : cases) {
    auto result = test::await_task(c.command(context.invocation(c.args)));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (json{{"done", true}}));
  }
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 4u);
  // Requests are recorded in the order they were sent, so seen[i] matches cases[i].
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(seen[i].method, cases[i].method);
    EXPECT_EQ(seen[i].target, cases[i].args["path"].get<std::string>());
  }
  // Only the PUT case had a body, and it arrives serialized as compact JSON.
  EXPECT_EQ(seen[2].body, R"({"content":"# x"})");
}

// A POST with a missing or null body sends no body and no Content-Type. An empty object is sent as
// "{}". A PUT with a null body sends the text "null".
TEST_F(ForwardingTest, PostSendsNoBodyWhenAbsentOrNullAndPutSendsNullAsJson) {
  CommandContext context(server_.port());
  struct Case {
    kw::runtime::Task<kw::commands::CommandResult> (*command)(kw::commands::Invocation);
    json args;
    std::optional<std::string> sent;  // none: no body and no content type
  } cases[] = {
      {commands::proxy_post, {{"path", "/api/notify-proxy-change"}}, std::nullopt},
      {commands::proxy_post, {{"path", "/api/notify-proxy-change"}, {"body", nullptr}}, std::nullopt},
      {commands::proxy_post, {{"path", "/api/notify-proxy-change"}, {"body", json::object()}}, "{}"},
      {commands::proxy_post,
       {{"path", "/api/provider-health"}, {"body", {{"provider", "gemini"}}}},
       R"({"provider":"gemini"})"},
      {commands::proxy_put, {{"path", "/api/skills/x"}, {"body", nullptr}}, "null"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(test::await_task(c.command(context.invocation(c.args))));
  }
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(cases[i].args.dump());
    const bool typed = seen[i].headers.count("Content-Type") > 0;
    if (cases[i].sent) {
      EXPECT_EQ(seen[i].body, *cases[i].sent);
      ASSERT_TRUE(typed);
      EXPECT_EQ(seen[i].headers.find("Content-Type")->second, "application/json");
    } else {
      EXPECT_EQ(seen[i].body, "");
      EXPECT_FALSE(typed);
    }
  }
}

// Every path that does not start with '/' is refused before any request is made, including the
// empty path and paths starting with '@' or ':'. The error quotes the path as JSON.
TEST_F(ForwardingTest, APathThatDoesNotBeginWithSlashIsRefusedBeforeAnyRequest) {
  for (const char* path : {"api/devices", "", "@evil.example/x", ":9/x"}) {
    auto answer = forward_request(server_.port(), http::Method::Get, path, std::nullopt);
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error(), "Invalid path " + json(path).dump() + ": it must begin with \"/\"");
  }
  EXPECT_TRUE(server_.requests().empty());
}

// An empty body fails as invalid JSON even with status 200 or 204. A status of 400 or above gives
// the client's "<url>: status code N" text and ignores the body.
TEST_F(ForwardingTest, FailuresGiveTheClientsTextOrTheReadAndParseTexts) {
  const std::string base = "http://127.0.0.1:" + std::to_string(server_.port());
  struct Case {
    int status;
    std::string body;
    std::string error;  // a prefix when it ends in ": "
  } cases[] = {
      {200, "", "Invalid JSON: "},
      {204, "", "Invalid JSON: "},
      {404, R"({"message":"unknown device"})", base + "/api/pair?device_id=x: status code 404"},
      {500, "", base + "/api/pair?device_id=x: status code 500"},
      {200, "\xFF{}", "Failed to read response: stream did not contain valid UTF-8"},
      {200, "[" + std::string(http::kJsonLimit, ' ') + "]", "Invalid JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    status_ = c.status;
    body_ = c.body;
    auto answer = forward_request(server_.port(), http::Method::Delete, "/api/pair?device_id=x", std::nullopt);
    ASSERT_FALSE(answer);
    if (c.error.ends_with(": "))
      EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
    else
      EXPECT_EQ(answer.error(), c.error);
  }
  // Nothing listens on a fresh free port, so every method fails with a connection error, even when
  // a body is given.
  const auto closed = test::free_port();
  for (auto method : {http::Method::Get, http::Method::Post, http::Method::Put, http::Method::Delete}) {
    auto down = forward_request(closed, method, "/api/devices", json::object());
    ASSERT_FALSE(down);
    EXPECT_NE(down.error().find("Connection Failed"), std::string::npos) << down.error();
  }
}

// The fixed-path commands reach their routes on the state's port. The health check answers true or
// false rather than failing.
TEST(ServerCommands, TheQueryAndPairingCommandsReachTheServerOnTheStatePort) {
  test::TempHome home;
  LoopbackHttpServer server;
  server.routes().Get("/api/connection-info",
                      [](const auto&, auto& res) { res.set_content(R"({"server_port":1})", "application/json"); });
  server.routes().Get("/api/pair/status", [](const auto&, auto& res) { res.set_content("[]", "application/json"); });
  server.routes().Get("/api/default-prompts",
                      [](const auto&, auto& res) { res.set_content("{}", "application/json"); });
  server.routes().Get("/health", [](const auto&, auto& res) { res.set_content("ok", "text/plain"); });
  server.routes().Post("/api/pair",
                       [](const auto&, auto& res) { res.set_content(std::string("\x89PNG", 4), "image/png"); });
  server.routes().Post("/api/tunnel/start",
                       [](const auto&, auto& res) { res.set_content("{\"url\":\"u\"}", "application/json"); });
  server.routes().Delete("/api/pair", [](const auto&, auto&) {});
  server.start();
  CommandContext context(server.port());

  EXPECT_EQ(test::await_task(commands::fetch_connection_info(context.invocation({}))), (json{{"server_port", 1}}));
  EXPECT_EQ(test::await_task(commands::fetch_pairing_status(context.invocation({}))), json::array());
  EXPECT_EQ(test::await_task(commands::fetch_default_prompts(context.invocation({}))), json::object());
  EXPECT_EQ(test::await_task(commands::check_server_health(context.invocation({}))), json(true));
  // The PNG answer is not JSON, so it comes back as an array of byte values: 0x89 becomes 137.
  EXPECT_EQ(test::await_task(commands::fetch_qr_code(context.invocation({{"connectionType", "temp"}}))),
            json({137, 80, 78, 71}));
  EXPECT_EQ(test::await_task(commands::start_tunnel(context.invocation({}))), (json{{"url", "u"}}));
  // An empty DELETE answer gives null here, while forward_request treats an empty body as invalid
  // JSON.
  EXPECT_EQ(test::await_task(commands::forget_connection(context.invocation({}))), json(nullptr));
  // The fifth request is the QR POST, and its connectionType argument is sent as the
  // connection_type query.
  EXPECT_EQ(server.requests().at(4).target, "/api/pair?connection_type=temp");

  // Against a closed port, health is false while fetching the connection info fails with the
  // connect error.
  CommandContext down(test::free_port());
  EXPECT_EQ(test::await_task(commands::check_server_health(down.invocation({}))), json(false));
  auto info = test::await_task(commands::fetch_connection_info(down.invocation({})));
  ASSERT_FALSE(info);
  EXPECT_NE(info.error().find("Connection Failed: Connect error: "), std::string::npos);
}

}  // namespace
}  // namespace kw::server
