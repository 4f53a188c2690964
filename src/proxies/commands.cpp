/*
 * Adapts the proxy and sign-in operations to page commands. Each command reads its arguments from
 * the Invocation, calls the operation and turns the outcome into a CommandResult. Operations that
 * only succeed or fail answer JSON null, the others answer their own value, and every failure
 * carries the operation's error text.
 */
#include "proxies/commands.hpp"

#include "proxies/cli_login.hpp"
#include "proxies/provider_cli.hpp"
#include "proxies/proxy_health.hpp"
#include "proxies/proxy_process.hpp"

namespace kw::proxies {

namespace {
// A Status holds no value, so success is reported as JSON null.
commands::CommandResult null_or_error(const Status& status) {
  if (!status) return fail(status.error());
  return json(nullptr);
}
}  // namespace

commands::CommandResult start_proxy_command(commands::Invocation& in) {
  // The program layout is derived from the shell's resource directory anew on each call.
  return null_or_error(start_proxy(in.state<ProxyRegistry>(), in.text("provider"), in.opt_u16("port"),
                                   program_layout(resource_dir_of(*in.shell()))));
}

commands::CommandResult stop_proxy_command(commands::Invocation& in) {
  return null_or_error(stop_proxy(in.state<ProxyRegistry>(), in.text("provider")));
}

commands::CommandResult proxy_status_command(commands::Invocation& in) {
  // The operation's value and error pass through unchanged.
  return proxy_status(in.state<ProxyRegistry>(), in.text("provider"));
}

commands::CommandResult cli_auth_status_command(commands::Invocation& in) {
  return cli_auth_status(in.text("provider"));
}

commands::CommandResult start_cli_login_command(commands::Invocation& in) {
  auto launched = start_cli_login(in.text("provider"));
  if (!launched) return fail(launched.error());
  // The launched message goes back as a JSON string.
  return json(*launched);
}

}  // namespace kw::proxies
