// The plugin groups both shells answer. A new group: one module in this
// folder, its declaration in groups.hpp and one line here.
#include "shell/plugins/groups.hpp"

namespace kw::shell {

void register_shared_plugins(PluginRoute& route) {
  // application information, events, paths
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
