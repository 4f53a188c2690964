// The page commands of the CLI proxies and the provider sign-in.
#pragma once

#include "host/invocation.hpp"

namespace kw::proxies {

commands::CommandResult start_proxy_command(commands::Invocation& in);
commands::CommandResult stop_proxy_command(commands::Invocation& in);
commands::CommandResult proxy_status_command(commands::Invocation& in);
commands::CommandResult cli_auth_status_command(commands::Invocation& in);
commands::CommandResult start_cli_login_command(commands::Invocation& in);

}  // namespace kw::proxies
