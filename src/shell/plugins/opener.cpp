// The URL opener: "plugin:opener|open_url" {url} opens a URL of its scope with the default handler.
#include "shell/plugins/default_handler.hpp"
#include "shell/plugin_args.hpp"
#include "shell/plugins/groups.hpp"

namespace kw::shell {

void register_opener_plugin(PluginRoute& route) {
  route.add_sync(config::plugin::kOpenerOpenUrl, [](PluginCall& call) -> commands::CommandResult {
    KW_TRY(open_in_scope(call.app, text_or_empty(call.args(), "url")));
    return json(nullptr);
  });
}

}  // namespace kw::shell
