/*
 * Drives the low-level send function against loopback servers to fix how it sorts each answer into
 * success, error status or transport failure, the error text it builds from the URL, how it
 * follows redirects, where it cuts bodies and how read timeouts show up. Calls come from make_call
 * with short timeouts, and get then sets their body limits; send returns an outcome, a status, the
 * body bytes with an optional read error, and an error text. The helpers body_text,
 * error_body_text, parse_json and percent_encode are also checked on their own for UTF-8, nesting
 * and encoding rules.
 */
#include "server/server_http.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/local_ports.hpp"
#include "support/server_fixtures.hpp"

namespace kw::server::http {
namespace {

using namespace std::chrono_literals;
using test::LoopbackHttpServer;

// Both timeouts are one second, so the 2.5 s sleeps below overrun them while keeping the test
// short.
constexpr Timeouts kQuick{1s, 1s};

// A GET with the given body limit and the shared error-body limit; callers pass small limits to
// test cutting.
Call get(std::uint16_t port, std::string target, std::size_t limit = kJsonLimit) {
  auto call = make_call(port, Method::Get, std::move(target), kQuick);
  call.body_limit = limit;
  call.error_body_limit = kErrorBodyLimit;
  return call;
}

std::string url(std::uint16_t port, const std::string& target) {
  return "http://127.0.0.1:" + std::to_string(port) + target;
}

// Any status below 400, 304 included, is a success; 404 and 418 are error statuses that keep their
// body; a closed port is a transport failure.
TEST(ServerHttp, ClassifiesAnswersIntoSuccessErrorStatusAndTransportFailure) {
  LoopbackHttpServer server;
  server.routes().Get("/ok", [](const auto&, auto& res) { res.set_content("{\"a\":1}", "application/json"); });
  server.routes().Get("/moved", [](const auto&, auto& res) { res.status = 304; });
  server.routes().Get("/teapot", [](const auto&, auto& res) {
    res.status = 418;
    res.set_content("short and stout", "text/plain");
  });
  server.start();

  auto ok = send(get(server.port(), "/ok"));
  EXPECT_EQ(ok.outcome, Outcome::Success);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body.bytes, "{\"a\":1}");

  auto not_modified = send(get(server.port(), "/moved"));
  EXPECT_EQ(not_modified.outcome, Outcome::Success);  // below 400
  EXPECT_EQ(not_modified.status, 304);

  auto teapot = send(get(server.port(), "/teapot"));
  EXPECT_EQ(teapot.outcome, Outcome::ErrorStatus);
  // The error text holds only the URL and the status code, while the body is still returned
  // alongside it.
  EXPECT_EQ(teapot.error_text, url(server.port(), "/teapot") + ": status code 418");
  EXPECT_EQ(teapot.body.bytes, "short and stout");

  // The query string stays in the URL quoted by the error text.
  auto missing = send(get(server.port(), "/nothing?x=1"));
  EXPECT_EQ(missing.outcome, Outcome::ErrorStatus);
  EXPECT_EQ(missing.error_text, url(server.port(), "/nothing?x=1") + ": status code 404");

