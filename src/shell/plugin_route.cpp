/*
 * Keeps a table from command names to handlers. route gives a call first to an optional
 * dispatcher. For "plugin:" names it then checks the window's permissions. Last it runs the
 * registered handler with a PluginCall that bundles the call, the context, the resources and the
 * events. Routing must happen on the UI thread.
 */
#include "shell/plugin_route.hpp"

#include <cstdio>
#include <cstdlib>

#include "host/ui_thread.hpp"
#include "platform/warning.hpp"

namespace kw::shell {

void PluginRoute::add(std::string_view name, PluginHandler handler) {
  // emplace never overwrites, so a second registration of a name is detected here and ends the
  // process.
  if (!handlers_.emplace(std::string(name), std::move(handler)).second) {
    // Two groups claiming one command is a programming error, found at start.
    platform::write_warning("plugin command " + std::string(name) + " registered twice");
    std::abort();
  }
}

void PluginRoute::add_sync(std::string_view name, SyncPluginHandler handler) {
  // The name is copied into the lambda because the string_view may not outlive the registration.
  add(name, [name = std::string(name), handler = std::move(handler)](PluginCall& plugin) {
    commands::CommandResult result;
    try {
      result = handler(plugin);
    } catch (const std::exception& error) {  // e.g. a JSON argument of an unexpected type
      // Any exception the handler throws becomes a kBadArguments error that names the command, so
      // a response is still sent.
      result = fail(fill(kBadArguments, {name, error.what()}));
    }
    plugin.call.respond(std::move(result));
  });
}

void PluginRoute::route(commands::CommandCall call, const std::function<bool(commands::CommandCall&)>& dispatcher,
                        const config::ApplicationContext& context) {
  KW_ON_UI_THREAD();
  // A dispatcher that returns true takes the call, before the permission check and the table
  // lookup.
  if (dispatcher && dispatcher(call)) return;
  bool is_plugin = call.name.starts_with("plugin:");
  if (is_plugin && !config::plugin_command_allowed(context.permissions, call.name, call.window)) {
    call.respond(fail(fill(kNotAllowedOnWindow, {call.name, call.window})));
    return;
  }
  auto it = handlers_.find(call.name);
  if (it == handlers_.end()) {
    // Unknown "plugin:" commands get the unanswered_plugin_ text, and other commands get
    // kCommandNotFound.
    call.respond(fail(fill(is_plugin ? unanswered_plugin_ : kCommandNotFound, call.name)));
    return;
  }
  PluginCall plugin{call, context, resources_, events_};
  it->second(plugin);
}

}  // namespace kw::shell
