/*
 * Parses update URLs and downloads one resource over HTTP(S) with cpp-httplib, streaming the body
 * to a caller's sink. parse_url splits text into scheme, host, port and a target that always
 * begins with "/"; parse_update_url then admits plain HTTP only for loopback hosts. fetch makes up
 * to kMaxRedirects + 1 requests, re-checking each hop's URL with parse_update_url and building a
 * fresh client for its origin. Two callbacks record in an Attempt whether the response was a
 * redirect, a non-200 status, too large or too slow. After each Get that outcome decides whether
 * to follow resolve()'s new URL, fail or succeed.
 */
#include "updater/http_fetch.hpp"

#include <arpa/inet.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <vector>

#include "common/fill.hpp"

namespace kw::updater {

namespace {

// Only a 200 response reaches the sink; any other status that is not a usable redirect ends as
// Outcome::Status.
constexpr int kHttpOk = 200;
constexpr const char* kUserAgent = "kestrelway-ai-desktop-updater";

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A redirect status without a Location header is not followed; not being 200, it fails as a status
// error.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Maps httplib's error codes to the reason placed in kFetchFailedText; any other code gets
// httplib's own name in parentheses.
std::string describe(httplib::Error error) {
  switch (error) {
    case httplib::Error::Connection:
      return "could not connect";
    case httplib::Error::ConnectionTimeout:
      return "the connection timed out";
    case httplib::Error::Read:
      return "reading the answer failed or timed out";
    case httplib::Error::Write:
      return "sending the request failed";
    case httplib::Error::SSLConnection:
      return "the TLS handshake failed";
    case httplib::Error::SSLLoadingCerts:
      return "the trusted certificates could not be loaded";
    case httplib::Error::SSLServerVerification:
      return "the server's certificate is not trusted";
    case httplib::Error::Compression:
      return "the answer could not be decompressed";
    default:
      return "the request failed (" + httplib::to_string(error) + ")";
  }
}

// Removes "." and ".." segments from a path (its query left as it is).
std::string remove_dot_segments(const std::string& target) {
  auto query_at = target.find('?');
  std::string path = target.substr(0, query_at);
  std::vector<std::string> kept;
  // Starts at 1 to skip the leading "/", which every Url::target has; the loop runs up to size()
  // so a trailing "/" yields an empty last segment and is kept.
  std::size_t start = 1;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string segment = path.substr(start, end - start);
    bool last = end == path.size();
    // For example "/a/b/../c/./" keeps a, then c, then an empty segment, giving "/a/c/"; ".." at
    // the root stays at the root.
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      // A final ".." or "." leaves a trailing slash: "/a/b/.." becomes "/a/".
      if (last) kept.emplace_back();
    } else if (segment == ".") {
      if (last) kept.emplace_back();
    } else {
      kept.push_back(segment);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& segment : kept) out += "/" + segment;
  // Only an empty path leaves nothing kept; it becomes "/".
  if (out.empty()) out.push_back('/');  // not `out = "/"`: GCC 12 warns falsely (-Wrestrict) at -O3
  return query_at == std::string::npos ? out : out + target.substr(query_at);
}

// A redirect's Location against the URL it came from.
std::string resolve(const Url& base, const std::string& location) {
  // A Location with a scheme is taken whole; the next hop's parse_update_url still refuses plain
  // HTTP to a non-loopback host.
  if (location.find("://") != std::string::npos) return location;
  if (location.starts_with("//")) return base.scheme + ":" + location;
  if (location.starts_with("/")) return base.origin() + remove_dot_segments(location);
  // A relative Location replaces the last segment of the base path, query dropped: base
  // "/r/v1/latest.json?x=1" with "../pkg" gives "/r/v1/../pkg", then "/r/pkg".
  std::string path = base.target.substr(0, base.target.find('?'));
  return base.origin() + remove_dot_segments(path.substr(0, path.rfind('/') + 1) + location);
}

// Body means no callback stopped the transfer; every other value names why one did.
enum class Outcome { Body, Redirect, Status, TooLarge, TooSlow };

// Filled by the callbacks during one Get; status feeds the error text and location is set only for
// Redirect.
struct Attempt {
  Outcome outcome = Outcome::Body;
  int status = 0;
  std::string location;
};

}  // namespace

bool Url::loopback() const {
  if (lower(host) == "localhost") return true;
  unsigned char v4[4];
  if (inet_pton(AF_INET, host.c_str(), v4) == 1) return v4[0] == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string Url::origin() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return scheme + "://" + h + ":" + std::to_string(port);
}