  const std::uint16_t closed = test::free_port();
  auto refused = send(get(closed, "/health"));
  EXPECT_EQ(refused.outcome, Outcome::TransportFailure);
  EXPECT_EQ(refused.error_text,
            url(closed, "/health") + ": Connection Failed: Connect error: Connection refused (os error 111)");
}

// Redirects are followed: an error after one names both the final and the first URL, a
// self-redirect ends as Too Many Redirects, and a 303 after a POST is followed as a GET.
TEST(ServerHttp, RedirectsAreFollowedAndAnErrorAfterOneNamesBothUrls) {
  LoopbackHttpServer server;
  server.routes().Get("/a", [](const auto&, auto& res) { res.set_redirect("/b"); });
  server.routes().Get("/b", [](const auto&, auto& res) {
    res.status = 404;
    res.set_content("gone", "text/plain");
  });
  server.routes().Get("/c", [](const auto&, auto& res) { res.set_redirect("/d", 307); });
  server.routes().Get("/d", [](const auto&, auto& res) { res.set_content("[1,2]", "application/json"); });
  server.routes().Get("/loop", [](const auto&, auto& res) { res.set_redirect("/loop"); });
  server.routes().Post("/see-other", [](const auto&, auto& res) { res.set_redirect("/d", 303); });
  server.start();
  const auto p = server.port();

  auto after = send(get(p, "/a"));
  EXPECT_EQ(after.outcome, Outcome::ErrorStatus);
  EXPECT_EQ(after.error_text, url(p, "/b") + ": status code 404 (redirected from " + url(p, "/a") + ")");

  auto followed = send(get(p, "/c"));
  EXPECT_EQ(followed.outcome, Outcome::Success);
  EXPECT_EQ(followed.body.bytes, "[1,2]");

  auto loop = send(get(p, "/loop"));
  EXPECT_EQ(loop.outcome, Outcome::TransportFailure);
  EXPECT_EQ(loop.error_text, url(p, "/loop") + ": Too Many Redirects");

  auto post = make_call(p, Method::Post, "/see-other", kQuick);
  post.json_body = "{}";
  post.body_limit = kJsonLimit;
  auto see_other = send(post);
  EXPECT_EQ(see_other.outcome, Outcome::Success);
  auto seen = server.requests();
  // The last recorded request is the one sent after the 303, and it has become a GET with no body.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back().method, "GET");
  EXPECT_EQ(seen.back().body, "");
}

// A stall before the headers is a transport failure, while a stall after them is a success that
// keeps the partial bytes and records the read error.
TEST(ServerHttp, ASlowAnswerRunsIntoTheReadTimeout) {
  LoopbackHttpServer server;
  server.routes().Get("/slow-head", [](const auto&, auto& res) {
    std::this_thread::sleep_for(2500ms);
    res.set_content("{}", "application/json");
  });
  server.routes().Get("/slow-body", [](const auto&, auto& res) {
    // Writes part of a JSON object on the first call and stalls on the next, so the headers and a
    // first chunk arrive before the timeout.
    res.set_chunked_content_provider("application/json", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset > 0) {
        std::this_thread::sleep_for(2500ms);
        return false;
      }
      sink.write("{\"partial\":", 11);
      return true;
    });
  });
  server.start();

  auto head = send(get(server.port(), "/slow-head"));
  EXPECT_EQ(head.outcome, Outcome::TransportFailure);
  EXPECT_EQ(head.error_text, url(server.port(), "/slow-head") + ": Io: Read error: timed out");

  auto body = send(get(server.port(), "/slow-body"));
  EXPECT_EQ(body.outcome, Outcome::Success);
  EXPECT_EQ(body.body.bytes, "{\"partial\":");
  EXPECT_EQ(body.body.read_error, "timed out");
  // body_text reports the recorded read error instead of returning the partial bytes.
  auto text = body_text(body.body);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "timed out");
}

// Bodies longer than the limit are cut to it without error; a larger limit returns the whole body,
// and a limit of 0 returns nothing.
TEST(ServerHttp, BodiesAreCutAtTheirLimitWithoutError) {
  LoopbackHttpServer server;
  server.routes().Get("/big", [](const auto&, auto& res) { res.set_content(std::string(5000, 'x'), "text/plain"); });
  server.routes().Get("/big-error", [](const auto&, auto& res) {
    res.status = 500;
    res.set_content(std::string(kErrorBodyLimit + 1000, 'e'), "text/plain");
  });
  // This body never ends, so the call can only return because reading stops at the body limit.
  server.routes().Get("/chunked", [](const auto&, auto& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
      sink.write(std::string(3000, 'c').data(), 3000);
      return true;  // never ends
    });
  });
  server.start();
  const auto p = server.port();

  struct Case {
    const char* target;
    std::size_t limit;
    std::size_t expected;
  } cases[] = {
      {"/big", 4096, 4096}, {"/big", 5000, 5000}, {"/big", 9000, 5000}, {"/big", 0, 0}, {"/chunked", 10000, 10000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " limit " + std::to_string(c.limit));
    auto answer = send(get(p, c.target, c.limit));
    EXPECT_EQ(answer.outcome, Outcome::Success);
    EXPECT_EQ(answer.body.bytes.size(), c.expected);
    EXPECT_FALSE(answer.body.read_error);
  }
  auto error = send(get(p, "/big-error"));
  EXPECT_EQ(error.outcome, Outcome::ErrorStatus);
  EXPECT_EQ(error.body.bytes.size(), kErrorBodyLimit);
}

