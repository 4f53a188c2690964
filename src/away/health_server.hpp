// The loopback away-mode HTTP server on the server port plus one: status,
// engage, disengage and the decrypted API keys for local programs of the same
// user. One thread reads every connection at once and answers complete
// requests one at a time; callers of another user are closed at accept.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "away/away_state.hpp"
#include "common/result.hpp"
#include "host/shell.hpp"

namespace kw::away {

inline constexpr const char* kServerStartFailedText = "Away Mode health server failed to start: {}";
inline constexpr const char* kListenAddress = "127.0.0.1";
// Both limits below count only the time the thread is free to read: while it
// answers a request (a key lookup may wait), other callers' clocks stand still.
// A connection that sends nothing and awaits nothing for this long is closed.
inline constexpr std::chrono::seconds kConnectionIdleTimeout = std::chrono::seconds(5);
// A request must have arrived whole this long after its connection opened (or
// after the previous answer on it), however steadily its bytes trickle in.
inline constexpr std::chrono::seconds kRequestDeadline = std::chrono::seconds(5);
// Open connections kept at most; a new one beyond this closes the oldest, so
// slow or silent clients never lock out a new caller.
inline constexpr std::size_t kMaxConnections = 64;

// Refusals of the loopback interface (status 403, JSON { "error": text }).
// A connection from another user's program is closed before anything is read.
inline constexpr const char* kWebOriginText = "Forbidden: requests from web pages are refused";
inline constexpr const char* kBadHostText = "Forbidden: the Host header must name the loopback address";

// The server port plus one; 65535 stays 65535.
std::uint16_t away_mode_port(std::uint16_t server_port);

struct AwayHttpAnswer {
  int status = 404;
  std::string body;
  std::string content_type;
};

// The route table, by method and request target exactly as received.
AwayHttpAnswer answer_away_request(const ShellHandle& shell, std::string_view method, std::string_view target);

// A bound server, not serving yet. `serve` blocks until `stop`.
class AwayHealthServer {
 public:
  virtual ~AwayHealthServer() = default;
  virtual void serve() = 0;
  virtual void stop() = 0;
};

// Binds 127.0.0.1:<port>; the error is the system's reason.
Result<std::unique_ptr<AwayHealthServer>> bind_away_health_server(
    ShellHandle shell, std::uint16_t port, std::chrono::seconds idle_timeout = kConnectionIdleTimeout,
    std::chrono::milliseconds request_deadline = kRequestDeadline);

// The server thread's body (the program starts it once per process): bind (or write the failure line and end), then
// serve.
void run_away_health_server(ShellHandle shell, std::uint16_t away_port);

}  // namespace kw::away
