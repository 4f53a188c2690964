// Restarting into the installed program after an update: the shell is asked
// to end as for any exit (the exit clean-up runs), and once its loop has
// returned the process replaces itself with a fresh start of the program file.
#pragma once

#include "shell/shell.hpp"

namespace kw::updater {

inline constexpr const char* kRelaunchFailedWarning = "Warning: could not restart {}: {}";

// Marks the restart and asks the shell to exit.
void request_restart(Shell& shell);

bool restart_requested();

// Call after the event loop has returned. When a restart was asked, executes
// the program file anew with the same arguments and environment; returns only
// when none was asked or the start failed (a warning line then).
void relaunch_if_requested();

}  // namespace kw::updater
