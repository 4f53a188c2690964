// Desktop notifications: libnotify shows them on the freedesktop notification
// service; the service's NotificationClosed and ActionInvoked signals are
// watched on a thread of their own (the browser shell runs no GLib loop).
// The freedesktop service has no channels, action types or scheduling of its
// own: channels and action types are kept here for the life of the process
// (a channel's importance becomes the urgency hint, an action type the
// actions shown), nothing is ever pending, and what the service itself
// cannot do (actions without its "actions" capability) answers an error.
#include <gio/gio.h>
#include <libnotify/notify.h>

#include <algorithm>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "program_identity.hpp"
#include "shell/notification_text.hpp"
#include "shell/plugin_args.hpp"
#include "shell/plugins/groups.hpp"

namespace kw::shell {

namespace {

using commands::CommandResult;

// The application name given to notify_init.
constexpr const char* kAppName = identity::kProductName;
// The service's bus name, also used as its D-Bus interface name in the signal subscriptions and
// CloseNotification calls.
constexpr const char* kServiceName = "org.freedesktop.Notifications";
constexpr const char* kServicePath = "/org/freedesktop/Notifications";
constexpr const char* kActionsCapability = "actions";
// How long each CloseNotification call may wait for the service.
constexpr int kCloseTimeoutMs = 5000;

// The page event that carries an invoked action.
constexpr const char* kActionEvent = "notification-action-performed";
// The only event name `register_listener` accepts.
constexpr std::string_view kActionListenerEvent = "actionPerformed";

constexpr std::size_t kMaxChannels = 64;
constexpr std::size_t kMaxActionTypes = 64;
constexpr std::size_t kMaxActionsPerType = 8;
// Checked on the list's length before any item is read.
constexpr std::size_t kMaxBatch = 64;
// Forgotten means only dropped from `active`: the notification stays on screen and its actions are
// no longer forwarded.
constexpr std::size_t kMaxActive = 256;  // beyond it the oldest is forgotten (not closed)

// Error texts of the notifications.
constexpr const char* kNotAvailable = "notifications are not available";
constexpr const char* kNoActionsOnService = "the notification service cannot show actions";
constexpr const char* kNoScheduling = "the notification service cannot schedule notifications";
constexpr const char* kUnknownChannel = "unknown notification channel `{}`";
constexpr const char* kUnknownActionType = "unknown notification action type `{}`";
// Filled with the kind, e.g. "too many notification channels".
constexpr const char* kTooMany = "too many notification {}";
constexpr const char* kBadImportance = "argument `importance` must be \"low\", \"default\" or \"high\"";
constexpr const char* kBadIds = "argument `notifications` must be an array of notification ids";
constexpr const char* kBadNotifications = "argument `notifications` must be an array of notifications";
constexpr const char* kBadTypes = "argument `types` must be an array of action types {id, actions: [{id, title}]}";
constexpr const char* kUnknownEvent = "unknown notification event `{}`; listeners take \"actionPerformed\"";
constexpr const char* kEmptyId = "argument `id` must not be empty";

// A registered channel; `importance` is only ever "low", "default" or "high", as `create_channel`
// checks, and sets the urgency of notifications shown on it.
struct Channel {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string importance = "default";
};

struct Action {
  std::string id;
  std::string title;
};

// One notification as the page asked for it; an empty body means no body is shown.
struct Request {
  std::string title;
  std::string body;
  std::optional<std::string> channel_id;
  std::optional<std::string> action_type_id;
};

// A notification the service showed: the id the service assigned, paired with the request that
// answers `get_active` and fills action payloads.
struct Shown {
  std::uint32_t id = 0;
  Request request;
};

// The notification state of the process. Never destroyed: the watcher thread may outlive main().
struct Center {
  // Guards every field below; held only for short copies, never across a D-Bus call.
  std::mutex mutex;
  std::vector<Channel> channels;  // in creation order
  std::map<std::string, std::vector<Action>, std::less<>> action_types;
  std::deque<Shown> active;  // oldest first
  // The number of live `NotificationListener` resources; invoked actions are forwarded only while
  // it is above zero.
  int listeners = 0;
  // The shell of the latest `register_listener` call; weak, so the center never keeps a shell
  // alive.
  std::weak_ptr<Shell> shell;
};

// Allocated once and never deleted, so exit-time destructors cannot tear it down under the watcher
// thread.
Center& center() {
  static Center* state = new Center;
  return *state;
}

// --- The service ------------------------------------------------------------------------

bool notifications_ready() {
  static std::once_flag once;
  static bool ready = false;
  // Initialises libnotify once per process; a failure is remembered and never retried.
  std::call_once(once, [] { ready = notify_init(kAppName); });
  return ready;
}

// Asks for the service's server info as a liveness check; the returned strings are freed either
// way.
bool notification_service_answers() {
  if (!notifications_ready()) return false;
  char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
  bool answers = notify_get_server_info(&name, &vendor, &version, &spec);
  g_free(name), g_free(vendor), g_free(version), g_free(spec);
  return answers;
}

// Copies each capability name before the list and its strings are freed.
std::vector<std::string> notification_capabilities() {
  std::vector<std::string> names;
  GList* caps = notify_get_server_caps();
  for (GList* cap = caps; cap; cap = cap->next) names.emplace_back(static_cast<const char*>(cap->data));
  g_list_free_full(caps, g_free);
  return names;
}

// No prompt exists: a service that answers counts as "granted".
std::string permission_state() { return notification_service_answers() ? "granted" : "denied"; }

// The page's view of a shown notification; `channelId` and `actionTypeId` appear only when the
// request named them.
json shown_json(const Shown& shown) {
  json out{{"id", shown.id}, {"title", shown.request.title}, {"body", shown.request.body}};
  if (shown.request.channel_id) out["channelId"] = *shown.request.channel_id;
  if (shown.request.action_type_id) out["actionTypeId"] = *shown.request.action_type_id;
  return out;
}

// Drops the entry with `id`; an unknown id changes nothing.
void forget(std::uint32_t id) {
  auto& c = center();
  std::lock_guard lock(c.mutex);
  std::erase_if(c.active, [id](const Shown& shown) { return shown.id == id; });
}

// Runs on the watcher thread; each signal's parameter type is checked before it is read, so a
// malformed signal is ignored.
void on_service_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                       GVariant* params, gpointer) {
  std::string_view name = signal;
  if (name == "NotificationClosed" && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    // A notification closed for any reason is forgotten.
    g_variant_get(params, "(uu)", &id, &reason);
    forget(id);
  } else if (name == "ActionInvoked" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const gchar* key = nullptr;
    // The "&s" form borrows the key from the variant; it is copied into the payload while the
    // signal is still being handled.
    g_variant_get(params, "(u&s)", &id, &key);
    auto& c = center();
    json payload;
    std::shared_ptr<Shell> shell;
    {
      std::lock_guard lock(c.mutex);
      auto it = std::find_if(c.active.begin(), c.active.end(), [id](const Shown& s) { return s.id == id; });
      // Ids not in `active`, such as other programs' notifications or ones trimmed past the cap,
      // are ignored.
      if (it == c.active.end() || c.listeners == 0) return;  // not ours, or nobody listens
      payload = shown_json(*it);
      payload["actionId"] = key;
      // The shell is locked under the mutex, but the event is emitted after the mutex is released.
      shell = c.shell.lock();
    }
    if (shell) (void)shell->emit_to_ui(kActionEvent, payload);
  }
}

// Starts, once, the thread that watches the service's signals; returns once it is subscribed.
void watch_service_signals() {
  // Runs once per process, even when `show_on_service` and `register_listener` race to start it.
  static std::once_flag once;
  std::call_once(once, [] {
    std::promise<void> subscribed;
    auto done = subscribed.get_future();
    // Capturing `subscribed` by reference holds because `done.wait()` keeps this frame alive until
    // `set_value`, and the thread touches it no more after that.
    std::thread([&subscribed] {
      // A context of the thread's own, made thread-default before subscribing, so the signal
      // callbacks are dispatched by the loop below and not by a main loop the browser shell does
      // not run.
      GMainContext* context = g_main_context_new();
      g_main_context_push_thread_default(context);
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (bus) {
        for (const char* signal : {"NotificationClosed", "ActionInvoked"})
          g_dbus_connection_signal_subscribe(bus, kServiceName, kServiceName, signal, kServicePath, nullptr,
                                             G_DBUS_SIGNAL_FLAGS_NONE, on_service_signal, nullptr, nullptr);
      }
      // Released after the subscriptions exist, so a notification shown right after this returns
      // cannot close or be acted on unseen.
      subscribed.set_value();
      // Without a session bus the thread ends and, the once-flag being spent, watching is never
      // tried again.
      if (!bus) return;
      GMainLoop* loop = g_main_loop_new(context, FALSE);
      g_main_loop_run(loop);  // for the life of the process
    }).detach();
    done.wait();
  });
}

// "high" maps to critical urgency; "default" and anything else to normal.
NotifyUrgency urgency_of(std::string_view importance) {
  if (importance == "low") return NOTIFY_URGENCY_LOW;
  if (importance == "high") return NOTIFY_URGENCY_CRITICAL;
  return NOTIFY_URGENCY_NORMAL;
}

// libnotify requires a callback per action; presses are picked up instead from the ActionInvoked
// signal in `on_service_signal`.
void ignore_action(NotifyNotification*, char*, gpointer) {}

// Shows one checked request; answers the service's id.
Result<std::uint32_t> show_on_service(const Request& request, const Channel* channel,
                                      const std::vector<Action>* actions) {
  // The capability check runs only when actions were asked for; the watcher starts before the
  // first show so its signals are seen.
  if (!notification_service_answers()) return fail(kNotAvailable);
  const auto caps = notification_capabilities();
  if (actions && std::find(caps.begin(), caps.end(), kActionsCapability) == caps.end())
    return fail(kNoActionsOnService);
  watch_service_signals();
  // The body is passed through `body_for_service`, told whether the service's capabilities say it
  // reads body markup.
  const std::string body = body_for_service(request.body, reads_body_markup(caps));
  NotifyNotification* note =
      notify_notification_new(request.title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
  // The urgency hint is set only when the request names a channel.
  if (channel) notify_notification_set_urgency(note, urgency_of(channel->importance));
  if (actions) {
    for (const Action& action : *actions)
      notify_notification_add_action(note, action.id.c_str(), action.title.c_str(), ignore_action, nullptr, nullptr);
  }
  GError* error = nullptr;
  bool shown = notify_notification_show(note, &error);
  // When show fails without a GError, the answer is `kNotAvailable`.
  std::string why = error ? error->message : kNotAvailable;
  if (error) g_error_free(error);
  gint id = 0;
  // The service's id is read before the object is released, but returned only when the
  // notification was shown.
  g_object_get(note, "id", &id, nullptr);
  g_object_unref(note);
  if (!shown) return fail(why);
  return static_cast<std::uint32_t>(id);
}

// --- Reading the arguments --------------------------------------------------------------

Result<Request> request_arg(const json& args) {
  // Any non-null `schedule` is refused before the other arguments are read.
  if (args.is_object() && args.contains("schedule") && !args["schedule"].is_null()) return fail(kNoScheduling);
  Request request;
  request.title = KW_TRY(text_arg(args, "title"));
  request.body = KW_TRY(opt_text_arg(args, "body")).value_or("");
  request.channel_id = KW_TRY(opt_text_arg(args, "channelId"));
  request.action_type_id = KW_TRY(opt_text_arg(args, "actionTypeId"));
  return request;
}

// The list `key` of ids, each a number or an object with a numeric `id`.
Result<std::vector<std::uint32_t>> ids_arg(const json& args, const char* key) {
  if (!args.is_object() || !args.contains(key)) return fail(fill(kMissingArgument, key));
  const json& list = args[key];
  if (!list.is_array()) return fail(kBadIds);
  std::vector<std::uint32_t> ids;
  for (const json& item : list) {
    const json& id = item.is_object() && item.contains("id") ? item["id"] : item;
    if (!id.is_number_unsigned() || id.get<std::uint64_t>() > UINT32_MAX) return fail(kBadIds);
    ids.push_back(id.get<std::uint32_t>());
  }
  return ids;
}

// A required text id; "" is refused.
Result<std::string> id_arg(const json& args) {
  std::string id = KW_TRY(text_arg(args, "id"));
  if (id.empty()) return fail(kEmptyId);
  return id;
}

// What a checked request needs from the registered channels and action types (copied, under the lock).
struct Resolved {
  std::optional<Channel> channel;
  std::optional<std::vector<Action>> actions;
};

// Copies the channel and actions under the lock so that showing, which blocks on D-Bus, runs
// without it; an unknown id fails the whole request.
Result<Resolved> resolve(const Request& request) {
  auto& c = center();
  std::lock_guard lock(c.mutex);
  Resolved resolved;
  if (request.channel_id) {
    auto it = std::find_if(c.channels.begin(), c.channels.end(),
                           [&](const Channel& channel) { return channel.id == *request.channel_id; });
    if (it == c.channels.end()) return fail(fill(kUnknownChannel, *request.channel_id));
    resolved.channel = *it;
  }
  if (request.action_type_id) {
    auto it = c.action_types.find(*request.action_type_id);
    if (it == c.action_types.end()) return fail(fill(kUnknownActionType, *request.action_type_id));
    resolved.actions = it->second;
  }
  return resolved;
}

// An earlier entry with the same id is replaced, so each id appears once, with the newest at the
// back.
Result<std::uint32_t> show(const Request& request, const Resolved& resolved) {
  std::uint32_t id = KW_TRY(show_on_service(request, resolved.channel ? &*resolved.channel : nullptr,
                                            resolved.actions ? &*resolved.actions : nullptr));
  auto& c = center();
  std::lock_guard lock(c.mutex);
  std::erase_if(c.active, [id](const Shown& shown) { return shown.id == id; });
  c.active.push_back({id, request});
  while (c.active.size() > kMaxActive) c.active.pop_front();
  return id;
}

// --- The commands -----------------------------------------------------------------------

CommandResult notify(PluginCall& call) {
  // The page's plain call: title and body read leniently, as it always has been.
  Request request;
  // Reads title and body without failing on missing or wrong types, and names no channel or action
  // type, so nothing is resolved.
  request.title = text_or_empty(call.args(), "title");
  request.body = text_or_empty(call.args(), "body");
  KW_TRY(show(request, {}));
  return json(nullptr);
}

// Arguments are checked, then channel and action type resolved, then shown; the answer is the
// service's id.
CommandResult show_one(PluginCall& call) {
  Request request = KW_TRY(request_arg(call.args()));
  Resolved resolved = KW_TRY(resolve(request));
  return json(KW_TRY(show(request, resolved)));
}

CommandResult batch(PluginCall& call) {
  const json& args = call.args();
  if (!args.is_object() || !args.contains("notifications")) return fail(fill(kMissingArgument, "notifications"));
  const json& list = args["notifications"];
  if (!list.is_array()) return fail(kBadNotifications);
  // The whole batch is refused when it holds more than 64 notifications.
  if (list.size() > kMaxBatch) return fail(fill(kTooMany, "in one batch"));
  // Every request is checked before any is shown.
  std::vector<std::pair<Request, Resolved>> checked;
  for (const json& item : list) {
    if (!item.is_object()) return fail(kBadNotifications);
    Request request = KW_TRY(request_arg(item));
    Resolved resolved = KW_TRY(resolve(request));
    checked.emplace_back(std::move(request), std::move(resolved));
  }
  json ids = json::array();
  // Stops at the first failure to show; those shown before it stay on screen and in `active`, but
  // their ids are not answered.
  for (const auto& [request, resolved] : checked) ids.push_back(KW_TRY(show(request, resolved)));
  return ids;
}

// Only checks the ids; nothing is ever pending, so there is nothing to cancel.
CommandResult cancel(PluginCall& call) {
  KW_TRY(ids_arg(call.args(), "notifications"));
  return json(nullptr);  // nothing is ever pending: the service cannot schedule
}

// Only ids still in `active` are closed; others are skipped without error.
CommandResult remove_active(PluginCall& call) {
  std::vector<std::uint32_t> ids = KW_TRY(ids_arg(call.args(), "notifications"));
  std::vector<std::uint32_t> ours;
  {
    auto& c = center();
    std::lock_guard lock(c.mutex);
    for (std::uint32_t id : ids) {
      auto it = std::find_if(c.active.begin(), c.active.end(), [id](const Shown& s) { return s.id == id; });
      if (it != c.active.end()) ours.push_back(id);
    }
  }
  // With nothing of ours to close, no bus connection is made.
  if (ours.empty()) return json(nullptr);
  GError* error = nullptr;
  // A bus reference taken per call and released after the loop.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string why = error ? error->message : kNotAvailable;
    g_clear_error(&error);
    return fail(why);
  }
  std::string failure;
  // Every id is tried even after a failure; only closed ones are forgotten and the first error's
  // text is answered.
  for (std::uint32_t id : ours) {
    GVariant* answer = g_dbus_connection_call_sync(bus, kServiceName, kServicePath, kServiceName, "CloseNotification",
                                                   g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                   kCloseTimeoutMs, nullptr, &error);
    if (answer) {
      g_variant_unref(answer);
      forget(id);
    } else if (failure.empty()) {
      failure = error ? error->message : kNotAvailable;
    }
    g_clear_error(&error);
  }
  g_object_unref(bus);
  if (!failure.empty()) return fail(failure);
  return json(nullptr);
}

// Oldest first, as `active` is kept.
CommandResult get_active(PluginCall&) {
  auto& c = center();
  std::lock_guard lock(c.mutex);
  json list = json::array();
  for (const Shown& shown : c.active) list.push_back(shown_json(shown));
  return list;
}

json channel_json(const Channel& channel) {
  json out{{"id", channel.id}, {"name", channel.name}, {"importance", channel.importance}};
  if (channel.description) out["description"] = *channel.description;
  return out;
}

// An existing id is replaced in place, keeping its position and not counting against the cap; a
// new id beyond 64 channels is refused.
CommandResult create_channel(PluginCall& call) {
  Channel channel;
  channel.id = KW_TRY(id_arg(call.args()));
  channel.name = KW_TRY(text_arg(call.args(), "name"));
  channel.description = KW_TRY(opt_text_arg(call.args(), "description"));
  auto importance = KW_TRY(opt_text_arg(call.args(), "importance"));
  if (importance) {
    if (*importance != "low" && *importance != "default" && *importance != "high") return fail(kBadImportance);
    channel.importance = *importance;
  }
  auto& c = center();
  std::lock_guard lock(c.mutex);
  auto it = std::find_if(c.channels.begin(), c.channels.end(), [&](const Channel& x) { return x.id == channel.id; });
  if (it != c.channels.end()) {
    *it = std::move(channel);
  } else {
    if (c.channels.size() >= kMaxChannels) return fail(fill(kTooMany, "channels"));
    c.channels.push_back(std::move(channel));
  }
  return json(nullptr);
}

// An unknown id is an error; notifications already shown on the channel stay in `active`.
CommandResult delete_channel(PluginCall& call) {
  std::string id = KW_TRY(id_arg(call.args()));
  auto& c = center();
  std::lock_guard lock(c.mutex);
  if (std::erase_if(c.channels, [&](const Channel& channel) { return channel.id == id; }) == 0)
    return fail(fill(kUnknownChannel, id));
  return json(nullptr);
}

CommandResult list_channels(PluginCall&) {
  auto& c = center();
  std::lock_guard lock(c.mutex);
  json list = json::array();
  for (const Channel& channel : c.channels) list.push_back(channel_json(channel));
  return list;
}

// Every type is parsed and checked before any is stored, so a bad entry stores none; existing ids
// are replaced.
CommandResult register_action_types(PluginCall& call) {
  const json& args = call.args();
  if (!args.is_object() || !args.contains("types")) return fail(fill(kMissingArgument, "types"));
  const json& types = args["types"];
  if (!types.is_array()) return fail(kBadTypes);
  std::vector<std::pair<std::string, std::vector<Action>>> parsed;
  for (const json& type : types) {
    if (!type.is_object() || !type.contains("id") || !type["id"].is_string() || type["id"].get<std::string>().empty() ||
        !type.contains("actions") || !type["actions"].is_array())
      return fail(kBadTypes);
    // E.g. a type with 9 actions is refused with "too many notification actions in one type".
    if (type["actions"].size() > kMaxActionsPerType) return fail(fill(kTooMany, "actions in one type"));
    std::vector<Action> actions;
    for (const json& action : type["actions"]) {
      if (!action.is_object() || !action.contains("id") || !action["id"].is_string() ||
          action["id"].get<std::string>().empty() || !action.contains("title") || !action["title"].is_string())
        return fail(kBadTypes);
      actions.push_back({action["id"].get<std::string>(), action["title"].get<std::string>()});
    }
    parsed.emplace_back(type["id"].get<std::string>(), std::move(actions));
  }
  auto& c = center();
  std::lock_guard lock(c.mutex);
  std::size_t added = 0;
  // Only ids not yet registered count against the cap of 64 types.
  for (const auto& [id, actions] : parsed) added += c.action_types.contains(id) ? 0 : 1;
  if (c.action_types.size() + added > kMaxActionTypes) return fail(fill(kTooMany, "action types"));
  for (auto& [id, actions] : parsed) c.action_types[id] = std::move(actions);
  return json(nullptr);
}

// A page's listener: a page resource, so it goes when the page reloads or its window closes.
struct NotificationListener : PageResource {
  static constexpr std::string_view kKind = "notification listener";
  NotificationListener() {
    std::lock_guard lock(center().mutex);
    ++center().listeners;
  }
  ~NotificationListener() override {
    std::lock_guard lock(center().mutex);
    --center().listeners;
  }
  NotificationListener(const NotificationListener&) = delete;
  NotificationListener& operator=(const NotificationListener&) = delete;
};

// Refuses any event but "actionPerformed"; the calling shell becomes the one invoked actions are
// emitted to, and the answer is the listener's resource id.
CommandResult register_listener(PluginCall& call) {
  std::string event = KW_TRY(text_arg(call.args(), "event"));
  if (event != kActionListenerEvent) return fail(fill(kUnknownEvent, event));
  {
    std::lock_guard lock(center().mutex);
    center().shell = call.call.shell;
  }
  watch_service_signals();
  return json(call.resources.add(call.window(), std::make_shared<NotificationListener>()));
}

}  // namespace

