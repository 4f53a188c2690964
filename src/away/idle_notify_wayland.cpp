/*
 * Measures idle time on a Wayland session through the ext-idle-notify protocol, on a connection of
 * its own. connect binds the notifier and the seat from the registry, asks for one notification
 * with kIdleNotifyTimeout, and waits for each answer with roundtrip_within, which drives pump. The
 * notification's listeners set or clear idled_at on the Connection. idle_milliseconds pumps
 * pending events without waiting, reconnects after a failure, and turns idled_at into a figure
 * through notified_idle_milliseconds.
 */
#include "away/idle_notify_wayland.hpp"

#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "ext-idle-notify-v1-client-protocol.h"

namespace kw::away {

std::uint32_t notified_idle_milliseconds(std::chrono::milliseconds timeout,
                                         std::optional<IdleClock::time_point> idled_at, IdleClock::time_point now) {
  // No "idled" yet, or "resumed" since: the user counts as active.
  if (!idled_at) return 0;
  auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - *idled_at);
  // "idled" comes only once input has been absent for the timeout, so the timeout is added to the
  // time since. Example: a 5000 ms timeout and "idled" seen 12 s ago give 17000. A now earlier
  // than idled_at counts as 0 since, which gives just the timeout.
  std::int64_t idle = timeout.count() + std::max<std::int64_t>(since.count(), 0);
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(idle, 0, std::numeric_limits<std::uint32_t>::max()));
}

namespace {

// The longest the monitor's thread waits for the compositor's answer when connecting.
constexpr int kAnswerTimeoutMs = 2000;

// The two globals connect needs; each stays null until the registry announces it.
struct Globals {
  ext_idle_notifier_v1* notifier = nullptr;
  wl_seat* seat = nullptr;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
  auto* globals = static_cast<Globals*>(data);
  // Only the first notifier and the first seat announced are bound, both at version 1; later
  // globals of the same interface are passed over.
  if (!globals->notifier && std::strcmp(interface, ext_idle_notifier_v1_interface.name) == 0)
    globals->notifier =
        static_cast<ext_idle_notifier_v1*>(wl_registry_bind(registry, name, &ext_idle_notifier_v1_interface, 1));
  else if (!globals->seat && std::strcmp(interface, wl_seat_interface.name) == 0)
    globals->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
constexpr wl_registry_listener kRegistryListener{on_global, on_global_remove};

// Reads and handles what the compositor has sent, waiting up to timeout_ms for
// something to arrive; false when the connection has failed.
bool pump(wl_display* display, int timeout_ms) {
  // prepare_read fails while events are already queued, so those are dispatched first until a read
  // can be prepared.
  while (wl_display_prepare_read(display) != 0)
    if (wl_display_dispatch_pending(display) < 0) return false;
  // Requests must reach the compositor before its answer is awaited; EAGAIN only means the socket
  // buffer is full. Every exit after a successful prepare_read must either read or cancel.
  if (wl_display_flush(display) < 0 && errno != EAGAIN) {
    wl_display_cancel_read(display);
    return false;
  }
  pollfd ready{wl_display_get_fd(display), POLLIN, 0};
  // With timeout_ms 0 this only checks, as idle_milliseconds uses it. A poll that times out or is
  // interrupted cancels the read and is not a failure.
  int polled = poll(&ready, 1, timeout_ms);
  if (polled > 0) {
    if (wl_display_read_events(display) < 0) return false;
  } else {
    wl_display_cancel_read(display);
    if (polled < 0 && errno != EINTR) return false;
  }
  return wl_display_dispatch_pending(display) >= 0;
}

void on_done(void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }
constexpr wl_callback_listener kCallbackListener{on_done};

// A round trip that gives up after timeout_ms.
bool roundtrip_within(wl_display* display, int timeout_ms) {
  // done lives on this stack frame; the callback is destroyed before the return, so on_done can
  // never write to it afterwards.
  bool done = false;
  wl_callback* callback = wl_display_sync(display);
  if (!callback) return false;
  wl_callback_add_listener(callback, &kCallbackListener, &done);
  auto deadline = IdleClock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done) {
    // The remaining time is recomputed before each pump, so a stream of other events cannot
    // stretch the wait past the deadline; a failed pump ends the wait with done still false.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - IdleClock::now()).count();
    if (left <= 0 || !pump(display, static_cast<int>(left))) break;
  }
  wl_callback_destroy(callback);
  return done;
}

}  // namespace

