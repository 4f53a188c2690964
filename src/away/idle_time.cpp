/*
 * Finds how long the session has had no input, choosing the source by session type. On X11 the
 * screensaver extension is queried on a fresh display connection each time. On Wayland the source
 * from session_idle_source first asks the compositor's idle-time services over a private
 * session-bus connection, Mutter then ScreenSaver, and falls back to a WaylandIdleNotify kept
 * inside the source. Every path caps the figure at the largest 32-bit count.
 */
#include "away/idle_time.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <string_view>

#include "away/idle_notify_wayland.hpp"
#include "platform/warning.hpp"

namespace kw::away {

namespace {

// Lets unique_ptr close the display on every early return below.
struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

}  // namespace

std::uint32_t x_idle_milliseconds() {
  // A connection of its own for each query: one query every half minute costs
  // little, and a server that went away in between cannot take the caller down.
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  // Each missing piece (display, extension, info struct, query) reads as 0, which counts as just
  // active, never as a failure.
  if (!display) return 0;
  int event_base = 0, error_base = 0;
  if (!XScreenSaverQueryExtension(display.get(), &event_base, &error_base)) return 0;
  std::unique_ptr<XScreenSaverInfo, int (*)(void*)> info(XScreenSaverAllocInfo(), XFree);
  if (!info) return 0;
  if (!XScreenSaverQueryInfo(display.get(), DefaultRootWindow(display.get()), info.get())) return 0;
  // info->idle is unsigned long, 64 bits wide on LP64 Linux, so larger counts are clamped rather
  // than wrapped.
  constexpr unsigned long kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(info->idle > kMax ? kMax : info->idle);
}

bool wayland_session() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  // Any non-empty WAYLAND_DISPLAY is enough; otherwise XDG_SESSION_TYPE must be exactly "wayland".
  if (display && *display) return true;
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return type && std::string_view(type) == "wayland";
}

namespace {

// Each bus call waits this long at most, so asking both services can take about twice this.
constexpr int kCallTimeoutMs = 2000;
constexpr const char* kNoSourceWarning =
    "Warning: the idle timeout cannot engage Away Mode: this Wayland session's compositor reports no idle time "
    "(neither org.gnome.Mutter.IdleMonitor nor org.freedesktop.ScreenSaver answers, and it offers no "
    "ext_idle_notifier_v1)";

// One method call that answers with the idle time; reply_type is the GVariant type the reply must
// have and also picks how ask unpacks it.
struct IdleCall {
  const char* service;
  const char* path;
  const char* interface;
  const char* method;
  const char* reply_type;
};

// GNOME's compositor counts the input it handles itself; some other desktops
// answer through the screensaver interface (KWin 5.27 answers NotSupported).
// Both in milliseconds.
constexpr IdleCall kMutterIdle{"org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                               "org.gnome.Mutter.IdleMonitor", "GetIdletime", "(t)"};
constexpr IdleCall kScreenSaverIdle{"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                    "org.freedesktop.ScreenSaver", "GetSessionIdleTime", "(u)"};

// Puts the C free function into the deleter's type, so the unique_ptr needs no stored function
// pointer.
template <typename T, void (*Free)(T*)>
struct GFree {
  void operator()(T* p) const { Free(p); }
};
void unref_object(GDBusConnection* connection) { g_object_unref(connection); }
using Connection = std::unique_ptr<GDBusConnection, GFree<GDBusConnection, unref_object>>;
using Variant = std::unique_ptr<GVariant, GFree<GVariant, g_variant_unref>>;

// A connection of its own to the session bus named by the environment now (not
// GLib's shared one, which keeps the bus it first found).
Connection session_bus() {
  GError* error = nullptr;
  // The address is resolved anew at each call rather than cached.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    g_clear_error(&error);
    return nullptr;
  }
  // MESSAGE_BUS_CONNECTION makes the connection register with the bus, without which calls by
  // service name could not be routed.
  auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  Connection connection(g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error));
  g_free(address);
  // Errors are dropped; a null connection is the only signal callers get.
  g_clear_error(&error);
  return connection;
}

std::optional<std::uint64_t> ask(GDBusConnection* bus, const IdleCall& call) {
  // Passing the expected reply type makes GLib return null for a reply of another shape, so the
  // g_variant_get below cannot mismatch. NO_AUTO_START keeps the bus from launching a service just
  // to answer.
  Variant reply(g_dbus_connection_call_sync(bus, call.service, call.path, call.interface, call.method, nullptr,
                                            G_VARIANT_TYPE(call.reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                            kCallTimeoutMs, nullptr, nullptr));
  if (!reply) return std::nullopt;
  // Mutter answers a 64-bit count, ScreenSaver a 32-bit one; both widen to the one return type.
  if (std::string_view(call.reply_type) == "(t)") {
    guint64 value = 0;
    g_variant_get(reply.get(), "(t)", &value);
    return value;
  }
  guint32 value = 0;
  g_variant_get(reply.get(), "(u)", &value);
  return value;
}

}  // namespace

std::optional<std::uint32_t> compositor_idle_milliseconds() {
  Connection bus = session_bus();
  if (!bus) return std::nullopt;
  std::optional<std::uint64_t> idle;
  // The first service that answers wins; Mutter is asked first.
  for (const IdleCall& call : {kMutterIdle, kScreenSaverIdle})
    if ((idle = ask(bus.get(), call))) break;
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  if (!idle) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::min(*idle, kMax));
}

IdleSource session_idle_source() {
  if (!wayland_session()) return [] { return std::optional<std::uint32_t>(x_idle_milliseconds()); };
  // The notification's connection lives as long as the source, on the thread that asks it.
  return [told = std::make_shared<std::atomic<bool>>(false),
          notify = std::make_shared<WaylandIdleNotify>()]() -> std::optional<std::uint32_t> {
    auto idle = compositor_idle_milliseconds();
    // The notification fallback is asked only when neither bus service answers, so its connection
    // is first made at such an ask.
    if (!idle) idle = notify->idle_milliseconds();
    if (!idle && !told->exchange(true)) platform::write_warning(kNoSourceWarning);
    return idle;
  };
}

}  // namespace kw::away
