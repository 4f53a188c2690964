// The routing of every page call: the program's commands first, then the
// shell's plugin commands that the calling window may use, each answered by
// the handler its group module registered. A group is one small module
// (src/shell/plugins/<group>.cpp when both shells share it, src/shell/gtk/ or
// src/shell/browser/ when it is one shell's own) with one registration
// function, called from the shell's registration list.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "config/app_context.hpp"
#include "shell/event_hub.hpp"
#include "shell/resources.hpp"

namespace kw::shell {

// One plugin call as a group's handler sees it.
struct PluginCall {
  commands::CommandCall& call;  // name, args, calling window, shell, respond
  const config::ApplicationContext& app;
  ResourceTable& resources;
  EventHub& events;

  const json& args() const { return call.args; }
  // The calling window's label; it also owns the page resources the call makes.
  const std::string& window() const { return call.window; }
  Shell& shell() const { return *call.shell; }
};

// Answers `call.call.respond` exactly once, at once or later from another thread.
using PluginHandler = std::function<void(PluginCall&)>;
// Answers at once with its result.
using SyncPluginHandler = std::function<commands::CommandResult(PluginCall&)>;

// Error texts of the routing.
inline constexpr const char* kNotAllowedOnWindow = "{} not allowed on window \"{}\"";
inline constexpr const char* kCommandNotFound = "command {} not found";
inline constexpr const char* kNotInBrowserShell = "{} is not available in the browser shell";
inline constexpr const char* kBadArguments = "invalid arguments for {}: {}";

class PluginRoute {
 public:
  // `unanswered_plugin` fills in the name of a granted plugin command that no
  // group of this shell answers; `deliver` hands an event to a window's page.
  explicit PluginRoute(const char* unanswered_plugin = kCommandNotFound, EventHub::Deliver deliver = {})
      : unanswered_plugin_(unanswered_plugin), events_(std::move(deliver)) {}

  void add(std::string_view name, PluginHandler handler);
  void add_sync(std::string_view name, SyncPluginHandler handler);
  bool answers(std::string_view name) const { return handlers_.contains(name); }

  ResourceTable& resources() { return resources_; }
  EventHub& events() { return events_; }
  // The window's page is gone (reloaded, or its window closed): its resources and listeners go.
  void drop_page(const std::string& window) {
    resources_.drop_owner(window);
    events_.drop_window(window);
  }

  // Routes one page call; `call.respond` is called exactly once. UI thread.
  void route(commands::CommandCall call, const std::function<bool(commands::CommandCall&)>& dispatcher,
             const config::ApplicationContext& context);

 private:
  const char* unanswered_plugin_;
  std::map<std::string, PluginHandler, std::less<>> handlers_;
  ResourceTable resources_;
  EventHub events_;
};

}  // namespace kw::shell
