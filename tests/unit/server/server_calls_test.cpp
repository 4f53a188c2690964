/*
 * Runs each server call helper against a loopback HTTP server whose handlers read status and body
 * from local variables captured by reference, so one started server can answer every row of a case
 * table in turn. The tests fix the success values and the exact error texts of the health,
 * pairing-image, tunnel, token-forgetting and JSON query calls, including the text for a port with
 * nothing listening, which free_port supplies. Stderr is captured around forget_connection, and a
 * temporary home directory holds the token file it removes.
 */
#include "server/server_calls.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/local_ports.hpp"
#include "support/server_fixtures.hpp"
#include "support/temp_home.hpp"

namespace kw::server {
namespace {

using namespace std::chrono_literals;
using http::json;
using test::LoopbackHttpServer;

std::string url(std::uint16_t port, const std::string& target) {
  return "http://127.0.0.1:" + std::to_string(port) + target;
}

// Expected error text for a call to a closed port: the URL, then the connect failure wording that
// the transport is expected to report.
std::string refused(std::uint16_t port, const std::string& target) {
  return url(port, target) + ": Connection Failed: Connect error: Connection refused (os error 111)";
}

// Only exactly 200 counts as healthy: 204, 302 and the error statuses all give false, and so does
// a port with nothing listening.
TEST(ServerCalls, HealthIsTrueOnlyForStatus200) {
  LoopbackHttpServer server;
  // The handler reads this at request time, so changing it between calls changes the answer
  // without restarting the server.
  int status = 200;
  server.routes().Get("/health", [&](const auto&, auto& res) {
    res.status = status;
    res.set_content("{\"status\":\"ok\"}", "application/json");
  });
  server.start();
  for (int code : {200, 204, 404, 500, 302}) {
    status = code;
    EXPECT_EQ(check_server_health(server.port()), code == 200) << code;
  }
  // free_port gives a port with no listener, so the call fails at connect and must report false.
  EXPECT_FALSE(check_server_health(test::free_port()));
}

// The image comes back byte for byte, is cut to kImageLimit when longer, and an empty body still
// counts as success.
TEST(ServerCalls, TheQrCodeIsTheRawBodyUpToFiveMebibytes) {
  LoopbackHttpServer server;
  std::string image;
  server.routes().Post("/api/pair", [&](const auto&, auto& res) { res.set_content(image, "image/png"); });
  server.start();

  // The length is given explicitly because the literal holds a zero byte, which would otherwise
  // end the string early.
  image = std::string("\x89PNG\r\n\x1a\n\xFF\x00", 10);
  auto small = fetch_qr_code(server.port(), std::nullopt);
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(*small, std::vector<std::uint8_t>(image.begin(), image.end()));

  // 1000 bytes over the limit: the answer is cut to exactly kImageLimit bytes instead of failing.
  image = std::string(http::kImageLimit + 1000, '\x7f');
  auto big = fetch_qr_code(server.port(), std::string("temp"));
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->size(), http::kImageLimit);

