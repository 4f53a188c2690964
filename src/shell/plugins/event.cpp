// Events between the pages and the core:
//   "plugin:event|listen"   {event}                   the calling page gets the event from now on
//   "plugin:event|unlisten" {event}                   and no longer
//   "plugin:event|emit"     {event, payload?}         to every listening page and the core's listeners
//   "plugin:event|emit_to"  {target, event, payload?} to the page of one window (`target`: its label, or {label})
#include "shell/plugin_args.hpp"
#include "shell/plugins/groups.hpp"

namespace kw::shell {

namespace {

using commands::CommandResult;

constexpr const char* kBadTarget = "argument `target` must be a window label or {\"label\": <label>}";

Result<std::string> event_arg(const json& args) {
  auto event = KW_TRY(text_arg(args, "event"));
  KW_TRY(check_event_name(event));
  return event;
}

json payload_arg(const json& args) {
  auto it = args.find("payload");
  return it == args.end() ? json(nullptr) : *it;
}

Result<std::string> target_arg(const json& args) {
  auto it = args.find("target");
  if (it == args.end() || it->is_null()) return fail(fill(kMissingArgument, "target"));
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) return text_arg(*it, "label");
  return fail(kBadTarget);
}

}  // namespace

void register_event_plugin(PluginRoute& route) {
  route.add_sync("plugin:event|listen", [](PluginCall& call) -> CommandResult {
    auto event = KW_TRY(event_arg(call.args()));
    call.events.listen(call.window(), event);
    return json(nullptr);
  });
  route.add_sync("plugin:event|unlisten", [](PluginCall& call) -> CommandResult {
    auto event = KW_TRY(event_arg(call.args()));
    call.events.unlisten(call.window(), event);  // a page may unlisten what it no longer listens to
    return json(nullptr);
  });
  route.add_sync("plugin:event|emit", [](PluginCall& call) -> CommandResult {
    auto event = KW_TRY(event_arg(call.args()));
    call.events.emit(event, payload_arg(call.args()));
    return json(nullptr);
  });
  route.add_sync("plugin:event|emit_to", [](PluginCall& call) -> CommandResult {
    auto target = KW_TRY(target_arg(call.args()));
    auto event = KW_TRY(event_arg(call.args()));
    if (!call.shell().has_window(target)) return fail(fill(kWindowNotFound, target));
    call.events.emit_to(target, event, payload_arg(call.args()));
    return json(nullptr);
  });
}

}  // namespace kw::shell
