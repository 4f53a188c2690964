#include "server/server_http.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "common/utf8.hpp"
#include "platform/process.hpp"

namespace kw::server::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLoopbackHost = "127.0.0.1";
constexpr int kDefaultHttpPort = 80;
// Values nested deeper than this are refused rather than risk the stack of
// whoever later walks or writes them.
constexpr int kMaxJsonDepth = 128;
constexpr const char* kTooDeepText = "nesting deeper than 128 levels";
constexpr const char* kReadTimedOutText = "timed out";
constexpr const char* kBodyCutShortText = "connection closed before the body was complete";

// One request of a call; a redirect makes another.
struct Hop {
  std::string host;
  int port = 0;
  std::string target;
};

std::string hop_url(const Hop& hop) { return "http://" + hop.host + ":" + std::to_string(hop.port) + hop.target; }

void append_percent_encoded(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  // The high nibble comes first, then the low one, so 0x20 becomes "%20".
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Bytes that cannot stand in a request line are percent-encoded, as a URL
// parser would do; everything else goes out as given.
std::string encode_target(std::string_view target) {
  std::string out;
  for (unsigned char c : target) {
    // Control bytes, space, DEL and every non-ASCII byte are escaped, while "%" is kept, so
    // sequences that are already encoded pass through unchanged.
    if (c <= 0x20 || c >= 0x7F)
      append_percent_encoded(out, c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

const char* method_name(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Delete:
      return "DELETE";
  }
  // Reached only for a value outside the four enumerators.
  return "GET";
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The next request of a redirect: an absolute path on the same server, or an
// absolute "http://" URL. Anything else is not followed.
std::optional<Hop> redirect_target(const std::string& location, const Hop& from) {
  // A path-absolute location keeps the current host and port, and "//" is excluded because it
  // would be scheme-relative, which is not followed.
  if (location.starts_with("/") && !location.starts_with("//"))
    return Hop{from.host, from.port, encode_target(location)};
  constexpr std::string_view kScheme = "http://";
  if (!location.starts_with(kScheme)) return std::nullopt;
  std::string_view rest(location);
  rest.remove_prefix(kScheme.size());
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string target = slash == std::string_view::npos ? "/" : encode_target(rest.substr(slash));
  // An authority carrying userinfo ("@") is refused outright.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  Hop hop{std::string(authority), kDefaultHttpPort, std::move(target)};
  // A bracketed IPv6 literal: "[::1]:9000" gives host "::1" and port 9000, "[::1]" keeps port 80,
  // and anything after "]" other than ":" is refused.
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hop.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (authority.empty()) return hop;
    if (authority.front() != ':') return std::nullopt;
    authority.remove_prefix(1);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    hop.host = std::string(authority.substr(0, colon));
    authority.remove_prefix(colon + 1);
  } else {
    return hop;
  }
  int port = 0;
  auto [end, ec] = std::from_chars(authority.data(), authority.data() + authority.size(), port);
  // The port must be nothing but digits in 1..65535, so an empty port ("host:") or "80x" is
  // refused.
  if (ec != std::errc() || end != authority.data() + authority.size() || port <= 0 || port > 65535) return std::nullopt;
  hop.port = port;
  return hop;
}

// Why a connection to an IPv4 address cannot be made: the system's error
// text, or none when it can be made after all (or the host is not IPv4).
std::optional<std::string> connect_failure(const std::string& host, int port, std::chrono::milliseconds timeout) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // Only IPv4 literals are probed, so a hostname or an IPv6 host yields no cause.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return std::nullopt;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return platform::os_error_text(errno);
  int err = 0;
  // A non-blocking connect normally returns EINPROGRESS. Completion is awaited with poll for up to
  // the connect timeout, and SO_ERROR then gives the real result.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // A poll result of 0 (time-out) or -1 is reported as ETIMEDOUT.
      if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
        err = ETIMEDOUT;
      } else {
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
  }
  ::close(fd);
  // When the probe now succeeds there is no cause, and the message ends at the connect detail.
  if (err == 0) return std::nullopt;
  return platform::os_error_text(err);
}

// What one hop produced: a redirect in next, or a status with its possibly partial body, or, while
// status stays 0, only a client error. elapsed decides the time-out wording.
struct HopResult {
  int status = 0;  // 0: no answer arrived
  std::optional<Hop> next;
  Body body;
  httplib::Error error = httplib::Error::Success;
  Clock::duration elapsed{};
};

HopResult send_hop(const Hop& hop, const std::string& method, const std::optional<std::string>& json_body,
                   const Call& call) {
  httplib::Client client(hop.host, hop.port);
  client.set_connection_timeout(call.timeouts.connect);
  client.set_read_timeout(call.timeouts.read);
  // The write timeout reuses the read timeout.
  client.set_write_timeout(call.timeouts.read);
  // send handles redirects itself, so each hop can be checked and counted, and each hop uses its
  // own client and connection.
  client.set_follow_location(false);
  client.set_keep_alive(false);

  httplib::Request request;
  request.method = method;
  request.path = hop.target;
  if (json_body) {
    request.body = *json_body;
    request.set_header("Content-Type", "application/json");
  }

  HopResult out;
  std::size_t limit = 0;
  bool stopped_by_us = false;
  auto last_progress = Clock::now();
  request.response_handler = [&](const httplib::Response& response) {
    out.status = response.status;
    if (is_redirect(response.status)) {
      if (auto next = redirect_target(response.get_header_value("Location"), hop)) {
        out.next = std::move(next);
        stopped_by_us = true;
        return false;
      }
    }
    // Statuses of 400 and above use error_body_limit, and all others use body_limit.
    limit = response.status >= 400 ? call.error_body_limit : call.body_limit;
    last_progress = Clock::now();
    // A limit of zero stops before any body byte is read, which is how make_call's defaults skip
    // the body.
    if (limit == 0) {
      stopped_by_us = true;
      return false;
    }
    return true;
  };
  request.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
    last_progress = Clock::now();
    // Only what fits is taken: with a limit of 10 and 8 bytes held, a 5-byte chunk adds 2.
    out.body.bytes.append(data, std::min(size, limit - out.body.bytes.size()));
    if (out.body.bytes.size() < limit) return true;
    stopped_by_us = true;  // the limit: the rest is left unread
    return false;
  };

  httplib::Response response;
  const auto start = Clock::now();
  bool ok = client.send(request, response, out.error);
  out.elapsed = Clock::now() - start;
  if (out.status == 0 && response.status > 0) out.status = response.status;  // answers without a body
  // A cancel caused by the handlers (a cut at the limit or a stop on a redirect) is not a failure.
  if (ok || (stopped_by_us && out.error == httplib::Error::Canceled)) {
    out.error = httplib::Error::Success;
  } else if (out.status != 0 && !out.next) {
    // Measured from the last byte received, not from the start, so a read error after a full read
    // timeout with no progress reads "timed out".
    const bool timed_out = Clock::now() - last_progress >= call.timeouts.read;
    out.body.read_error = out.error == httplib::Error::Read ? (timed_out ? kReadTimedOutText : kBodyCutShortText)
                                                            : httplib::to_string(out.error);
  }
  return out;
}

