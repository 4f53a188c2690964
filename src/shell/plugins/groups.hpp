// The registration function of each plugin group that both shells answer;
// each lives in src/shell/plugins/<group>.cpp and adds its commands to the route.
#pragma once

#include "shell/plugin_route.hpp"

namespace kw::shell {

// Every shared group, in the order of registrations.cpp.
void register_shared_plugins(PluginRoute& route);

void register_app_plugin(PluginRoute& route);
void register_event_plugin(PluginRoute& route);
void register_path_plugin(PluginRoute& route);
void register_resources_plugin(PluginRoute& route);
void register_image_plugin(PluginRoute& route);

void register_notification_plugin(PluginRoute& route);
void register_opener_plugin(PluginRoute& route);
void register_shell_plugin(PluginRoute& route);
void register_updater_plugin(PluginRoute& route);

}  // namespace kw::shell
