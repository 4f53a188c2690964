// The tray group of plugin commands: tray icons (StatusNotifierItems) that a
// page creates, edits and removes; each belongs to its page and goes with it.
#pragma once

#include <memory>

#include "shell/plugin_route.hpp"

namespace kw::gtk {

class DesktopMenus;

// Error texts of the tray group.
inline constexpr const char* kTrayIdTaken = "a tray icon with id \"{}\" already exists";
inline constexpr const char* kNoTrayWithId = "no tray icon with id \"{}\"";
inline constexpr const char* kTrayRemoved = "the tray icon was removed";
inline constexpr const char* kNotADirectory = "not a directory: {}";
inline constexpr const char* kRelativeFolder = "the icon folder must be an absolute path: {}";
inline constexpr const char* kIconNotWritten = "cannot write the tray icon: {}";

void register_tray_plugin(shell::PluginRoute& route, std::shared_ptr<DesktopMenus> menus);

}  // namespace kw::gtk