// "<url>: <kind>[: <detail>][: <cause>]"
std::string transport_text(const Hop& hop, const HopResult& result, const Call& call) {
  const std::string url = hop_url(hop);
  switch (result.error) {
    case httplib::Error::Connection:
    case httplib::Error::ConnectionTimeout: {
      std::optional<std::string> cause;
      // A failed connect that used the whole connect timeout is reported as a time-out without
      // probing. A quicker failure is probed once more to recover the system's reason, such as
      // connection refused.
      if (result.elapsed >= call.timeouts.connect)
        cause = platform::os_error_text(ETIMEDOUT);
      else
        cause = connect_failure(hop.host, hop.port, call.timeouts.connect);
      return url + ": " + kConnectionFailedKind + ": " + kConnectErrorDetail + (cause ? ": " + *cause : "");
    }
    case httplib::Error::Read:
      // Unlike the body read error, this uses the total elapsed time of the hop.
      return url + ": Io: Read error: " +
             (result.elapsed >= call.timeouts.read ? kReadTimedOutText : "malformed or incomplete answer");
    case httplib::Error::Write:
      return url + ": Io: Write error";
    case httplib::Error::SSLConnection:
    case httplib::Error::SSLLoadingCerts:
    case httplib::Error::SSLServerVerification:
      return url + ": Tls: " + httplib::to_string(result.error);
    default:
      return url + ": Unknown: " + httplib::to_string(result.error);
  }
}

}  // namespace

