// Desktop notifications through libnotify; permission reads "granted" when a
// notification service answers.
#include <libnotify/notify.h>

#include <mutex>

#include "shell/notification_text.hpp"
#include "shell/plugin_args.hpp"
#include "shell/plugins/groups.hpp"

namespace kw::shell {

namespace {

bool notifications_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = notify_init("Kestrelway AI Desktop"); });
  return ready;
}

bool notification_service_answers() {
  if (!notifications_ready()) return false;
  char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
  bool answers = notify_get_server_info(&name, &vendor, &version, &spec);
  g_free(name), g_free(vendor), g_free(version), g_free(spec);
  return answers;
}

std::vector<std::string> notification_capabilities() {
  std::vector<std::string> names;
  GList* caps = notify_get_server_caps();
  for (GList* cap = caps; cap; cap = cap->next) names.emplace_back(static_cast<const char*>(cap->data));
  g_list_free_full(caps, g_free);
  return names;
}

commands::CommandResult notify(PluginCall& call) {
  if (!notification_service_answers()) return fail("notifications are not available");
  std::string title = text_or_empty(call.args(), "title");
  std::string body =
      body_for_service(text_or_empty(call.args(), "body"), reads_body_markup(notification_capabilities()));
  NotifyNotification* note = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
  GError* error = nullptr;
  bool shown = notify_notification_show(note, &error);
  std::string why = error ? error->message : "";
  if (error) g_error_free(error);
  g_object_unref(note);
  if (!shown) return fail(why);
  return json(nullptr);
}

}  // namespace

void register_notification_plugin(PluginRoute& route) {
  namespace p = config::plugin;
  route.add_sync(p::kNotificationGranted, [](PluginCall&) -> commands::CommandResult {
    return json(notification_service_answers());
  });
  route.add_sync(p::kNotificationRequest, [](PluginCall&) -> commands::CommandResult {
    return json(notification_service_answers() ? "granted" : "denied");
  });
  route.add_sync(p::kNotificationNotify, notify);
}

}  // namespace kw::shell
