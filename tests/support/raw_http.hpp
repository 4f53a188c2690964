// HTTP/1.x exchanges written byte for byte, for tests that need requests a
// regular client would not send (odd methods, missing or forged headers,
// partial requests) and that read the answer exactly as it came.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kw::test {

struct RawResponse {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

// Connects to 127.0.0.1:<port>, sends `request` as it stands and reads until
// the server closes, a whole answer with its Content-Length has come, or
// `limit` passes. An empty status: no answer came.
RawResponse raw_exchange(std::uint16_t port, std::string_view request,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));

// Splits a whole answer into status, head and body.
RawResponse parse_raw_response(std::string_view answer);

}  // namespace kw::test