// Only a call with a JSON body sends Content-Type application/json, and a target holding a space
// or CR LF is percent-encoded so it cannot add a header.
TEST(ServerHttp, OnlyAJsonBodyCarriesAContentTypeAndTheTargetCannotBreakTheRequestLine) {
  LoopbackHttpServer server;
  server.routes().Post(".*", [](const auto&, auto& res) { res.set_content("{}", "application/json"); });
  server.routes().Get(R"([\s\S]*)", [](const auto&, auto& res) { res.set_content("{}", "application/json"); });
  server.start();

  auto with_body = make_call(server.port(), Method::Post, "/p", kQuick);
  with_body.json_body = "{\"k\":[1]}";
  EXPECT_EQ(send(with_body).outcome, Outcome::Success);
  EXPECT_EQ(send(make_call(server.port(), Method::Post, "/p", kQuick)).outcome, Outcome::Success);
  auto odd = send(make_call(server.port(), Method::Get, "/a b\r\nX-Injected: 1", kQuick));
  EXPECT_EQ(odd.outcome, Outcome::Success);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body, "{\"k\":[1]}");
  EXPECT_EQ(httplib::detail::get_header_value(seen[0].headers, "Content-Type", 0, ""), std::string("application/json"));
  EXPECT_EQ(seen[1].body, "");
  EXPECT_FALSE(seen[1].headers.count("Content-Type"));
  // The space, CR, LF and the space after the colon are encoded, while the colon and slash stay as
  // they are.
  EXPECT_EQ(seen[2].target, "/a%20b%0D%0AX-Injected:%201");
  EXPECT_FALSE(seen[2].headers.count("X-Injected"));
  EXPECT_EQ(server_url(8000, "/a b"), "http://127.0.0.1:8000/a%20b");
}

// A raw socket answers with text that is not HTTP, and send must report this as a transport
// failure with its own read-error text.
TEST(ServerHttp, AMalformedAnswerIsATransportFailure) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding port 0 lets the system choose a free port, which getsockname then reads back into
  // addr.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::thread answer([listener] {
    int fd = ::accept(listener, nullptr, nullptr);
    // The request is read first, so the garbage is sent only after the client has finished
    // sending.
    char request[4096];
    (void)::read(fd, request, sizeof request);
    const char garbage[] = "this is not http\r\n\r\n";
    (void)::write(fd, garbage, sizeof garbage - 1);
    ::close(fd);
  });
  const auto port = ntohs(addr.sin_port);
  auto result = send(get(port, "/health"));
  // Joined before the listener is closed, so the thread is done with its sockets first.
  answer.join();
  ::close(listener);
  EXPECT_EQ(result.outcome, Outcome::TransportFailure);
  EXPECT_EQ(result.error_text, url(port, "/health") + ": Io: Read error: malformed or incomplete answer");
}

// body_text needs valid UTF-8 and lets a read error win, while error_body_text gives empty text
// for bad bytes and returns the partial bytes despite a read error.
TEST(ServerHttp, BodyTextRequiresUtf8AndErrorBodyTextNeverFails) {
  EXPECT_EQ(body_text({"h\xC3\xA9llo", std::nullopt}), "h\xC3\xA9llo");
  // Each is a different kind of invalid UTF-8 sequence, and all of them must give the same
  // message.
  for (const char* bad : {"\xFF", "a\xC3", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(bad)));
    auto text = body_text({bad, std::nullopt});
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "stream did not contain valid UTF-8");
    EXPECT_EQ(error_body_text({bad, std::nullopt}), "");
  }
  EXPECT_EQ(error_body_text({"partial", std::string("timed out")}), "partial");
  auto failed = body_text({"partial", std::string("timed out")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "timed out");
}

// Whitespace around a single value is allowed; trailing data, truncated input or a second value is
// rejected with the "Invalid JSON: " prefix.
TEST(ServerHttp, ParseJsonWantsOneWholeValue) {
  EXPECT_EQ(parse_json(" {\"a\": [1, null]} \n"), (json{{"a", {1, nullptr}}}));
  EXPECT_EQ(parse_json("\"text\""), json("text"));

  auto empty = parse_json("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("Invalid JSON: ")) << empty.error();
  // The error for empty input must point at the position where the value was expected.
  EXPECT_NE(empty.error().find("line 1, column 1"), std::string::npos) << empty.error();
  for (const char* bad : {"{\"a\":1} x", "[1,", "nul", "{}{}"}) {
    auto parsed = parse_json(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_TRUE(parsed.error().starts_with("Invalid JSON: ")) << parsed.error();
  }

  // 128 levels of nesting are still accepted; the 100000-deep input must be stopped by the depth
  // check with its own message.
  EXPECT_TRUE(parse_json(std::string(128, '[') + std::string(128, ']')));
  auto deep = parse_json(std::string(100000, '[') + std::string(100000, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "Invalid JSON: nesting deeper than 128 levels");
}

// Letters, digits and ~ . _ - pass through, and every other byte, including each UTF-8 byte of é,
// becomes %XX in uppercase hex.
TEST(ServerHttp, PercentEncodingKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(percent_encode("temp"), "temp");
  EXPECT_EQ(percent_encode("permanent"), "permanent");
  EXPECT_EQ(percent_encode("a&b=c d/é~._-"), "a%26b%3Dc%20d%2F%C3%A9~._-");
}

}  // namespace
}  // namespace kw::server::http
