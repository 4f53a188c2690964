// Building and running a shell. Each shell (desktop, browser) provides a
// BuildShell function; start-up hands it what it registered.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "config/app_context.hpp"
#include "host/shell.hpp"

namespace kw {

struct ShellBuilder {
  std::shared_ptr<StateRegistry> states = std::make_shared<StateRegistry>();
  std::function<bool(commands::CommandCall&)> command_handler;
  std::function<void(ShellHandle)> setup;  // runs once on the UI thread when the loop is ready
};

class ShellApp {
 public:
  virtual ~ShellApp() = default;
  virtual ShellHandle handle() = 0;
  // Runs the event loop on the calling (main) thread until the application exits.
  virtual int run(std::function<void(ShellHandle, RunEvent)> on_event) = 0;
};

using BuildShell = std::function<Result<std::unique_ptr<ShellApp>>(ShellBuilder, config::ApplicationContext)>;

}  // namespace kw
