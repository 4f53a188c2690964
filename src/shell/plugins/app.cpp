// Application information:
//   "plugin:app|name", "version", "identifier": the program's identity
//   "plugin:app|bundle_type": "deb" when run from the installed Debian package, else null
//   "plugin:app|shell_version": the version of the shell, built with the program: its version
//   "plugin:app|register_listener" {event} / "remove_listener" {event}: the calling page
//     listens to the application event "app:<event>" (none is raised on this desktop)
#include "platform/paths.hpp"
#include "shell/bundle_type.hpp"
#include "shell/plugin_args.hpp"
#include "shell/plugins/groups.hpp"

namespace kw::shell {

namespace {

using commands::CommandResult;

Result<std::string> app_event(const json& args) {
  auto event = "app:" + KW_TRY(text_arg(args, "event"));
  KW_TRY(check_event_name(event));
  return event;
}

}  // namespace

void register_app_plugin(PluginRoute& route) {
  route.add_sync("plugin:app|name",
                 [](PluginCall& call) -> CommandResult { return json(call.app.config.identity.product_name); });
  route.add_sync("plugin:app|version",
                 [](PluginCall& call) -> CommandResult { return json(call.app.config.identity.version); });
  route.add_sync("plugin:app|shell_version",
                 [](PluginCall& call) -> CommandResult { return json(call.app.config.identity.version); });
  route.add_sync("plugin:app|identifier",
                 [](PluginCall& call) -> CommandResult { return json(call.app.config.identity.identifier); });
  route.add_sync("plugin:app|bundle_type", [](PluginCall& call) -> CommandResult {
    auto type =
        bundle_type(platform::running_program().value_or("/proc/self/exe"), call.app.config.identity.package_name);
    return type ? json(*type) : json(nullptr);
  });
  route.add_sync("plugin:app|register_listener", [](PluginCall& call) -> CommandResult {
    call.events.listen(call.window(), KW_TRY(app_event(call.args())));
    return json(nullptr);
  });
  route.add_sync("plugin:app|remove_listener", [](PluginCall& call) -> CommandResult {
    call.events.unlisten(call.window(), KW_TRY(app_event(call.args())));
    return json(nullptr);
  });
}

}  // namespace kw::shell
