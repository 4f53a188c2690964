// A D-Bus session bus of the test's own (a private dbus-daemon) with the
// stand-in desktop services of fake_desktop_services.py on it. Both processes
// are killed when the objects go. The bus starts no service by activation, so
// what the machine has installed never answers there.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/process.hpp"

namespace kw::test {

// The configuration of every session bus the tests make (dbus-daemon
// --config-file): a session bus from which no service can be activated.
std::string session_bus_config();

class PrivateBus {
 public:
  static Result<PrivateBus> start();
  PrivateBus(PrivateBus&&) = default;
  ~PrivateBus();
  // The value for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  PrivateBus(platform::ChildProcess daemon, std::string address)
      : daemon_(std::move(daemon)), address_(std::move(address)) {}
  platform::ChildProcess daemon_;
  std::string address_;
};

struct FakeServicesOptions {
  // org.freedesktop.Notifications with these capabilities; none: not on the bus.
  std::optional<std::vector<std::string>> notification_caps = std::nullopt;
  bool file_manager = false;  // org.freedesktop.FileManager1
  // org.gnome.Mutter.IdleMonitor / org.freedesktop.ScreenSaver answering this idle
  // time in milliseconds ("error": an error reply); none: not on the bus.
  std::optional<std::string> mutter_idle = std::nullopt;
  std::optional<std::string> screensaver_idle = std::nullopt;
};

class FakeDesktopServices {
 public:
  static Result<FakeDesktopServices> start(const PrivateBus& bus, const FakeServicesOptions& options);
  FakeDesktopServices(FakeDesktopServices&&) = default;
  ~FakeDesktopServices();

  // The next recorded call ({"call": method, ...}), or none when none comes in time.
  std::optional<nlohmann::json> next_call(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Sends one command line ("close <id> <reason>", "action <id> <key>").
  void send(const std::string& line);

 private:
  explicit FakeDesktopServices(platform::ChildProcess child) : child_(std::move(child)) {}
  platform::ChildProcess child_;
  std::string buffer_;
};

}  // namespace kw::test
