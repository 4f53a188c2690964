/*
 * Opens a provider CLI's sign-in in a separate terminal window. It looks up the provider's CLI
 * record, confirms the CLI is found on the extended PATH, then spawns the terminal program with
 * the login command split into words, and returns as soon as the spawn succeeds. The ChildProcess
 * from spawn is dropped on return; its destructor leaves the terminal running.
 */
#include "proxies/cli_login.hpp"

#include <ranges>

#include "common/fill.hpp"
#include "platform/process.hpp"
#include "proxies/cli_path.hpp"
#include "proxies/provider_cli.hpp"

namespace kw::proxies {

Result<std::string> start_cli_login(const std::string& provider) {
  auto info = provider_cli_info(provider);
  if (!info) return fail(fill(kUnknownProviderText, {provider}));
  const std::string path = extended_cli_path();
  // The same extended PATH is used for this check and given to the terminal, so both find the same
  // CLI.
  if (!find_cli_on_path(std::string(info->cli_name), path))
    return fail(fill(kCliNotInstalledText, {info->npm_package}));

  // The login command goes to the terminal as separate words, never through a shell.
  platform::SpawnOptions options;
  options.program = kTerminalProgram;
  options.args = {"-T", kTerminalTitle, "-e"};
  // Splits on single spaces: a command "a b c" becomes three arguments after "-e".
  for (auto word : info->login_command | std::views::split(' ')) options.args.emplace_back(word.begin(), word.end());
  // Replaces PATH in the environment the terminal inherits.
  options.env = {{"PATH", path}};
  options.in = platform::StreamSpec::inherit();
  options.out = platform::StreamSpec::null();
  options.err = platform::StreamSpec::null();
  auto terminal = platform::spawn(options);
  if (!terminal) return fail(fill(kLaunchFailedText, {terminal.error()}));
  return fill(kLaunchedText, {provider});
}

}  // namespace kw::proxies
