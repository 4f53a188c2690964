// The state of a provider's proxy: the process, then its GET /health answer.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "proxies/proxy_registry.hpp"

namespace kw::proxies {

inline constexpr std::string_view kStatusStopped = "stopped";
inline constexpr std::string_view kStatusStarting = "starting";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusDegraded = "degraded";

inline constexpr std::size_t kHealthBodyLimit = 8192;

// "starting" without an answer below 400; "running" when the body is a JSON
// object whose "session_active" is true; "degraded" otherwise.
std::string_view probe_proxy_health(std::uint16_t port);

// {"provider", "status", "port"}: "port" is the port the running proxy was
// started on, else the provider's default port (null when it has none).
Result<nlohmann::json> proxy_status(ProxyRegistry& registry, const std::string& provider);

}  // namespace kw::proxies
