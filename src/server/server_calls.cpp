/*
 * Wraps each request the program makes to the local AI server on the given loopback port. Each
 * function builds a Call with its own time-outs and body limits, sends it through http::send, and
 * turns the three outcomes into a Result, a bool or a warning. Success bodies are kept as raw
 * bytes or parsed as JSON, error-status bodies supply the error text, and transport failures carry
 * the client's own text. forget_connection also deletes the tokens file in the data directory and
 * warns on standard error instead of failing.
 */
#include "server/server_calls.hpp"

#include <filesystem>
#include <iostream>

#include "platform/process.hpp"
#include "platform/profile.hpp"
#include "platform/warning.hpp"

namespace kw::server {

namespace {

using namespace std::chrono_literals;
using http::Method;
using http::Outcome;

// Each pair is {connect, read}, in seconds.
constexpr http::Timeouts kHealthTimeouts{2s, 2s};
constexpr http::Timeouts kQrTimeouts{10s, 10s};
constexpr http::Timeouts kTunnelTimeouts{10s, 60s};
constexpr http::Timeouts kForgetTimeouts{3s, 3s};
constexpr http::Timeouts kQueryTimeouts{5s, 5s};

constexpr const char* kTokensFileName = "tokens.json";

// The error body's "message" member when it is a JSON object with a text
// there, else the body text itself.
std::string qr_error_text(const http::Body& body) {
  // An error body that is not valid UTF-8 comes back as "", which parse_json rejects, so the
  // result is then "" as well.
  std::string text = http::error_body_text(body);
  auto parsed = http::parse_json(text);
  if (parsed && parsed->is_object()) {
    auto message = parsed->find("message");
    // A "message" that is missing or is not a string falls back to the whole body text, so
    // {"detail":"x"} is returned as that JSON text.
    if (message != parsed->end() && message->is_string()) return message->get<std::string>();
  }
  return text;
}

}  // namespace

bool check_server_health(std::uint16_t port) {
  auto answer = http::send(http::make_call(port, Method::Get, "/health", kHealthTimeouts));
  // send follows redirects first, and any other success status, such as 204, still counts as
  // unhealthy.
  return answer.outcome == Outcome::Success && answer.status == 200;
}

Result<std::vector<std::uint8_t>> fetch_qr_code(std::uint16_t port, const std::optional<std::string>& connection_type) {
  auto call = http::make_call(
      port, Method::Post,
      "/api/pair?connection_type=" + http::percent_encode(connection_type.value_or(kDefaultConnectionType)),
      kQrTimeouts);
  // make_call leaves both limits at 0, and a limit of 0 means no body is read, so these must be
  // set for the image or the message to arrive.
  call.body_limit = http::kImageLimit;
  call.error_body_limit = http::kErrorBodyLimit;
  auto answer = http::send(call);
  switch (answer.outcome) {
    case Outcome::Success:
      // A body cut short after a success status is a failure rather than a partial image, while a
      // body that reaches the 5 MiB limit is cut without error.
      if (answer.body.read_error) return fail(fill(kQrReadFailedText, *answer.body.read_error));
      return std::vector<std::uint8_t>(answer.body.bytes.begin(), answer.body.bytes.end());
    case Outcome::ErrorStatus:
      // The server's own message is returned as it is, without the QR fetch prefix.
      return fail(qr_error_text(answer.body));
    case Outcome::TransportFailure:
      break;
  }
  return fail(fill(kQrFetchFailedText, answer.error_text));
}

Result<http::json> start_tunnel(std::uint16_t port) {
  auto call = http::make_call(port, Method::Post, "/api/tunnel/start", kTunnelTimeouts);
  call.body_limit = http::kJsonLimit;
  call.error_body_limit = http::kErrorBodyLimit;
  auto answer = http::send(call);
  switch (answer.outcome) {
    case Outcome::Success:
      return http::read_json(answer.body, kTunnelReadFailedText);
    case Outcome::ErrorStatus:
      // The error body text is "" when it is not UTF-8, which leaves the message ending in "Tunnel
      // start failed: ".
      return fail(fill(kTunnelFailedText, http::error_body_text(answer.body)));
    case Outcome::TransportFailure:
      break;
  }
  return fail(fill(kTunnelFailedText, answer.error_text));
}

void forget_connection(std::uint16_t port) {
  auto answer = http::send(http::make_call(port, Method::Delete, "/api/pair", kForgetTimeouts));
  // Any outcome other than success warns, an error status included, and the local file is deleted
  // either way.
  if (answer.outcome != Outcome::Success) platform::write_warning(fill(kRevokeFailedText, answer.error_text));

  auto data = platform::data_dir();
  if (!data) return;
  const auto tokens = *data / kTokensFileName;
  std::error_code ec;
  // An existence check that fails sets ec and returns false, which is treated as absent and skips
  // the removal silently.
  if (!std::filesystem::exists(tokens, ec)) return;
  // remove returning false with no error means the file was already gone, so only a real error
  // warns.
  if (!std::filesystem::remove(tokens, ec) && ec)
    platform::write_warning(fill(kTokensDeleteFailedText, platform::os_error_text(ec.value())));
}

Result<http::json> fetch_query(std::uint16_t port, const Query& query) {
  // error_body_limit stays 0, so an error body is never read here.
  auto call = http::make_call(port, Method::Get, query.path, kQueryTimeouts);
  call.body_limit = http::kJsonLimit;
  auto answer = http::send(call);
  // An error status and a transport failure both return the client's error text unchanged.
  if (answer.outcome != Outcome::Success) return fail(answer.error_text);
  return http::read_json(answer.body, query.read_failed_text);
}

}  // namespace kw::server
