// How every call to the local AI server is made: the address, a new client
// per call with its connect and read time-outs, the three outcomes (success
// answer, error status, transport failure), the client's error texts, body
// limits that cut without error, the UTF-8 check and the JSON parse.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kw::server::http {

using json = nlohmann::json;

inline constexpr const char* kInvalidUtf8Text = "stream did not contain valid UTF-8";
inline constexpr const char* kInvalidJsonText = "Invalid JSON: {}";
inline constexpr const char* kStatusText = "{}: status code {}";
inline constexpr const char* kRedirectedFromText = " (redirected from {})";
inline constexpr const char* kConnectionFailedKind = "Connection Failed";
inline constexpr const char* kConnectErrorDetail = "Connect error";

// Body limits, in bytes.
inline constexpr std::size_t kImageLimit = 5 * 1024 * 1024;
inline constexpr std::size_t kJsonLimit = 1024 * 1024;
inline constexpr std::size_t kErrorBodyLimit = 64 * 1024;
// Redirects followed before the call fails.
inline constexpr int kMaxRedirects = 10;

enum class Method { Get, Post, Put, Delete };

struct Timeouts {
  std::chrono::seconds connect;
  std::chrono::seconds read;
};

struct Call {
  std::uint16_t port = 0;
  Method method = Method::Get;
  std::string target;  // path and query, beginning with "/"
  Timeouts timeouts{};
  std::optional<std::string> json_body;  // sent with "Content-Type: application/json"
  std::size_t body_limit = 0;            // bytes of a success body to read; 0: not read
  std::size_t error_body_limit = 0;      // bytes of an error body to read; 0: not read
};

// A call without a body whose answer bodies are not read.
Call make_call(std::uint16_t port, Method method, std::string target, Timeouts timeouts);

enum class Outcome { Success, ErrorStatus, TransportFailure };

// The bytes read of a body: all of it up to the limit, or those that came
// before a read failure, which is then described.
struct Body {
  std::string bytes;
  std::optional<std::string> read_error;
};

struct Answer {
  Outcome outcome = Outcome::TransportFailure;
  int status = 0;
  Body body;
  std::string error_text;  // the client's error text (error status, transport failure)
};

// "http://127.0.0.1:<port><target>"
std::string server_url(std::uint16_t port, std::string_view target);

// Makes the call with a client of its own; never throws.
Answer send(const Call& call);

// The body as text: a read failure, or bytes that are not UTF-8, is an error
// carrying its description.
Result<std::string> body_text(const Body& body);

// An error body as text, never failing: what was read when it is UTF-8, else "".
std::string error_body_text(const Body& body);

// The whole text as one JSON value, or "Invalid JSON: {}".
Result<json> parse_json(std::string_view text);

// A success body read as text and parsed: a read failure fills
// `read_failed_text`, a parse failure is "Invalid JSON: {}".
Result<json> read_json(const Body& body, const char* read_failed_text);

// Percent-encodes everything but the unreserved characters (A-Z a-z 0-9 - . _ ~).
std::string percent_encode(std::string_view text);

}  // namespace kw::server::http
