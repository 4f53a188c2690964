#include "commands/command_table.hpp"

#include <array>

#include "server/server_state.hpp"

namespace kw::commands {

namespace {

using enum ArgType;
using enum Supplied;

constexpr std::span<const Param> kNone{};
constexpr Param kShell[] = {Shell};
constexpr Param kServer[] = {ServerState};
constexpr Param kShellServer[] = {Shell, ServerState};
constexpr Param kAway[] = {AwayModeState};
constexpr Param kShellAway[] = {Shell, AwayModeState};
constexpr Param kPin[] = {PageArg{"pin", Text}};
constexpr Param kQr[] = {ServerState, PageArg{"connectionType", OptText}};
constexpr Param kPath[] = {ServerState, PageArg{"path", Text}};
constexpr Param kPathOptBody[] = {ServerState, PageArg{"path", Text}, PageArg{"body", OptJson}};
constexpr Param kPathBody[] = {ServerState, PageArg{"path", Text}, PageArg{"body", Json}};
constexpr Param kSettings[] = {PageArg{"settings", Json}};
constexpr Param kEncrypt[] = {PageArg{"plaintext", Text}, PageArg{"keyName", OptText}};
constexpr Param kDecrypt[] = {PageArg{"encrypted", Text}};
constexpr Param kAwaySettings[] = {PageArg{"enabled", OptBool}, PageArg{"autoEngageMinutes", OptU32},
                                   PageArg{"idleTimeoutEnabled", OptBool}};
constexpr Param kDisengage[] = {Shell, AwayModeState, PageArg{"pin", Text}};
constexpr Param kStartProxy[] = {Shell, PageArg{"provider", Text}, PageArg{"port", OptU16}, ProxyRegistry};
constexpr Param kProviderRegistry[] = {PageArg{"provider", Text}, ProxyRegistry};
constexpr Param kProvider[] = {PageArg{"provider", Text}};

CommandResult get_server_port(Invocation& in) { return json(in.state<kw::ServerState>().http_port); }

// Handlers are bound by the subsystem that implements each command.
const std::array<Command, 39> kCommands{{
    // Local AI server supervision.
    {"start_server", RunKind::Sync, kShellServer},
    {"stop_server", RunKind::Sync, kServer},
    {"kill_port_process", RunKind::Sync, kServer},
    {"check_server_health", RunKind::Async, kServer},
    {"get_server_port", RunKind::Sync, kServer, get_server_port},
    // First-launch setup and dependencies.
    {"run_first_launch_setup", RunKind::Async, kShell},
    {"ensure_dependencies_installed", RunKind::Async, kShell},
    // Pairing, tunnel and connection calls.
    {"fetch_qr_code", RunKind::Async, kQr},
    {"start_tunnel", RunKind::Async, kServer},
    {"forget_connection", RunKind::Async, kServer},
    {"fetch_pairing_status", RunKind::Async, kServer},
    {"fetch_connection_info", RunKind::Async, kServer},
    {"fetch_default_prompts", RunKind::Async, kServer},
    // Forwarding of page requests.
    {"proxy_get", RunKind::Async, kPath},
    {"proxy_post", RunKind::Async, kPathOptBody},
    {"proxy_put", RunKind::Async, kPathBody},
    {"proxy_delete", RunKind::Async, kPath},
    // Settings file.
    {"load_settings", RunKind::Sync, kNone},
    {"save_settings", RunKind::Sync, kSettings},
    {"reset_settings", RunKind::Sync, kNone},
    // API-key store.
    {"encrypt_dpapi", RunKind::Sync, kEncrypt},
    {"decrypt_dpapi", RunKind::Sync, kDecrypt},
    {"get_decrypted_api_keys", RunKind::Sync, kNone},
    {"migrate_keys_to_plaintext", RunKind::Sync, kNone},
    // Update check.
    {"check_for_updates", RunKind::Async, kShell},
    // Away-mode configuration and PINs.
    {"set_away_pin", RunKind::Async, kPin},
    {"set_emergency_pin", RunKind::Async, kPin},
    {"verify_away_pin", RunKind::Async, kPin},
    {"has_away_pin", RunKind::Sync, kNone},
    {"get_away_mode_config", RunKind::Sync, kNone},
    {"update_away_mode_settings", RunKind::Sync, kAwaySettings},
    // Engaging and disengaging.
    {"engage_away_mode", RunKind::Async, kShellAway},
    {"disengage_away_mode", RunKind::Async, kDisengage},
    {"get_away_mode_status", RunKind::Sync, kAway},
    // CLI proxies and provider sign-in.
    {"start_proxy", RunKind::Sync, kStartProxy},
    {"stop_proxy", RunKind::Sync, kProviderRegistry},
    {"proxy_status", RunKind::Sync, kProviderRegistry},
    {"cli_auth_status", RunKind::Sync, kProvider},
    {"start_cli_login", RunKind::Sync, kProvider},
}};

}  // namespace

std::span<const Command> command_table() { return kCommands; }

const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return (command.sync || command.async) ? &command : nullptr;
  }
  return nullptr;
}

}  // namespace kw::commands
