/*
 * Routes each page call through a fixed chain and builds the script every page gets. `route_call`
 * tries the program's dispatcher first, then refuses a `plugin:` command the calling window may
 * not use, then tries the shared plugin commands (notifications, URL and shell opening, then the
 * updater), then the shell's own handler, and otherwise answers "not found". `global_api_script`
 * joins the transport prelude with the embedded API scripts, and `inject_into_html` puts the
 * result into a page. Notification calls share one libnotify initialisation per process.
 */
#include "shell/plugins.hpp"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <mutex>

#include "config/embedded_assets.hpp"
#include "updater/plugin.hpp"

namespace kw::shell {

using commands::CommandResult;

namespace {

// Appended in this order after the prelude, each on a new line.
constexpr const char* kApiScripts[] = {"core.js", "notification.js", "opener.js", "shell.js", "updater.js"};

// Gives "" when `args` is not an object, the key is missing or its value is not a string; e.g.
// {"url": 5} gives "".
std::string arg_text(const json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// notify_init runs only on the first call, even across threads; a failure is remembered and never
// retried.
bool notifications_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = notify_init("Kestrelway AI Desktop"); });
  return ready;
}

// Whether the notification service answers a server-info request; the four returned strings are
// freed whether or not it does.
bool notification_service_answers() {
  if (!notifications_ready()) return false;
  char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
  bool answers = notify_get_server_info(&name, &vendor, &version, &spec);
  g_free(name), g_free(vendor), g_free(version), g_free(spec);
  return answers;
}

// Launches with no launch context; a failure carries the GError message, or "cannot open" when
// none was set.
Status open_with_default_handler(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string text = error ? error->message : "cannot open";
  if (error) g_error_free(error);
  return fail(text);
}

// Success is answered as JSON null.
CommandResult to_result(const Status& status) {
  if (!status) return fail(status.error());
  return json(nullptr);
}

// Answers a shared plugin command; false when the name is not one of them.
bool handle_common_plugin(commands::CommandCall& call, const config::ApplicationContext& context) {
  namespace p = config::plugin;
  const std::string& name = call.name;
  if (name == p::kNotificationGranted) {
    call.respond(json(notification_service_answers()));
  } else if (name == p::kNotificationRequest) {
    // The answer depends only on whether the service answers; no prompt is shown.
    call.respond(json(notification_service_answers() ? "granted" : "denied"));
  } else if (name == p::kNotificationNotify) {
    if (!notification_service_answers()) {
      call.respond(fail("notifications are not available"));
      return true;
    }
    std::string title = arg_text(call.args, "title"), body = arg_text(call.args, "body");
    // An empty body is passed as null, so the notification shows no body.
    NotifyNotification* note = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
    GError* error = nullptr;
    bool shown = notify_notification_show(note, &error);
    // The message is copied before the error is freed, and the notification object is released
    // whether or not it was shown.
    std::string why = error ? error->message : "";
    if (error) g_error_free(error);
    g_object_unref(note);
    call.respond(shown ? CommandResult(json(nullptr)) : fail(why));
  } else if (name == p::kOpenerOpenUrl || name == p::kShellOpen) {
    // The opener reads `url`, shell open reads `path`; a missing one gives "", which still goes
    // through the scope check.
    std::string target = arg_text(call.args, name == p::kOpenerOpenUrl ? "url" : "path");
    if (!config::url_in_opener_scope(context.permissions, target)) {
      call.respond(fail("Not allowed to open \"" + target + "\""));
    } else {
      call.respond(to_result(open_with_default_handler(target)));
    }
  } else if (!updater::handle_updater_plugin(call, context)) {
    return false;
  }
  return true;
}

}  // namespace

void route_call(commands::CommandCall call, const std::function<bool(commands::CommandCall&)>& dispatcher,
                const config::ApplicationContext& context, const ShellPluginHandler& shell_plugins) {
  // True means the program's dispatcher took the call and answers it, so its commands bypass the
  // plugin permission check.
  if (dispatcher(call)) return;
  // Only `plugin:` names are checked here; other unknown names fall through to the handlers below
  // and end at "not found".
  if (call.name.starts_with("plugin:") &&
      !config::plugin_command_allowed(context.permissions, call.name, call.window)) {
    call.respond(fail(call.name + " not allowed on window \"" + call.window + "\""));
    return;
  }
  if (handle_common_plugin(call, context)) return;
  // The shell's handler may be empty.
  if (shell_plugins && shell_plugins(call)) return;
  call.respond(fail("command " + call.name + " not found"));
}

std::string global_api_script(const std::string& transport_prelude) {
  std::string script = transport_prelude;
  for (const char* name : kApiScripts) {
    // Each embedded script goes after a newline so its last line cannot run into the next script.
    auto bytes = config::raw_file(name);
    script += "\n";
    script.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return script;
}

// The tag goes right after the first `>` following `<head`, e.g. "<html><head lang=x><title>"
// becomes "<html><head lang=x><script>…</script><title>"; only a lower-case `<head` is found, and
// without one the tag is put in front of the whole page.
std::string inject_into_html(const std::string& html, const std::string& script) {
  std::string tag = "<script>" + script + "</script>";
  auto head = html.find("<head");
  if (head != std::string::npos) {
    auto close = html.find('>', head);
    if (close != std::string::npos) return html.substr(0, close + 1) + tag + html.substr(close + 1);
  }
  return tag + html;
}

}  // namespace kw::shell