  // An empty body is still a success and gives an empty vector, not an error.
  image.clear();
  auto empty = fetch_qr_code(server.port(), std::nullopt);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
}

// No connection type means permanent, and any given type is percent-encoded so it stays a single
// query value.
TEST(ServerCalls, TheConnectionTypeIsSentEncodedWithPermanentAsDefault) {
  LoopbackHttpServer server;
  server.routes().Post("/api/pair", [](const auto&, auto& res) { res.set_content("png", "image/png"); });
  server.start();
  ASSERT_TRUE(fetch_qr_code(server.port(), std::nullopt));
  ASSERT_TRUE(fetch_qr_code(server.port(), std::string("temp")));
  // Unencoded, the ampersand and equals sign would start a second parameter; encoded, they stay
  // part of the value.
  ASSERT_TRUE(fetch_qr_code(server.port(), std::string("temp&evil=1")));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/api/pair?connection_type=permanent");
  EXPECT_EQ(seen[1].target, "/api/pair?connection_type=temp");
  EXPECT_EQ(seen[2].target, "/api/pair?connection_type=temp%26evil%3D1");
  // The pairing POST goes out with no body and therefore with no Content-Type header.
  EXPECT_EQ(seen[0].body, "");
  EXPECT_FALSE(seen[0].headers.count("Content-Type"));
}

TEST(ServerCalls, AQrErrorAnswerGivesItsMessageOrItsBody) {
  LoopbackHttpServer server;
  std::string body;
  server.routes().Post("/api/pair", [&](const auto&, auto& res) {
    res.status = 500;
    res.set_content(body, "application/json");
  });
  server.start();
  // Each row pairs the body of a 500 answer with the error text fetch_qr_code must return: a
  // string message field alone, anything else whole, and an empty text when the body is not valid
  // UTF-8.
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {R"({"message":"No network interface"})", "No network interface"},
      {R"({"message":42})", R"({"message":42})"},
      {R"({"detail":"x"})", R"({"detail":"x"})"},
      {"plain words", "plain words"},
      {"", ""},
      {"\xFF\xFE", ""},
  };
  for (const Case& c : cases) {
    body = c.body;
    auto qr = fetch_qr_code(server.port(), std::nullopt);
    ASSERT_FALSE(qr) << c.body;
    EXPECT_EQ(qr.error(), c.expected);
  }
  // With nothing listening, the error names the full default URL, so the connection type query
  // shows up even in the failure text.
  const auto closed = test::free_port();
  auto down = fetch_qr_code(closed, std::nullopt);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), "QR fetch failed: " + refused(closed, "/api/pair?connection_type=permanent"));
}

// A 200 JSON answer is returned parsed; failures are prefixed by where they happened, and an
// error-status body is given whole, or as nothing when it is not valid UTF-8.
TEST(ServerCalls, TunnelAnswersAndFailures) {
  LoopbackHttpServer server;
  int status = 200;
  std::string body;
  server.routes().Post("/api/tunnel/start", [&](const auto&, auto& res) {
    res.status = status;
    res.set_content(body, "text/plain");
  });
  server.start();
  struct Case {
    int status;
    std::string body;
    std::optional<json> value;
    std::string error;  // when no value
  } cases[] = {
      {200, R"({"url":"https://x.example"})", json{{"url", "https://x.example"}}, ""},
      {200, "", std::nullopt, "Invalid JSON: "},
      {200, "\xFF", std::nullopt, "Failed to read tunnel response: stream did not contain valid UTF-8"},
      {503, "Tunnel unavailable: cloudflared is not installed", std::nullopt,
       "Tunnel start failed: Tunnel unavailable: cloudflared is not installed"},
      {500, R"({"message":"m"})", std::nullopt, R"(Tunnel start failed: {"message":"m"})"},
      {500, "\xC3\x28", std::nullopt, "Tunnel start failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    status = c.status;
    body = c.body;
    auto answer = start_tunnel(server.port());
    if (c.value) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, *c.value);
    } else {
      ASSERT_FALSE(answer);
      // The parser's detail after the prefix is not fixed, so for the empty body only the prefix
      // is compared.
      if (c.error == "Invalid JSON: ")
        EXPECT_TRUE(answer.error().starts_with(c.error)) << answer.error();
      else
        EXPECT_EQ(answer.error(), c.error);
    }
  }
  const auto closed = test::free_port();
  auto down = start_tunnel(closed);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), "Tunnel start failed: " + refused(closed, "/api/tunnel/start"));
}

// The token file is removed in every case; only a failed revocation, whether by status or by
// connection, writes one line to stderr.
TEST(ServerCalls, ForgetConnectionDeletesTheTokenFileWhateverTheServerSays) {
  LoopbackHttpServer server;
  int status = 200;
  server.routes().Delete("/api/pair", [&](const auto&, auto& res) {
    res.status = status;
    res.set_content("{}", "application/json");
  });
  server.start();
  const auto closed = test::free_port();
  struct Case {
    std::uint16_t port;
    int status;
    std::string stderr_line;  // empty: nothing written
  } cases[] = {
      {server.port(), 200, ""},
      {server.port(), 500,
       "Best-effort token revocation failed (server may be down): " + url(server.port(), "/api/pair") +
           ": status code 500\n"},
      {closed, 0, "Best-effort token revocation failed (server may be down): " + refused(closed, "/api/pair") + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // A fresh home per case, so each token file starts out present and its removal is down to this
    // call alone.
    test::TempHome home;
    const auto tokens = home.path() / ".kestrelway-ai" / "tokens.json";
    test::write_bytes(tokens, "{\"token\":\"t\"}");
    status = c.status;
    testing::internal::CaptureStderr();
    forget_connection(c.port);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_line);
    EXPECT_FALSE(std::filesystem::exists(tokens));
  }
  auto seen = server.requests();
  // Only two requests arrive, because the third case goes to a closed port.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].target, "/api/pair");
}

