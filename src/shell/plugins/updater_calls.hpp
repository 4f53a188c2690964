// The page's updater calls through the global script API:
//   "plugin:updater|check"                 null, or {version, currentVersion, date, body}
//   "plugin:updater|download_and_install"  checks again, then downloads, verifies and installs
//                                          the offered package over the running program; null
//   "plugin:process|restart"               ends the program and starts the installed one anew
#pragma once

#include "commands/dispatcher.hpp"
#include "config/app_context.hpp"

namespace kw::shell {

// Answers the call when it is one of the three; false otherwise. Network and
// file work runs on the async runtime, and the call is answered from there.
bool handle_updater_plugin(commands::CommandCall& call, const config::ApplicationContext& context);

}  // namespace kw::shell
