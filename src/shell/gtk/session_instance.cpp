#include "shell/gtk/session_instance.hpp"

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "program_identity.hpp"

namespace kw::gtk {

namespace {

constexpr const char* kBusAddressVariable = "DBUS_SESSION_BUS_ADDRESS";
constexpr const char* kRuntimeDirVariable = "XDG_RUNTIME_DIR";
constexpr const char* kRuntimeBusSocket = "bus";
// A copy that has just ended may still own the name until the bus has seen its
// connection close; a start then waits that long at most for the name.
constexpr auto kEndedOwnerWait = std::chrono::seconds(5);
constexpr auto kEndedOwnerPoll = std::chrono::milliseconds(100);

GApplication* claimed = nullptr;  // held for the life of the process
std::function<void()> presenter;

// Whether the session has a bus we may use without starting one: GIO would
// otherwise launch a bus of its own for the display.
bool session_bus_known() {
  const char* address = std::getenv(kBusAddressVariable);
  if (address && *address) return true;
  const char* runtime = std::getenv(kRuntimeDirVariable);
  if (!runtime || !*runtime) return false;
  std::error_code error;
  return std::filesystem::is_socket(std::filesystem::path(runtime) / kRuntimeBusSocket, error);
}

bool process_is_running(guint32 pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto after_name = line.rfind(')');
  if (after_name == std::string::npos || after_name + 2 >= line.size()) return false;
  const char state = line[after_name + 2];
  return state != 'Z' && state != 'X';
}

// Whether the name's owner is a process that still runs (not one whose end the
// bus has not noticed yet).
bool owner_is_running(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", identity::kAppId), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return false;  // the name has no owner any more
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return process_is_running(pid);
}

void on_activate(GApplication*, gpointer) {
  if (presenter) presenter();
}

}  // namespace

bool claim_session() {
  if (!session_bus_known()) return true;
  const auto deadline = std::chrono::steady_clock::now() + kEndedOwnerWait;
  for (;;) {
    GApplication* app = g_application_new(identity::kAppId, G_APPLICATION_DEFAULT_FLAGS);
    if (g_application_register(app, nullptr, nullptr)) {
      if (!g_application_get_is_remote(app)) {
        g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
        claimed = app;
        return true;
      }
      g_application_activate(app);  // the running copy presents its main window
      if (GDBusConnection* bus = g_application_get_dbus_connection(app))
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(app);
      return false;
    }
    g_object_unref(app);
    // The bus cannot be reached, or the name's owner did not answer: a copy
    // that has just ended may hold the name until the bus notices.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return true;  // no bus after all: run as a copy of its own
    const bool owner_runs = owner_is_running(bus);
    g_object_unref(bus);
    if (owner_runs) return false;  // a copy runs but does not answer
    if (std::chrono::steady_clock::now() >= deadline) return true;
    std::this_thread::sleep_for(kEndedOwnerPoll);
  }
}

void on_session_activation(std::function<void()> present) { presenter = std::move(present); }

void release_session() {
  if (!claimed) return;
  presenter = nullptr;
  if (GDBusConnection* bus = g_application_get_dbus_connection(claimed)) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", identity::kAppId), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }
}

}  // namespace kw::gtk