// The three configured notification names are registered as they stand; the rest take the
// `plugin:notification|` prefix, and `get_pending` is always empty.
void register_notification_plugin(PluginRoute& route) {
  namespace p = config::plugin;
  const std::string prefix = "plugin:notification|";
  auto add = [&](std::string_view command, SyncPluginHandler handler) {
    route.add_sync(prefix + std::string(command), std::move(handler));
  };
  route.add_sync(p::kNotificationGranted,
                 [](PluginCall&) -> CommandResult { return json(notification_service_answers()); });
  route.add_sync(p::kNotificationRequest, [](PluginCall&) -> CommandResult { return json(permission_state()); });
  route.add_sync(p::kNotificationNotify, notify);
  add("permission_state", [](PluginCall&) -> CommandResult { return json(permission_state()); });
  add("check_permissions", [](PluginCall&) -> CommandResult { return json{{"display", permission_state()}}; });
  add("show", show_one);
  add("batch", batch);
  add("cancel", cancel);
  add("get_pending", [](PluginCall&) -> CommandResult { return json::array(); });
  add("get_active", get_active);
  add("remove_active", remove_active);
  add("create_channel", create_channel);
  add("delete_channel", delete_channel);
  add("list_channels", list_channels);
  add("register_action_types", register_action_types);
  add("register_listener", register_listener);
}

}  // namespace kw::shell