Call make_call(std::uint16_t port, Method method, std::string target, Timeouts timeouts) {
  Call call;
  call.port = port;
  call.method = method;
  call.target = std::move(target);
  call.timeouts = timeouts;
  return call;
}

std::string server_url(std::uint16_t port, std::string_view target) {
  return hop_url(Hop{kLoopbackHost, port, encode_target(target)});
}

Answer send(const Call& call) {
  // Every call starts at the loopback address, and only redirects can lead elsewhere.
  Hop hop{kLoopbackHost, call.port, encode_target(call.target)};
  const std::string first_url = hop_url(hop);
  std::string method = method_name(call.method);
  std::optional<std::string> json_body = call.json_body;
  Answer answer;
  for (int redirects = 0;; ++redirects) {
    HopResult result;
    // An exception from the client becomes a transport failure, so send itself never throws.
    try {
      result = send_hop(hop, method, json_body, call);
    } catch (const std::exception& e) {
      answer.error_text = hop_url(hop) + ": Unknown: " + e.what();
      return answer;
    }
    if (result.next) {
      // The check comes before following, so with kMaxRedirects at 10, ten redirects are followed
      // and an eleventh fails the call.
      if (redirects == kMaxRedirects) {
        answer.error_text = first_url + ": Too Many Redirects";
        return answer;
      }
      // See Other always becomes a GET; so does a POST moved or found elsewhere.
      if (result.status == 303 || ((result.status == 301 || result.status == 302) && method == "POST")) {
        method = "GET";
        json_body.reset();
      }
      // Other redirects (307, 308, or a 301 or 302 for anything but POST) keep the method and the
      // body.
      hop = std::move(*result.next);
      continue;
    }
    // A status of 0 means no answer arrived at all, which is a transport failure named after the
    // hop that failed.
    if (result.status == 0) {
      answer.error_text = transport_text(hop, result, call);
      return answer;
    }
    answer.status = result.status;
    answer.body = std::move(result.body);
    // Any status below 400 that is not a followed redirect counts as success, an unfollowable 3xx
    // included.
    if (result.status < 400) {
      answer.outcome = Outcome::Success;
      return answer;
    }
    answer.outcome = Outcome::ErrorStatus;
    answer.error_text = fill(kStatusText, {hop_url(hop), std::to_string(result.status)});
    if (redirects > 0) answer.error_text += fill(kRedirectedFromText, first_url);
    return answer;
  }
}

Result<std::string> body_text(const Body& body) {
  // A read error takes precedence over the UTF-8 check.
  if (body.read_error) return fail(*body.read_error);
  if (!valid_utf8(body.bytes)) return fail(kInvalidUtf8Text);
  return body.bytes;
}

// Bytes that are not valid UTF-8 yield "" instead of an error, and a read error is ignored here.
std::string error_body_text(const Body& body) { return valid_utf8(body.bytes) ? body.bytes : std::string(); }

Result<json> parse_json(std::string_view text) {
  struct TooDeep {};
  try {
    // The callback sees the depth of each value, and going past 128 aborts the parse by throwing
    // TooDeep, which is caught below alongside nlohmann's own parse errors.
    return json::parse(text, [](int depth, json::parse_event_t, json&) {
      if (depth > kMaxJsonDepth) throw TooDeep{};
      return true;
    });
  } catch (const json::exception& e) {
    return fail(fill(kInvalidJsonText, e.what()));
  } catch (const TooDeep&) {
    return fail(fill(kInvalidJsonText, kTooDeepText));
  }
}

Result<json> read_json(const Body& body, const char* read_failed_text) {
  auto text = body_text(body);
  if (!text) return fail(fill(read_failed_text, text.error()));
  return parse_json(*text);
}

// Unlike encode_target, every reserved character is escaped, so "a/b&c" becomes "a%2Fb%26c" and
// can stand as a single query value.
std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved)
      out += static_cast<char>(c);
    else
      append_percent_encoded(out, c);
  }
  return out;
}

}  // namespace kw::server::http
