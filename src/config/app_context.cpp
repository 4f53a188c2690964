#include "config/app_context.hpp"

namespace kw::config {

namespace {

constexpr std::string_view kPluginCommands[] = {
    plugin::kEventListen,        plugin::kEventUnlisten,  plugin::kNotificationGranted,
    plugin::kNotificationRequest, plugin::kNotificationNotify, plugin::kOpenerOpenUrl,
    plugin::kShellOpen,          plugin::kUpdaterCheck,   plugin::kUpdaterDownloadAndInstall,
    plugin::kProcessRestart,
};

// Simple glob: "*" matches any run of characters.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

ApplicationContext build_app_context(EmbeddedAssetMap assets) {
  ApplicationContext context{
      .config =
          {
              .identity = {.product_name = "Kestrelway AI Desktop",
                           .version = "0.1.0-alpha.4",
                           .identifier = "com.kestrelway.ai.desktop",
                           .package_name = "kestrelway-ai-desktop",
                           .author = "Kestrelway",
                           .description = "Desktop companion of the Kestrelway AI local agent service"},
              .main_window = {.label = "main",
                              .page = "/index.html",
                              .title = "Kestrelway AI Desktop",
                              .width = 900,
                              .height = 700,
                              .min_width = 800,
                              .min_height = 600},
              .development = {.dev_url = "http://localhost:1420/", .frontend_dist = "../dist"},
              .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png",
                               "icons/icon.icns", "icons/icon.ico"},
              .updater =
                  {.endpoints = {"https://github.com/kestrelway/kestrelway-ai-desktop/releases/latest/download/"
                                 "latest.json"},
                   .pubkey = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgODhERDhEMDQ4ODkwNDcwNgpSV1FHUjVDSU"
                             "JJM2RpTXlGakU2QW9iMldFY1R4T240ZTl5aTI3aEN1M1doZnk3aVUrb1dscmlWUQo="},
              .security = {},
          },
      .assets = std::move(assets),
      .default_icon_rgba = raw_file("icon-16.rgba"),
      .app_icon_ico = raw_file("icon.ico"),
      .permissions = {},
      .script_hashes = {},
  };
  for (std::string_view command : kPluginCommands) context.permissions.grants.emplace(command, std::vector<std::string>{"main"});
  context.permissions.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  context.script_hashes = context.assets.script_hashes();
  return context;
}

bool plugin_command_allowed(const WindowPermissionTable& table, std::string_view command, std::string_view window) {
  auto it = table.grants.find(command);
  if (it == table.grants.end()) return false;
  for (const auto& label : it->second)
    if (glob_match(label, window)) return true;
  return false;
}

bool url_in_opener_scope(const WindowPermissionTable& table, std::string_view url) {
  for (const auto& pattern : table.opener_scope)
    if (glob_match(pattern, url)) return true;
  return false;
}

}  // namespace kw::config
