// The away-mode commands as the dispatcher calls them.
#pragma once

#include "host/invocation.hpp"

namespace kw::away {

using commands::CommandResult;
using commands::Invocation;

// These three return their answer at once and borrow the invocation.
CommandResult get_away_mode_config_command(Invocation& in);
CommandResult has_away_pin_command(Invocation& in);
CommandResult update_away_mode_settings_command(Invocation& in);
// These return a task that completes later, so each takes its own copy of the invocation.
runtime::Task<CommandResult> set_away_pin_command(Invocation in);
runtime::Task<CommandResult> set_emergency_pin_command(Invocation in);
runtime::Task<CommandResult> verify_away_pin_command(Invocation in);

// These only post the change to the UI thread, so their answer can predate it.
runtime::Task<CommandResult> engage_away_mode_command(Invocation in);
runtime::Task<CommandResult> disengage_away_mode_command(Invocation in);
CommandResult get_away_mode_status_command(Invocation& in);

}  // namespace kw::away
