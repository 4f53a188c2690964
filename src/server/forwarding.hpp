// Forwarding the page's requests to the local AI server, one per HTTP method.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "server/server_http.hpp"

namespace kw::server {

inline constexpr const char* kSerializeFailedText = "JSON serialize error: {}";
inline constexpr const char* kResponseReadFailedText = "Failed to read response: {}";
inline constexpr const char* kRelativePathText = "Invalid path {}: it must begin with \"/\"";

// Sends `body` (when given) as compact JSON and answers the server's JSON
// answer unchanged. A path that does not begin with "/" is refused before
// anything is sent: it would run on into the port and change the address.
Result<http::json> forward_request(std::uint16_t port, http::Method method, const std::string& path,
                                   const std::optional<http::json>& body);

}  // namespace kw::server
