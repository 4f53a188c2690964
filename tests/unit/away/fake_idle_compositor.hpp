// A small Wayland compositor for the tests, on a socket of its own: it offers a
// seat and, when asked to, ext_idle_notifier_v1, records the timeout of each
// idle notification a client asks for, and sends "idled" or "resumed" to all of
// them on request. It serves from a thread of its own until destroyed.
#pragma once

#include <wayland-server-core.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kw::away::test {

class FakeIdleCompositor {
 public:
  // Listens on <runtime dir>/<socket>; offers the notifier when with_notifier.
  FakeIdleCompositor(const std::string& socket, bool with_notifier);
  ~FakeIdleCompositor();
  FakeIdleCompositor(const FakeIdleCompositor&) = delete;
  FakeIdleCompositor& operator=(const FakeIdleCompositor&) = delete;

  bool listening() const { return listening_; }
  // The timeouts of the notifications asked for so far, in milliseconds.
  std::vector<std::uint32_t> timeouts();
  // Sends the event to every notification and returns once it has gone out.
  void send_idled() { post(Event::idled); }
  void send_resumed() { post(Event::resumed); }

  // Used by the request handlers on the compositor's thread.
  void notification_made(wl_resource* notification, std::uint32_t timeout);
  void notification_gone(wl_resource* notification);

 private:
  enum class Event { none, idled, resumed };
  void post(Event event);
  void serve();

  wl_display* display_ = nullptr;
  bool listening_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<Event> pending_{Event::none};
  std::mutex mutex_;
  std::vector<std::uint32_t> timeouts_;
  std::vector<wl_resource*> notifications_;  // the compositor's thread only
  std::thread thread_;
};

}  // namespace kw::away::test
