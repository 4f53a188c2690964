/*
 * Holds the fixed table that maps each command name to its run kind, its parameter list and its
 * handler, and looks names up in it. Sync entries fill the `sync` slot; async entries pass nullptr
 * there and fill `async`. Parameter lists are shared constant arrays: the dispatcher walks one in
 * order, checking that each Supplied entry is registered and decoding each PageArg from the page's
 * arguments by key.
 */
#include "commands/command_table.hpp"

#include <array>

#include "away/commands.hpp"
#include "away/settings_commands.hpp"
#include "proxies/commands.hpp"
#include "server/commands.hpp"
#include "server/server_state.hpp"
#include "settings/commands.hpp"
#include "updater/commands.hpp"

namespace kw::commands {

namespace {

using enum ArgType;
using enum Supplied;

// An empty list: such commands decode nothing and accept any arguments, a bytes payload included.
constexpr std::span<const Param> kNone{};
// Supplied entries only make the dispatcher confirm the state is registered before the handler
// runs; Shell always passes.
constexpr Param kShell[] = {Shell};
constexpr Param kServer[] = {ServerState};
constexpr Param kShellServer[] = {Shell, ServerState};
constexpr Param kAway[] = {AwayModeState};
constexpr Param kShellAway[] = {Shell, AwayModeState};
// Text is required: a call without "pin" fails with a missing-key error, and a null "pin" is
// checked as a value, so it fails as not a string.
constexpr Param kPin[] = {PageArg{"pin", Text}};
// OptText may be absent or null, in which case nothing is stored for that key.
constexpr Param kQr[] = {ServerState, PageArg{"connectionType", OptText}};
constexpr Param kPath[] = {ServerState, PageArg{"path", Text}};
// Here "body" may be left out, while kPathBody requires the key; as Json it then takes any value,
// even null.
constexpr Param kPathOptBody[] = {ServerState, PageArg{"path", Text}, PageArg{"body", OptJson}};
constexpr Param kPathBody[] = {ServerState, PageArg{"path", Text}, PageArg{"body", Json}};
constexpr Param kSettings[] = {PageArg{"settings", Json}};
constexpr Param kEncrypt[] = {PageArg{"plaintext", Text}, PageArg{"keyName", OptText}};
constexpr Param kDecrypt[] = {PageArg{"encrypted", Text}};
// Every key is optional, so an empty argument object decodes; autoEngageMinutes, when given, must
// be a non-negative integer up to 0xFFFFFFFF.
constexpr Param kAwaySettings[] = {PageArg{"enabled", OptBool}, PageArg{"autoEngageMinutes", OptU32},
                                   PageArg{"idleTimeoutEnabled", OptBool}};
// Decoding stops at the first failure in this order: an unregistered AwayModeState is reported
// before a missing pin.
constexpr Param kDisengage[] = {Shell, AwayModeState, PageArg{"pin", Text}};
// port, when given, must be an integer from 0 to 65535.
constexpr Param kStartProxy[] = {Shell, PageArg{"provider", Text}, PageArg{"port", OptU16}, ProxyRegistry};
constexpr Param kProviderRegistry[] = {PageArg{"provider", Text}, ProxyRegistry};
constexpr Param kProvider[] = {PageArg{"provider", Text}};

// Reads http_port from the registered ServerState; kServer makes decoding fail before this runs
// when no ServerState is registered.
CommandResult get_server_port(Invocation& in) { return json(in.state<kw::ServerState>().http_port); }

// Handlers are bound by the subsystem that implements each command.
const std::array<Command, 39> kCommands{{
    // Local AI server supervision.
    {"start_server", RunKind::Sync, kShellServer, server::commands::start_server},
    {"stop_server", RunKind::Sync, kServer, server::commands::stop_server},
    {"kill_port_process", RunKind::Sync, kServer, server::commands::kill_port_process},
    {"check_server_health", RunKind::Async, kServer, nullptr, server::commands::check_server_health},
    {"get_server_port", RunKind::Sync, kServer, get_server_port},
    // First-launch setup and dependencies.
    {"run_first_launch_setup", RunKind::Async, kShell, nullptr, server::commands::run_first_launch_setup},
    {"ensure_dependencies_installed", RunKind::Async, kShell, nullptr, server::commands::ensure_dependencies_installed},
    // Pairing, tunnel and connection calls.
    {"fetch_qr_code", RunKind::Async, kQr, nullptr, server::commands::fetch_qr_code},
    {"start_tunnel", RunKind::Async, kServer, nullptr, server::commands::start_tunnel},
    {"forget_connection", RunKind::Async, kServer, nullptr, server::commands::forget_connection},
    {"fetch_pairing_status", RunKind::Async, kServer, nullptr, server::commands::fetch_pairing_status},
    {"fetch_connection_info", RunKind::Async, kServer, nullptr, server::commands::fetch_connection_info},
    {"fetch_default_prompts", RunKind::Async, kServer, nullptr, server::commands::fetch_default_prompts},
    // Forwarding of page requests.
    {"proxy_get", RunKind::Async, kPath, nullptr, server::commands::proxy_get},
    {"proxy_post", RunKind::Async, kPathOptBody, nullptr, server::commands::proxy_post},
    {"proxy_put", RunKind::Async, kPathBody, nullptr, server::commands::proxy_put},
    {"proxy_delete", RunKind::Async, kPath, nullptr, server::commands::proxy_delete},
    // Settings file.
    {"load_settings", RunKind::Sync, kNone, settings::load_settings_command},
    {"save_settings", RunKind::Sync, kSettings, away::save_settings_command},
    {"reset_settings", RunKind::Sync, kNone, away::reset_settings_command},
    // API-key store.
    {"encrypt_dpapi", RunKind::Sync, kEncrypt, settings::encrypt_dpapi_command},
    {"decrypt_dpapi", RunKind::Sync, kDecrypt, settings::decrypt_dpapi_command},
    {"get_decrypted_api_keys", RunKind::Sync, kNone, settings::get_decrypted_api_keys_command},
    {"migrate_keys_to_plaintext", RunKind::Sync, kNone, settings::migrate_keys_to_plaintext_command},
    // Update check.
    {"check_for_updates", RunKind::Async, kShell, nullptr, updater::check_for_updates},
    // Away-mode configuration and PINs.
    {"set_away_pin", RunKind::Async, kPin, nullptr, away::set_away_pin_command},
    {"set_emergency_pin", RunKind::Async, kPin, nullptr, away::set_emergency_pin_command},
    {"verify_away_pin", RunKind::Async, kPin, nullptr, away::verify_away_pin_command},
    {"has_away_pin", RunKind::Sync, kNone, away::has_away_pin_command},
    {"get_away_mode_config", RunKind::Sync, kNone, away::get_away_mode_config_command},
    {"update_away_mode_settings", RunKind::Sync, kAwaySettings, away::update_away_mode_settings_command},
    // Engaging and disengaging.
    {"engage_away_mode", RunKind::Async, kShellAway, nullptr, away::engage_away_mode_command},
    {"disengage_away_mode", RunKind::Async, kDisengage, nullptr, away::disengage_away_mode_command},
    {"get_away_mode_status", RunKind::Sync, kAway, away::get_away_mode_status_command},
    // CLI proxies and provider sign-in.
    {"start_proxy", RunKind::Sync, kStartProxy, proxies::start_proxy_command},
    {"stop_proxy", RunKind::Sync, kProviderRegistry, proxies::stop_proxy_command},
    {"proxy_status", RunKind::Sync, kProviderRegistry, proxies::proxy_status_command},
    {"cli_auth_status", RunKind::Sync, kProvider, proxies::cli_auth_status_command},
    {"start_cli_login", RunKind::Sync, kProvider, proxies::start_cli_login_command},
}};

}  // namespace

// The span views the static table, so it stays valid for the program's run.
std::span<const Command> command_table() { return kCommands; }

// A linear scan in table order: the first entry with an equal name wins, and an unknown name gives
// nullptr.
const Command* find_command(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace kw::commands
