// The browser shell: the whole program with its windows served to a browser
// over loopback HTTP, so that pages and commands can be driven by tests.
#pragma once

#include "shell/shell_app.hpp"

namespace kw::browser {

Result<std::unique_ptr<ShellApp>> build_shell(ShellBuilder builder, config::ApplicationContext context);

}  // namespace kw::browser
