// The time since the last input as a Wayland compositor tells it through the
// ext-idle-notify protocol (KWin offers it; Mutter and wlroots 0.16 do not): a
// notification whose "idled" event says that no input came for its timeout and
// whose "resumed" event says that input came again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace kw::away {

using IdleClock = std::chrono::steady_clock;

// How long without input before the compositor sends "idled".
inline constexpr std::chrono::milliseconds kIdleNotifyTimeout = std::chrono::seconds(5);

// The idle time a notification with this timeout implies: 0 while resumed or
// before the first "idled"; the timeout plus the time since "idled" was seen
// otherwise. Saturates at the largest 32-bit count.
std::uint32_t notified_idle_milliseconds(std::chrono::milliseconds timeout,
                                         std::optional<IdleClock::time_point> idled_at, IdleClock::time_point now);

// A connection of its own to the compositor named by the environment
// (WAYLAND_DISPLAY), made at the first ask, holding one notification. It is
// used by one thread only and never waits on the compositor for more than a
// short, fixed time. Events are read at each ask, so an "idled" that came
// between two asks counts from the later one: the figure can fall short by up
// to the time between asks, never exceed the truth.
class WaylandIdleNotify {
 public:
  WaylandIdleNotify();
  ~WaylandIdleNotify();
  WaylandIdleNotify(const WaylandIdleNotify&) = delete;
  WaylandIdleNotify& operator=(const WaylandIdleNotify&) = delete;

  // None when there is no compositor to reach or when it offers no
  // ext_idle_notifier_v1 or no seat. A connection that has failed is made
  // again; a new one knows of no "idled" yet (0).
  std::optional<std::uint32_t> idle_milliseconds();

  struct Connection;

 private:
  std::unique_ptr<Connection> connection_;
};

}  // namespace kw::away
