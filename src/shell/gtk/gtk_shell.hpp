// The desktop shell: GTK 3 windows hosting WebKitGTK views, with the pages
// served from the embedded assets under the app's own origin.
#pragma once

#include "shell/shell_app.hpp"

namespace kw::gtk {

// The program's identity, set before GTK starts: program name and window class.
void apply_identity();

// Makes SIGINT and SIGTERM exit requests of the running shell.
void route_exit_signals();

Result<std::unique_ptr<ShellApp>> build_shell(ShellBuilder builder, config::ApplicationContext context);

}  // namespace kw::gtk
