// The shell's plugin commands shared by both shells (notifications, URL
// opener, shell open, updater) and the routing of every page call: the
// program's commands first, then the plugin commands that the calling window may use.
#pragma once

#include <functional>
#include <string>

#include "commands/dispatcher.hpp"
#include "config/app_context.hpp"

namespace kw::shell {

// Plugin commands only a particular shell can answer (events, restart).
using ShellPluginHandler = std::function<bool(commands::CommandCall&)>;

// Routes one page call. `call.respond` is called exactly once.
void route_call(commands::CommandCall call, const std::function<bool(commands::CommandCall&)>& dispatcher,
                const config::ApplicationContext& context, const ShellPluginHandler& shell_plugins);

// The global script API for a window, with the shell's transport prelude in front.
std::string global_api_script(const std::string& transport_prelude);

// Puts `script` into an HTML page so that it runs before the page's own scripts.
std::string inject_into_html(const std::string& html, const std::string& script);

}  // namespace kw::shell
