// Restarting the program (after an update, into the installed file): the
// shell is asked to end as for any exit (the exit clean-up runs); once its
// loop has returned, a new process of the program file is prepared, and it
// starts when this one has ended, so the two never hold the same ports.
#pragma once

#include "host/shell.hpp"

namespace kw::updater {

inline constexpr const char* kRelaunchFailedWarning = "Warning: could not restart {}: {}";

// Marks the restart and asks the shell to exit.
void request_restart(Shell& shell);

bool restart_requested();

// Call after the event loop has returned, then end the process. When a
// restart was asked, leaves behind a process that waits for this one to end
// and then executes the program file with the same arguments and environment.
// A start that fails writes a warning line.
void relaunch_if_requested();

}  // namespace kw::updater
