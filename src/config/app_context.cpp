/*
 * Builds the program's fixed configuration and its window permission table. build_app_context
 * fills in the identity, main window, development, icon and updater settings. It grants each
 * listed plugin command to the window labelled main, sets the opener's URL patterns and copies the
 * script digests from the embedded files. plugin_command_allowed and url_in_opener_scope then
 * answer against that table through the same glob matcher, so a grant label or a scope entry may
 * hold "*" wildcards.
 */
#include "config/app_context.hpp"

#include "program_identity.hpp"

namespace kw::config {

namespace {

// Every plugin command the pages may call, by group; each is granted to the main window only.
constexpr std::string_view kPluginCommands[] = {
    // application information
    "plugin:app|name",
    "plugin:app|version",
    "plugin:app|identifier",
    "plugin:app|bundle_type",
    "plugin:app|shell_version",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    // events
    "plugin:event|emit",
    "plugin:event|emit_to",
    plugin::kEventListen,
    plugin::kEventUnlisten,
    // images
    "plugin:image|new",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|rgba",
    "plugin:image|size",
    // menus
    "plugin:menu|new",
    "plugin:menu|append",
    "plugin:menu|prepend",
    "plugin:menu|insert",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|items",
    "plugin:menu|get",
    "plugin:menu|popup",
    "plugin:menu|create_default",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|text",
    "plugin:menu|set_text",
    "plugin:menu|is_enabled",
    "plugin:menu|set_enabled",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|is_checked",
    "plugin:menu|set_checked",
    "plugin:menu|set_icon",
    // paths
    "plugin:path|resolve_directory",
    "plugin:path|resolve",
    "plugin:path|normalize",
    "plugin:path|join",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|basename",
    "plugin:path|is_absolute",
    // resources
    "plugin:resources|close",
    // tray
    "plugin:tray|new",
    "plugin:tray|get_by_id",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_menu",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_title",
    "plugin:tray|set_visible",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_show_menu_on_left_click",
    // webviews
    "plugin:webview|get_all_webviews",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:webview|toggle_devtools",
    // windows: queries and the maximize toggle only
    "plugin:window|get_all_windows",
    "plugin:window|scale_factor",
    "plugin:window|inner_position",
    "plugin:window|outer_position",
    "plugin:window|inner_size",
    "plugin:window|outer_size",
    "plugin:window|is_fullscreen",
    "plugin:window|is_minimized",
    "plugin:window|is_maximized",
    "plugin:window|is_focused",
    "plugin:window|is_decorated",
    "plugin:window|is_resizable",
    "plugin:window|is_maximizable",
    "plugin:window|is_minimizable",
    "plugin:window|is_closable",
    "plugin:window|is_visible",
    "plugin:window|is_enabled",
    "plugin:window|title",
    "plugin:window|current_monitor",
    "plugin:window|primary_monitor",
    "plugin:window|monitor_from_point",
    "plugin:window|available_monitors",
    "plugin:window|cursor_position",
    "plugin:window|theme",
    "plugin:window|is_always_on_top",
    "plugin:window|toggle_maximize",
    // desktop notifications
    plugin::kNotificationGranted,
    plugin::kNotificationRequest,
    plugin::kNotificationNotify,
    "plugin:notification|register_action_types",
    "plugin:notification|register_listener",
    "plugin:notification|cancel",
    "plugin:notification|get_pending",
    "plugin:notification|remove_active",
    "plugin:notification|get_active",
    "plugin:notification|check_permissions",
    "plugin:notification|show",
    "plugin:notification|batch",
    "plugin:notification|list_channels",
    "plugin:notification|delete_channel",
    "plugin:notification|create_channel",
    "plugin:notification|permission_state",
    // URL opener, shell open
    plugin::kOpenerOpenUrl,
    "plugin:opener|reveal_item_in_dir",
    plugin::kShellOpen,
    // updater, and the restart that follows an install
    plugin::kUpdaterCheck,
    "plugin:updater|download",
    "plugin:updater|install",
    plugin::kUpdaterDownloadAndInstall,
    plugin::kProcessRestart,
};

// Simple glob: "*" matches any run of characters.
bool glob_match(std::string_view pattern, std::string_view text) {
  // p and t walk the pattern and the text; star remembers the last "*" seen, and mark the text
  // position it was matched at, so that a later mismatch can back up and let that star swallow one
  // more character.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // After a mismatch, matching resumes just past the star, with the star now covering one more
      // text character: pattern "a*c" against "abxc" backs up twice, at b and at x, before c
      // matches the final c.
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

// Takes the asset map by value and moves it into the context, so the script digests read at the
// end come from the context's own copy.
ApplicationContext build_app_context(EmbeddedAssetMap assets) {
  ApplicationContext context{
      .config =
          {
              .identity = {.product_name = identity::kProductName,
                           .version = identity::kVersion,
                           .identifier = identity::kAppId,
                           .package_name = identity::kPackageName,
                           .author = "Kestrelway",
                           .description = identity::kSummary},
              .main_window = {.label = "main",
                              .page = "/index.html",
                              .title = identity::kProductName,
                              .width = 900,
                              .height = 700,
                              .min_width = 800,
                              .min_height = 600},
              .development = {.dev_url = "http://localhost:1420/", .frontend_dist = "../dist"},
              .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.png",
                               "icons/icon.icns", "icons/icon.ico"},
              .updater = {.endpoints = {"https://github.com/kestrelway/kestrelway-ai-desktop/releases/latest/download/"
                                        "latest.json"},
                          .pubkey =
                              "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgODhERDhEMDQ4ODkwNDcwNgpSV1FHUjVDSU"
                              "JJM2RpTXlGakU2QW9iMldFY1R4T240ZTl5aTI3aEN1M1doZnk3aVUrb1dscmlWUQo="},
              .security = {},
          },
      .assets = std::move(assets),
      .default_icon_rgba = raw_file("icon-16.rgba"),
      .app_icon_ico = raw_file("icon.ico"),
      .permissions = {},
      .script_hashes = {},
  };
  // Each listed command gets exactly the label main; because emplace keeps an existing entry, a
  // command listed twice keeps its first grant. Commands not in the list have no entry at all,
  // which plugin_command_allowed treats as a refusal.
  for (std::string_view command : kPluginCommands)
    context.permissions.grants.emplace(command, std::vector<std::string>{"main"});
  // Each pattern must match the whole URL, so only these four schemes pass; a file: URL, for
  // example, matches none and is refused.
  context.permissions.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  // Read from context.assets because the parameter has been moved from by this point.
  context.script_hashes = context.assets.script_hashes();
  return context;
}

// Finds the grant by exact command name through the transparent comparator, without building a
// string, then tries each granted label as a glob against the window name; the label main matches
// only a window labelled exactly main.
bool plugin_command_allowed(const WindowPermissionTable& table, std::string_view command, std::string_view window) {
  auto it = table.grants.find(command);
  if (it == table.grants.end()) return false;
  for (const auto& label : it->second)
    if (glob_match(label, window)) return true;
  return false;
}

// Answers true on the first pattern the URL matches; an empty scope refuses every URL.
bool url_in_opener_scope(const WindowPermissionTable& table, std::string_view url) {
  for (const auto& pattern : table.opener_scope)
    if (glob_match(pattern, url)) return true;
  return false;
}

}  // namespace kw::config