// A missing token file adds nothing to the revocation line, while a path that cannot be deleted
// adds its own error line.
TEST(ServerCalls, ForgetConnectionWithoutTokenFileOrWithAnUndeletableOne) {
  test::TempHome home;
  const auto closed = test::free_port();
  testing::internal::CaptureStderr();
  forget_connection(closed);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Best-effort token revocation failed (server may be down): " + refused(closed, "/api/pair") + "\n");

  // A directory full of files cannot be deleted as a file.
  test::write_bytes(home.path() / ".kestrelway-ai" / "tokens.json" / "inside", "x");
  // find is used because this capture also holds the revocation line for the closed port.
  testing::internal::CaptureStderr();
  forget_connection(closed);
  auto written = testing::internal::GetCapturedStderr();
  EXPECT_NE(written.find("Failed to delete tokens file: Directory not empty (os error 39)\n"), std::string::npos)
      << written;
}

// All three queries return the JSON unchanged, read at most kJsonLimit bytes before parsing, and
// report error statuses and transport failures without a query-specific prefix.
TEST(ServerCalls, TheQueriesAnswerJsonUnchangedOrTheirTexts) {
  LoopbackHttpServer server;
  int status = 200;
  std::string body;
  // The handlers share status and body, so all three paths give the same answer at each step.
  for (const Query* q : {&kPairingStatusQuery, &kConnectionInfoQuery, &kDefaultPromptsQuery}) {
    server.routes().Get(q->path, [&](const auto&, auto& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  server.start();
  const auto closed = test::free_port();
  for (const Query* q : {&kPairingStatusQuery, &kConnectionInfoQuery, &kDefaultPromptsQuery}) {
    SCOPED_TRACE(q->path);
    // The expected read-failure text is the query's template filled with an empty string, with the
    // reason appended after it.
    const std::string read_failed = fill(q->read_failed_text, "");
    status = 200;
    body = R"({"lan_ip":"192.168.1.2","server_port":8000,"nested":{"b":[true,null]}})";
    auto ok = fetch_query(server.port(), *q);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, json::parse(body));

    body = "";
    auto empty = fetch_query(server.port(), *q);
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().starts_with("Invalid JSON: ")) << empty.error();

    // The lone byte after "caf" is not valid UTF-8, so this body fails while being read as text,
    // before any parsing.
    body = "\"caf\xE9\"";
    auto latin1 = fetch_query(server.port(), *q);
    ASSERT_FALSE(latin1);
    EXPECT_EQ(latin1.error(), read_failed + "stream did not contain valid UTF-8");

    // The body is "1", then spaces past the limit, then "x"; the cut drops the x and leaves 1 plus
    // whitespace, which is one whole value.
    body = "1" + std::string(http::kJsonLimit + 10, ' ') + "x";  // the cut text is still one value
    auto cut_whole = fetch_query(server.port(), *q);
    ASSERT_TRUE(cut_whole) << cut_whole.error();
    EXPECT_EQ(*cut_whole, json(1));

    // The closing bracket lies beyond the limit, so the cut text is an unclosed array and fails to
    // parse.
    body = "[" + std::string(http::kJsonLimit, ' ') + "]";
    auto cut = fetch_query(server.port(), *q);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().starts_with("Invalid JSON: ")) << cut.error();

    // The body's message is ignored here: the error is only the URL and status code, unlike the
    // error text from fetch_qr_code.
    status = 401;
    body = R"({"message":"not this one"})";
    auto error = fetch_query(server.port(), *q);
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error(), url(server.port(), q->path) + ": status code 401");

    auto down = fetch_query(closed, *q);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error(), refused(closed, q->path));
  }
}

}  // namespace
}  // namespace kw::server
