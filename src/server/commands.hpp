// The page commands of the local AI server: thin adapters between the
// dispatcher's invocations and the server module.
#pragma once

#include "host/invocation.hpp"

namespace kw::server::commands {

using kw::commands::CommandResult;
using kw::commands::Invocation;
using kw::runtime::Task;

// Run on the UI thread.
CommandResult start_server(Invocation& in);
CommandResult stop_server(Invocation& in);
CommandResult kill_port_process(Invocation& in);

// Run as tasks.
Task<CommandResult> check_server_health(Invocation in);
Task<CommandResult> run_first_launch_setup(Invocation in);
Task<CommandResult> ensure_dependencies_installed(Invocation in);
Task<CommandResult> fetch_qr_code(Invocation in);
Task<CommandResult> start_tunnel(Invocation in);
Task<CommandResult> forget_connection(Invocation in);
Task<CommandResult> fetch_pairing_status(Invocation in);
Task<CommandResult> fetch_connection_info(Invocation in);
Task<CommandResult> fetch_default_prompts(Invocation in);
Task<CommandResult> proxy_get(Invocation in);
Task<CommandResult> proxy_post(Invocation in);
Task<CommandResult> proxy_put(Invocation in);
Task<CommandResult> proxy_delete(Invocation in);

}  // namespace kw::server::commands
