// The calls the program makes to the local AI server: health, pairing QR
// code, tunnel, forgetting the connection and the read-only queries. Each is
// blocking and meant for the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "server/server_http.hpp"

namespace kw::server {

inline constexpr const char* kQrReadFailedText = "Failed to read QR data: {}";
inline constexpr const char* kQrFetchFailedText = "QR fetch failed: {}";
inline constexpr const char* kTunnelReadFailedText = "Failed to read tunnel response: {}";
inline constexpr const char* kTunnelFailedText = "Tunnel start failed: {}";
inline constexpr const char* kRevokeFailedText = "Best-effort token revocation failed (server may be down): {}";
inline constexpr const char* kTokensDeleteFailedText = "Failed to delete tokens file: {}";
inline constexpr const char* kPairingStatusReadFailedText = "Failed to read pairing status: {}";
inline constexpr const char* kConnectionInfoReadFailedText = "Failed to read connection info: {}";
inline constexpr const char* kDefaultPromptsReadFailedText = "Failed to read default prompts: {}";

inline constexpr const char* kDefaultConnectionType = "permanent";

// True exactly when GET /health answers status 200.
bool check_server_health(std::uint16_t port);

// The pairing QR image's bytes (at most 5 MiB).
Result<std::vector<std::uint8_t>> fetch_qr_code(std::uint16_t port, const std::optional<std::string>& connection_type);

Result<http::json> start_tunnel(std::uint16_t port);

// Revokes the pairing on the server (best effort) and deletes the local token
// file; never fails, reporting trouble on standard error.
void forget_connection(std::uint16_t port);

// The read-only queries: one path and one read-failure text each.
struct Query {
  const char* path;
  const char* read_failed_text;
};
inline constexpr Query kPairingStatusQuery{"/api/pair/status", kPairingStatusReadFailedText};
inline constexpr Query kConnectionInfoQuery{"/api/connection-info", kConnectionInfoReadFailedText};
inline constexpr Query kDefaultPromptsQuery{"/api/default-prompts", kDefaultPromptsReadFailedText};

Result<http::json> fetch_query(std::uint16_t port, const Query& query);

}  // namespace kw::server
