// The URL opener:
//   "plugin:opener|open_url" {url}             opens a URL of its scope with the default handler
//   "plugin:opener|reveal_item_in_dir" {path}  shows an absolute path's folder with the item selected
#include "shell/plugin_args.hpp"
#include "shell/plugins/blocking_answer.hpp"
#include "shell/plugins/default_handler.hpp"
#include "shell/plugins/groups.hpp"
#include "shell/plugins/reveal.hpp"

namespace kw::shell {

void register_opener_plugin(PluginRoute& route) {
  route.add_sync(config::plugin::kOpenerOpenUrl, [](PluginCall& call) -> commands::CommandResult {
    KW_TRY(open_in_scope(call.app, KW_TRY(text_arg(call.args(), "url"))));
    return json(nullptr);
  });
  route.add("plugin:opener|reveal_item_in_dir", [](PluginCall& call) {
    auto path = text_arg(call.args(), "path");
    if (!path) return call.call.respond(fail(path.error()));
    answer_from_blocking_pool(call, [path = *path](ResourceTable&) -> commands::CommandResult {
      KW_TRY(reveal_item_in_dir(path));
      return json(nullptr);
    });
  });
}

}  // namespace kw::shell