// Owns the protocol objects of one connection; the destructor releases the notification, globals
// and registry before disconnecting the display. idled_at is written only by the notification's
// listeners.
struct WaylandIdleNotify::Connection {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  Globals globals;
  ext_idle_notification_v1* notification = nullptr;
  std::optional<IdleClock::time_point> idled_at;

  ~Connection() {
    if (notification) ext_idle_notification_v1_destroy(notification);
    if (globals.notifier) ext_idle_notifier_v1_destroy(globals.notifier);
    if (globals.seat) wl_seat_destroy(globals.seat);
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_disconnect(display);
  }
};

namespace {

// The listener data is the Connection itself; these run only while its display is dispatched,
// inside pump.
void on_idled(void* data, ext_idle_notification_v1*) {
  static_cast<WaylandIdleNotify::Connection*>(data)->idled_at = IdleClock::now();
}
void on_resumed(void* data, ext_idle_notification_v1*) {
  static_cast<WaylandIdleNotify::Connection*>(data)->idled_at.reset();
}
constexpr ext_idle_notification_v1_listener kNotificationListener{on_idled, on_resumed};

// Where the compositor's socket can be named: libwayland writes an error line
// of its own for each attempt that has no runtime folder to look in.
bool socket_nameable() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An absolute WAYLAND_DISPLAY needs no runtime folder; any other name, or none, is looked up in
  // XDG_RUNTIME_DIR.
  return (name && name[0] == '/') || (runtime && *runtime);
}

// Each failing step returns null, and the partly built Connection's destructor releases whatever
// was made so far.
std::unique_ptr<WaylandIdleNotify::Connection> connect() {
  if (!socket_nameable()) return nullptr;
  auto connection = std::make_unique<WaylandIdleNotify::Connection>();
  connection->display = wl_display_connect(nullptr);
  if (!connection->display) return nullptr;
  connection->registry = wl_display_get_registry(connection->display);
  if (!connection->registry) return nullptr;
  wl_registry_add_listener(connection->registry, &kRegistryListener, &connection->globals);
  // The first round trip delivers the registry's globals to on_global; the second makes a protocol
  // error on the notification request show up here as a failed connection.
  if (!roundtrip_within(connection->display, kAnswerTimeoutMs)) return nullptr;
  if (!connection->globals.notifier || !connection->globals.seat) return nullptr;
  connection->notification = ext_idle_notifier_v1_get_idle_notification(
      connection->globals.notifier, static_cast<std::uint32_t>(kIdleNotifyTimeout.count()), connection->globals.seat);
  if (!connection->notification) return nullptr;
  // connection.get() stays valid after the unique_ptr is moved out, because the object itself does
  // not move.
  ext_idle_notification_v1_add_listener(connection->notification, &kNotificationListener, connection.get());
  if (!roundtrip_within(connection->display, kAnswerTimeoutMs)) return nullptr;
  return connection;
}

}  // namespace

WaylandIdleNotify::WaylandIdleNotify() = default;
WaylandIdleNotify::~WaylandIdleNotify() = default;

std::optional<std::uint32_t> WaylandIdleNotify::idle_milliseconds() {
  // A connection that failed (the compositor went away or dropped it, say for
  // events left unread too long) is made again at once.
  if (connection_ && !pump(connection_->display, 0)) connection_.reset();
  // While no connection exists, connect is tried on every ask, each attempt waiting up to two
  // round trips.
  if (!connection_) connection_ = connect();
  if (!connection_) return std::nullopt;
  return notified_idle_milliseconds(kIdleNotifyTimeout, connection_->idled_at, IdleClock::now());
}

}  // namespace kw::away
