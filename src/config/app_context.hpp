// The built-in application configuration: identity, the main window, the
// updater settings, the permission table and the embedded web files.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/embedded_assets.hpp"
#include "host/shell.hpp"

namespace kw::config {

struct AppIdentity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string author;
  std::string description;
};

struct DevelopmentSettings {
  std::string dev_url;
  std::string frontend_dist;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
};

struct SecuritySettings {
  bool content_security_policy = false;
  bool global_api = true;
  bool asset_protocol = false;
};

struct ApplicationConfig {
  AppIdentity identity;
  WindowOptions main_window;
  DevelopmentSettings development;
  std::vector<std::string> bundle_icons;
  UpdaterSettings updater;
  SecuritySettings security;
};

// Which windows may call each of the shell's plugin commands, and the URL
// opener's scope. The program's own commands have no entry: every window may call them.
struct WindowPermissionTable {
  std::map<std::string, std::vector<std::string>, std::less<>> grants;  // command → window labels
  std::vector<std::string> opener_scope;                                // glob patterns
};

struct ApplicationContext {
  ApplicationConfig config;
  EmbeddedAssetMap assets;
  std::span<const unsigned char> default_icon_rgba;  // 16 × 16, 8-bit RGBA
  std::span<const unsigned char> app_icon_ico;       // the application icon file
  WindowPermissionTable permissions;
  std::vector<std::string> script_hashes;
};

ApplicationContext build_app_context(EmbeddedAssetMap assets);

// True when `window` may call the plugin command `command`. Unknown plugin commands are refused.
bool plugin_command_allowed(const WindowPermissionTable& table, std::string_view command, std::string_view window);
// True when the URL opener may open `url`.
bool url_in_opener_scope(const WindowPermissionTable& table, std::string_view url);

// The shell's plugin commands (callable from the pages through the global script API).
namespace plugin {
inline constexpr std::string_view kEventListen = "plugin:event|listen";
inline constexpr std::string_view kEventUnlisten = "plugin:event|unlisten";
inline constexpr std::string_view kNotificationGranted = "plugin:notification|is_permission_granted";
inline constexpr std::string_view kNotificationRequest = "plugin:notification|request_permission";
inline constexpr std::string_view kNotificationNotify = "plugin:notification|notify";
inline constexpr std::string_view kOpenerOpenUrl = "plugin:opener|open_url";
inline constexpr std::string_view kShellOpen = "plugin:shell|open";
inline constexpr std::string_view kUpdaterCheck = "plugin:updater|check";
inline constexpr std::string_view kUpdaterDownloadAndInstall = "plugin:updater|download_and_install";
inline constexpr std::string_view kProcessRestart = "plugin:process|restart";
}  // namespace plugin

}  // namespace kw::config
