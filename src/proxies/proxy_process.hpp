// Starting, stopping and killing the per-provider CLI proxy processes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/process.hpp"
#include "proxies/proxy_project.hpp"
#include "proxies/proxy_registry.hpp"

namespace kw::proxies {

inline constexpr const char* kUnknownProviderNoPortText = "Unknown provider '{}' and no port provided";
inline constexpr const char* kInvalidProviderText = "Invalid provider name '{}'";
inline constexpr const char* kAlreadyRunningText = "{} proxy is already running";
inline constexpr const char* kPortOccupiedText = "Port {} is already occupied by another process";
inline constexpr const char* kSpawnFailedText = "Failed to spawn kestrelway-ai-cli-proxy for '{}': {}";
inline constexpr const char* kNoProxyText = "No proxy running for provider '{}'";

inline constexpr const char* kNodeProgram = "node";

// The provider's usual proxy port (exact, case-sensitive names); none for other names.
std::optional<std::uint16_t> default_proxy_port(std::string_view provider);

// Starts `node <dist/index.js> --provider <provider> --port <port>` in its own
// process group with the extended PATH, its output appended to the provider's
// log. Holds the registry lock throughout.
Status start_proxy(ProxyRegistry& registry, const std::string& provider, std::optional<std::uint16_t> port,
                   const ProxyLayout& layout);

// Kills the provider's proxy tree and forgets it.
Status stop_proxy(ProxyRegistry& registry, const std::string& provider);

// True when the proxy's process has ended or can no longer be asked.
bool proxy_ended(platform::ChildProcess& child);

// Kills the child's whole tree, waits up to 2 s for it to end (returning as
// soon as the child and every process killed with it have ended), then
// terminates the child directly. Never fails.
void kill_proxy_tree(platform::ChildProcess& child);

// Exit clean-up: kills every proxy tree, unless the lock is held (never waits)
// or poisoned.
void stop_all_proxies(ProxyRegistry& registry);

}  // namespace kw::proxies
