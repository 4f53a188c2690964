/*
 * Implements the test compositor's request handlers and its serving loop. Every notifier and
 * notification resource carries the FakeIdleCompositor as user data, so the handlers can record
 * new notifications and their timeouts on it and forget them when destroyed. serve runs on the
 * compositor's own thread. It dispatches client requests with a short wait and, once post has
 * stored an event, sends that event to every live notification and then clears pending_. post
 * spins until that clearing happens. The destructor stops and joins the thread before it destroys
 * clients and the display.
 */
#include "fake_idle_compositor.hpp"

#include <wayland-server-protocol.h>

#include <algorithm>
#include <chrono>

#include "ext-idle-notify-v1-server-protocol.h"

namespace kw::away::test {
namespace {

FakeIdleCompositor* owner_of(wl_resource* resource) {
  return static_cast<FakeIdleCompositor*>(wl_resource_get_user_data(resource));
}

void destroy_resource(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }

// The protocol's destroy request, which just destroys the resource.
const struct ext_idle_notification_v1_interface kNotificationImpl = {destroy_resource};

void notification_destroyed(wl_resource* resource) { owner_of(resource)->notification_gone(resource); }

void get_idle_notification(wl_client* client, wl_resource* notifier, std::uint32_t id, std::uint32_t timeout,
                           wl_resource*) {
  wl_resource* notification = wl_resource_create(client, &ext_idle_notification_v1_interface, 1, id);
  // The destroy callback removes the notification from the list, so serve never sends to a freed
  // resource.
  wl_resource_set_implementation(notification, &kNotificationImpl, owner_of(notifier), notification_destroyed);
  owner_of(notifier)->notification_made(notification, timeout);
}

const struct ext_idle_notifier_v1_interface kNotifierImpl = {destroy_resource, get_idle_notification};

void bind_notifier(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
  wl_resource* resource = wl_resource_create(client, &ext_idle_notifier_v1_interface, static_cast<int>(version), id);
  // The notifier has no destroy callback because no list tracks it.
  wl_resource_set_implementation(resource, &kNotifierImpl, data, nullptr);
}

// A seat without devices: its version 1 requests are never sent by the program.
void bind_seat(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
  wl_resource* resource = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
  wl_resource_set_implementation(resource, nullptr, nullptr, nullptr);
  // The capability mask is zero, so the seat offers no pointer, keyboard or touch.
  wl_seat_send_capabilities(resource, 0);
}

}  // namespace

FakeIdleCompositor::FakeIdleCompositor(const std::string& socket, bool with_notifier) {
  display_ = wl_display_create();
  wl_global_create(display_, &wl_seat_interface, 1, this, bind_seat);
  if (with_notifier) wl_global_create(display_, &ext_idle_notifier_v1_interface, 1, this, bind_notifier);
  // listening_ is false when the socket cannot be added, but the serving thread is started either
  // way.
  listening_ = wl_display_add_socket(display_, socket.c_str()) == 0;
  thread_ = std::thread([this] { serve(); });
}

FakeIdleCompositor::~FakeIdleCompositor() {
  stop_ = true;
  thread_.join();
  wl_display_destroy_clients(display_);
  wl_display_destroy(display_);
}

std::vector<std::uint32_t> FakeIdleCompositor::timeouts() {
  std::lock_guard lock(mutex_);
  return timeouts_;
}

void FakeIdleCompositor::notification_made(wl_resource* notification, std::uint32_t timeout) {
  // notifications_ needs no lock because only the compositor thread uses it. timeouts_ is also
  // read from the test thread through timeouts(), so it is locked.
  notifications_.push_back(notification);
  std::lock_guard lock(mutex_);
  timeouts_.push_back(timeout);
}

void FakeIdleCompositor::notification_gone(wl_resource* notification) { std::erase(notifications_, notification); }

void FakeIdleCompositor::post(Event event) {
  // Only one event can be pending at a time. This must be called from a thread other than serve's,
  // since serve is what clears pending_.
  pending_ = event;
  while (pending_ != Event::none) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakeIdleCompositor::serve() {
  wl_event_loop* loop = wl_display_get_event_loop(display_);
  while (!stop_) {
    // The 5 ms wait bounds how long stop_ and pending_ go unchecked.
    wl_event_loop_dispatch(loop, 5);
    if (Event event = pending_; event != Event::none) {
      for (wl_resource* notification : notifications_) {
        if (event == Event::idled)
          ext_idle_notification_v1_send_idled(notification);
        else
          ext_idle_notification_v1_send_resumed(notification);
      }
      // Flushing before clearing pending_ means post returns only after the events have left for
      // the clients.
      wl_display_flush_clients(display_);
      pending_ = Event::none;
    } else {
      wl_display_flush_clients(display_);
    }
  }
}

}  // namespace kw::away::test
