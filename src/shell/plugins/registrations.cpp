// The plugin groups both shells answer. A new group: one module in this
// folder, its declaration in groups.hpp and one line here.
#include "shell/plugins/groups.hpp"

namespace kw::shell {

void register_shared_plugins(PluginRoute& route) {
  // application information, events, paths, resources, images
  register_app_plugin(route);
  register_event_plugin(route);
  register_path_plugin(route);
  register_resources_plugin(route);
  register_image_plugin(route);

  // desktop notifications
  register_notification_plugin(route);

  // URL opener, shell open, updater
  register_opener_plugin(route);
  register_shell_plugin(route);
  register_updater_plugin(route);
}

}  // namespace kw::shell