Result<Url> parse_url(std::string_view text) {
  auto invalid = [&] { return fail(fill(kInvalidUrlText, text)); };
  Url url;
  url.text = std::string(text);
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return invalid();
  url.scheme = lower(text.substr(0, sep));
  if (url.scheme != "http" && url.scheme != "https") return invalid();
  std::string_view rest = text.substr(sep + 3);
  // The fragment is dropped before the authority and target are split.
  rest = rest.substr(0, rest.find('#'));
  auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return invalid();  // no credentials in update URLs

  std::string_view port_text;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid();
    // The host is stored without brackets; after "]" only ":port" may follow.
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid();
      port_text = after.substr(1);
    }
  } else {
    // An unbracketed IPv6 literal splits at its first colon, leaves an empty host and is rejected
    // below.
    auto colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (url.host.empty() || url.host.find_first_of(" \t\r\n") != std::string::npos) return invalid();
  if (port_text.empty()) {
    url.port = url.scheme == "https" ? 443 : 80;
  } else {
    // All of port_text must be digits and the value must lie in 1..65535, so "8080x", "0" and an
    // overflowing number are each invalid.
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), url.port);
    if (ec != std::errc() || ptr != port_text.data() + port_text.size() || url.port < 1 || url.port > 65535)
      return invalid();
  }
  // Appended piece by piece: `"/" + std::string(target)` draws a false -Wrestrict from GCC 12 at -O3.
  if (target.empty() || target.front() == '?') url.target.push_back('/');
  url.target.append(target);
  if (url.target.find_first_of(" \t\r\n") != std::string::npos) return invalid();
  return url;
}

// HTTPS is accepted for any host; HTTP only where Url::loopback holds.
Result<Url> parse_update_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url) return url;
  if (url->scheme == "http" && !url->loopback()) return fail(fill(kInsecureUrlText, text));
  return url;
}

Status fetch(std::string_view first_url, const FetchLimits& limits, const TlsTrust& trust, const BodySink& sink) {
  // One deadline covers every hop, counted from the first request.
  const auto deadline = std::chrono::steady_clock::now() + limits.total_time;
  // Error texts always name the URL the caller asked for, not the hop that failed.
  const std::string shown(first_url);
  std::string current(first_url);
  // Hops 0 to kMaxRedirects allow that many redirects; one more redirect leaves the loop and fails
  // as too many redirects.
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    auto url = parse_update_url(current);
    if (!url) return fail(url.error());

    // A new client per hop, since a redirect may change the origin.
    httplib::Client client(url->origin());
    client.set_connection_timeout(limits.connect_timeout);
    client.set_read_timeout(limits.read_timeout);
    client.set_write_timeout(limits.read_timeout);
    client.set_follow_location(false);  // redirects are followed here, each one checked
    // An empty ca_file leaves the client's default certificate store in use.
    if (!trust.ca_file.empty()) client.set_ca_cert_path(trust.ca_file);
    client.enable_server_certificate_verification(true);

    Attempt attempt;
    // Counts only this hop's body bytes; redirects deliver no body to the sink.
    std::size_t received = 0;
    auto on_response = [&](const httplib::Response& response) {
      attempt.status = response.status;
      if (is_redirect(response.status) && response.has_header("Location")) {
        attempt.outcome = Outcome::Redirect;
        attempt.location = response.get_header_value("Location");
        return false;
      }
      if (response.status != kHttpOk) {
        attempt.outcome = Outcome::Status;
        return false;
      }
      // A declared length above max_bytes, or too large for size_t, fails before any body is read;
      // an unparsable header is ignored and the body is still counted.
      if (response.has_header("Content-Length")) {
        std::size_t declared = 0;
        const std::string value = response.get_header_value("Content-Length");
        auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), declared);
        if (ec == std::errc::result_out_of_range || (ec == std::errc() && declared > limits.max_bytes)) {
          attempt.outcome = Outcome::TooLarge;
          return false;
        }
      }
      return true;
    };
    auto on_body = [&](const char* data, std::size_t size) {
      // The deadline is checked only when a chunk arrives; a stalled read is bounded by
      // read_timeout instead.
      if (std::chrono::steady_clock::now() > deadline) {
        attempt.outcome = Outcome::TooSlow;
        return false;
      }
      // Counted before the sink is called, so the sink receives at most max_bytes in total.
      received += size;
      if (received > limits.max_bytes) {
        attempt.outcome = Outcome::TooLarge;
        return false;
      }
      // A sink returning false leaves the outcome at Body, so Get reports Canceled and the fetch
      // fails as "cancelled".
      return sink(data, size);
    };
    httplib::Headers headers{{"User-Agent", kUserAgent}, {"Accept", "*/*"}};
    httplib::Result result = client.Get(url->target, headers, on_response, on_body);

    // The outcome is checked before the result, because a callback returning false also makes Get
    // fail; its own reason is reported instead.
    switch (attempt.outcome) {
      case Outcome::Redirect:
        current = resolve(*url, attempt.location);
        continue;
      case Outcome::Status:
        return fail(fill(kHttpStatusText, {shown, std::to_string(attempt.status)}));
      case Outcome::TooLarge:
        return fail(fill(kTooLargeText, {shown, std::to_string(limits.max_bytes)}));
      case Outcome::TooSlow:
        return fail(fill(kTooSlowText, {shown, std::to_string(limits.total_time.count())}));
      case Outcome::Body:
        break;
    }
    if (!result) {
      if (result.error() == httplib::Error::Canceled) return fail(fill(kFetchFailedText, {shown, "cancelled"}));
      return fail(fill(kFetchFailedText, {shown, describe(result.error())}));
    }
    // A response that finished after the deadline with no later chunk to notice it fails here.
    if (std::chrono::steady_clock::now() > deadline)
      return fail(fill(kTooSlowText, {shown, std::to_string(limits.total_time.count())}));
    return {};
  }
  return fail(fill(kTooManyRedirectsText, shown));
}

}  // namespace kw::updater
