// The window permission table: each of the shell's plugin commands is granted
// to the window `main` alone; every other window, the away overlay included,
// is refused, and names outside the table are refused everywhere.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/app_context.hpp"

namespace kw::config {
namespace {

// The granted commands by group, written out independently of the table.
const std::map<std::string, std::vector<std::string>> kGroups = {
    {"app", {"name", "version", "identifier", "bundle_type", "shell_version", "register_listener", "remove_listener"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"menu",
     {"new",
      "append",
      "prepend",
      "insert",
      "remove",
      "remove_at",
      "items",
      "get",
      "popup",
      "create_default",
      "set_as_app_menu",
      "set_as_window_menu",
      "text",
      "set_text",
      "is_enabled",
      "set_enabled",
      "set_accelerator",
      "set_as_windows_menu_for_nsapp",
      "set_as_help_menu_for_nsapp",
      "is_checked",
      "set_checked",
      "set_icon"}},
    {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
    {"resources", {"close"}},
    {"tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
      "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"}},
    {"webview", {"get_all_webviews", "webview_position", "webview_size", "toggle_devtools"}},
    {"window", {"get_all_windows",    "scale_factor",       "inner_position",  "outer_position",  "inner_size",
                "outer_size",         "is_fullscreen",      "is_minimized",    "is_maximized",    "is_focused",
                "is_decorated",       "is_resizable",       "is_maximizable",  "is_minimizable",  "is_closable",
                "is_visible",         "is_enabled",         "title",           "current_monitor", "primary_monitor",
                "monitor_from_point", "available_monitors", "cursor_position", "theme",           "is_always_on_top",
                "toggle_maximize"}},
    {"notification",
     {"is_permission_granted", "request_permission", "notify", "register_action_types", "register_listener", "cancel",
      "get_pending", "remove_active", "get_active", "check_permissions", "show", "batch", "list_channels",
      "delete_channel", "create_channel", "permission_state"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"shell", {"open"}},
    {"updater", {"check", "download", "install", "download_and_install"}},
};

// Builds each "plugin:<group>|<command>" name, for example "plugin:window|title".
std::vector<std::string> granted_names() {
  std::vector<std::string> names;
  for (const auto& [group, commands] : kGroups)
    for (const auto& command : commands) names.push_back("plugin:" + group + "|" + command);
  return names;
}

// Built once as a function-local static and shared by every test below.
const ApplicationContext& context() {
  static const ApplicationContext built = build_app_context(EmbeddedAssetMap());
  return built;
}

// 111 is the sum of the group sizes: 7+4+5+22+8+1+11+4+26+16+2+1+4.
TEST(PermissionTable, HoldsTheHundredAndElevenGroupedCommandsAndTheRestartOnly) {
  auto names = granted_names();
  ASSERT_EQ(names.size(), 111u);
  std::set<std::string> expected(names.begin(), names.end());
  // Together with the restart command, the table must hold exactly these 112 names, each granted
  // to the list {"main"} and nothing more.
  expected.insert(std::string(plugin::kProcessRestart));
  std::set<std::string> actual;
  // Comparing sets catches both missing and extra commands.
  for (const auto& [command, windows] : context().permissions.grants) {
    actual.insert(command);
    EXPECT_EQ(windows, std::vector<std::string>{"main"}) << command;
  }
  EXPECT_EQ(actual, expected);
}

TEST(PermissionTable, EveryGrantedCommandPassesFromMainAndNowhereElse) {
  const auto& table = context().permissions;
  for (const auto& name : granted_names()) {
    EXPECT_TRUE(plugin_command_allowed(table, name, "main")) << name;
    // Near-misses of "main" in case, trailing space, prefix, suffix and wildcard, plus the empty
    // name and the overlay, must all fail, so the window match is exact.
    for (const char* window : {"away-overlay", "", "Main", "main ", "mainx", "xmain", "*", "other"})
      EXPECT_FALSE(plugin_command_allowed(table, name, window)) << name << " from \"" << window << "\"";
  }
}

TEST(PermissionTable, NamesOutsideTheTableAreRefusedEvenFromMain) {
  const auto& table = context().permissions;
  // Names not in the table: ungranted commands of granted groups, a case change, a trailing space,
  // an empty command and an ungranted group. None passes, even from "main".
  for (const char* name : {"plugin:window|close", "plugin:window|set_size", "plugin:window|hide", "plugin:app|Name",
                           "plugin:path|join ", "plugin:fs|read_file", "plugin:event|", "plugin:"})
    EXPECT_FALSE(plugin_command_allowed(table, name, "main")) << name;
}

}  // namespace
}  // namespace kw::config
