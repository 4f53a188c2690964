/*
 * Adapts the away-mode commands to the functions in config, engage and pin_commands. Each command
 * takes its named arguments from the Invocation, calls the matching function and returns either
 * its failure text or a JSON answer. Commands that finish at once take the invocation by
 * reference. Commands that return runtime::Task take it by value and hand back the task of the
 * function they call.
 */
#include "away/commands.hpp"

#include "away/config.hpp"
#include "away/engage.hpp"
#include "away/pin_commands.hpp"

namespace kw::away {

CommandResult get_away_mode_config_command(Invocation&) { return get_away_mode_config(); }

// The stored record only reports whether a PIN is set. A settings read or parse failure becomes
// the command's error, never a false.
CommandResult has_away_pin_command(Invocation&) {
  auto has = has_away_pin();
  if (!has) return fail(has.error());
  return json(*has);
}

CommandResult update_away_mode_settings_command(Invocation& in) {
  // The page's camelCase keys map onto the record's fields. A key the caller leaves out stays
  // nullopt, so its stored value is kept.
  auto updated = update_away_mode_settings({.enabled = in.opt_bool("enabled"),
                                            .auto_engage_minutes = in.opt_u32("autoEngageMinutes"),
                                            .idle_timeout_enabled = in.opt_bool("idleTimeoutEnabled")});
  if (!updated) return fail(updated.error());
  return json(nullptr);
}

runtime::Task<CommandResult> set_away_pin_command(Invocation in) { return set_away_pin(in.text("pin")); }

runtime::Task<CommandResult> set_emergency_pin_command(Invocation in) { return set_emergency_pin(in.text("pin")); }

runtime::Task<CommandResult> verify_away_pin_command(Invocation in) { return verify_away_pin(in.text("pin")); }

runtime::Task<CommandResult> engage_away_mode_command(Invocation in) { return engage_away_mode(in.shell()); }

runtime::Task<CommandResult> disengage_away_mode_command(Invocation in) {
  return disengage_away_mode(in.shell(), in.text("pin"));
}

CommandResult get_away_mode_status_command(Invocation&) { return get_away_mode_status(); }

}  // namespace kw::away
