/*
 * Tests the updater's URL parser and HTTP fetcher against loopback servers. get wraps fetch with a
 * sink that appends every chunk and returns true to keep reading, so each test compares either the
 * whole body or the error text. kSmall caps bodies at 1000 bytes and keeps timeouts short, so the
 * failure cases finish quickly. The cases cover URL forms, redirects, size limits, status codes,
 * unreachable or silent servers, and TLS trust.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/local_ports.hpp"
#include "support/temp_home.hpp"
#include "support/update_feed.hpp"
#include "updater/http_fetch.hpp"

namespace kw::updater {
namespace {

// A 1000-byte body passes and a 1001-byte one fails, so the limit is inclusive. The 1 s read
// timeout bounds the silent-server test.
constexpr FetchLimits kSmall{.max_bytes = 1000,
                             .connect_timeout = std::chrono::seconds(2),
                             .read_timeout = std::chrono::seconds(1),
                             .total_time = std::chrono::seconds(5)};

// A default TlsTrust adds no certificate, so an HTTPS feed with a self-made certificate is refused
// unless a caller passes one.
Result<std::string> get(const std::string& url, const FetchLimits& limits = kSmall, const TlsTrust& trust = {}) {
  std::string body;
  auto fetched = fetch(url, limits, trust, [&](const char* data, std::size_t size) {
    body.append(data, size);
    return true;
  });
  if (!fetched) return fail(fetched.error());
  return body;
}

TEST(UpdateUrl, ParsesTheUrlsTheUpdaterMayUse) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    const char* target;
  } cases[] = {
      {"https://example.org/o/r/releases/latest/download/latest.json", "https", "example.org", 443,
       "/o/r/releases/latest/download/latest.json"},
      {"HTTPS://example.org:8443", "https", "example.org", 8443, "/"},
      {"https://example.org?x=1#top", "https", "example.org", 443, "/?x=1"},
      {"http://127.0.0.1:9/latest.json", "http", "127.0.0.1", 9, "/latest.json"},
      {"http://127.10.0.1/latest.json", "http", "127.10.0.1", 80, "/latest.json"},
      {"http://localhost:8080/a", "http", "localhost", 8080, "/a"},
      {"http://[::1]:8080/a", "http", "::1", 8080, "/a"},
  };
  for (const auto& c : cases) {
    auto url = parse_update_url(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
  }
}

// Every structural fault gets the same message quoting the input: no scheme, another scheme, user
// info, port 0 or 70000, an empty host, or an unclosed bracket. Plain http to a named or private
// non-loopback host gets a separate refusal.
TEST(UpdateUrl, RefusesMalformedUrlsAndPlainHttpBeyondLoopback) {
  struct Case {
    const char* text;
    std::string expected;
  } cases[] = {
      {"example.org/latest.json", "Invalid URL \"example.org/latest.json\""},
      {"ftp://example.org/x", "Invalid URL \"ftp://example.org/x\""},
      {"https://user:pw@example.org/x", "Invalid URL \"https://user:pw@example.org/x\""},
      {"https://example.org:0/x", "Invalid URL \"https://example.org:0/x\""},
      {"https://example.org:70000/x", "Invalid URL \"https://example.org:70000/x\""},
      {"https:///x", "Invalid URL \"https:///x\""},
      {"https://[::1/x", "Invalid URL \"https://[::1/x\""},
      {"http://example.org/latest.json",
       "Refusing http://example.org/latest.json: plain HTTP is only allowed on the loopback interface"},
      {"http://10.0.0.1/latest.json",
       "Refusing http://10.0.0.1/latest.json: plain HTTP is only allowed on the loopback interface"},
  };
  for (const auto& c : cases) {
    auto url = parse_update_url(c.text);
    ASSERT_FALSE(url) << c.text;
    EXPECT_EQ(url.error(), c.expected);
  }
}

// Redirects may be root-relative, relative to the current path ("../file" from /relative/moved
// resolves to /file), or absolute, and chains are followed: /absolute goes to /moved, then to
// /file.
TEST(Fetch, ReadsABodyAndFollowsRedirects) {
  test::FeedServer feed;
  feed.set("/file", {200, "hello", ""});
  feed.set("/moved", {302, "", "/file"});
  feed.set("/relative/moved", {301, "", "../file"});
  feed.set("/absolute", {307, "", feed.url("/moved")});
  EXPECT_EQ(get(feed.url("/file")), "hello");
  EXPECT_EQ(get(feed.url("/moved")), "hello");
  EXPECT_EQ(get(feed.url("/relative/moved")), "hello");
  EXPECT_EQ(get(feed.url("/absolute")), "hello");
}

// The insecure redirect target is checked with the same loopback rule as a configured URL, so that
// error names the target rather than the requested URL.
TEST(Fetch, ReportsWhyAnAnswerIsRefused) {
  test::FeedServer feed;
  feed.set("/big", {200, std::string(1001, 'x'), ""});
  feed.set("/exact", {200, std::string(1000, 'x'), ""});
  feed.set("/gone", {500, "no", ""});
  feed.set("/loop", {302, "", "/loop"});
  feed.set("/to-insecure", {302, "", "http://example.org/latest.json"});
  const std::string big = feed.url("/big");
  const std::string gone = feed.url("/gone");
  const std::string missing = feed.url("/missing");
  const std::string loop = feed.url("/loop");
  EXPECT_EQ(get(feed.url("/exact"))->size(), 1000u);
  EXPECT_EQ(get(big).error(), "Could not fetch " + big + ": the response is larger than 1000 bytes");
  EXPECT_EQ(get(gone).error(), "Could not fetch " + gone + ": HTTP status 500");
  EXPECT_EQ(get(missing).error(), "Could not fetch " + missing + ": HTTP status 404");
  EXPECT_EQ(get(loop).error(), "Could not fetch " + loop + ": too many redirects");
  // /loop redirects to itself, so the server sees the first request plus kMaxRedirects followed
  // redirects before the fetch gives up.
  EXPECT_EQ(feed.hits("/loop"), kMaxRedirects + 1);
  EXPECT_EQ(get(feed.url("/to-insecure")).error(),
            "Refusing http://example.org/latest.json: plain HTTP is only allowed on the loopback interface");
}

TEST(Fetch, AnUnreachableFeedIsAnError) {
  // free_port gives a loopback port where the fetch finds nothing to connect to.
  std::string url = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/latest.json";
  EXPECT_EQ(get(url).error(), "Could not fetch " + url + ": could not connect");
}

// A chunked answer has no Content-Length, so the limit can only be enforced while reading: the
// running total passes 1000 bytes during the third 400-byte chunk.
TEST(Fetch, ABodyWithoutLengthStopsAtTheLimit) {
  httplib::Server server;
  server.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
      std::string chunk(400, 'y');
      // Returning the sink's write result keeps the provider producing chunks until the client
      // goes away.
      return sink.write(chunk.data(), chunk.size());  // never ends on its own
    });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/stream";
  EXPECT_EQ(get(url).error(), "Could not fetch " + url + ": the response is larger than 1000 bytes");
  // stop must come before join, because listen_after_bind blocks until the server is stopped.
  server.stop();
  thread.join();
}

TEST(Fetch, AServerThatNeverAnswersTimesOut) {
  // A listening socket that never accepts: the connection is made, the answer never comes.
  test::PortHolder silent;
  std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/latest.json";
  // The 1 s read timeout in kSmall ends the wait.
  EXPECT_EQ(get(url).error(), "Could not fetch " + url + ": reading the answer failed or timed out");
}

// The feed serves HTTPS with a certificate made for loopback. Without extra trust, the fetch fails
// certificate verification; naming the certificate file in TlsTrust lets the same request succeed.
TEST(Fetch, HttpsNeedsATrustedCertificate) {
  test::TempHome home;
  auto certificate = test::make_loopback_certificate(home.path() / "tls");
  test::FeedServer feed(certificate);
  feed.set("/latest.json", {200, "{}", ""});
  const std::string url = feed.url("/latest.json");
  EXPECT_EQ(get(url).error(), "Could not fetch " + url + ": the server's certificate is not trusted");
  EXPECT_EQ(get(url, kSmall, TlsTrust{certificate.cert_file.string()}), "{}");
}

}  // namespace
}  // namespace kw::updater
