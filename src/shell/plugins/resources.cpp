// "plugin:resources|close" {rid}: frees a resource the shell holds for the calling page.
#include "shell/plugin_args.hpp"
#include "shell/plugins/groups.hpp"

namespace kw::shell {

void register_resources_plugin(PluginRoute& route) {
  route.add_sync("plugin:resources|close", [](PluginCall& call) -> commands::CommandResult {
    auto rid = KW_TRY(rid_arg(call.args()));
    KW_TRY(call.resources.close(call.window(), rid));
    return json(nullptr);
  });
}

}  // namespace kw::shell
