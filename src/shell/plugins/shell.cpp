// Shell open: "plugin:shell|open" {path} opens a path or URL of the opener's scope with the default handler.
#include "shell/plugin_args.hpp"
#include "shell/plugins/default_handler.hpp"
#include "shell/plugins/groups.hpp"

namespace kw::shell {

void register_shell_plugin(PluginRoute& route) {
  route.add_sync(config::plugin::kShellOpen, [](PluginCall& call) -> commands::CommandResult {
    KW_TRY(open_in_scope(call.app, KW_TRY(text_arg(call.args(), "path"))));
    return json(nullptr);
  });
}

}  // namespace kw::shell
