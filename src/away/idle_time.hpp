// Milliseconds since the user last touched the keyboard or mouse: from the X
// screensaver extension on an X11 session, from the compositor on a Wayland one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace kw::away {

// 0 when there is no display or no extension (counted as no idle time);
// saturates at the largest 32-bit count.
std::uint32_t x_idle_milliseconds();

// A Wayland session: WAYLAND_DISPLAY is set, or the session manager says so.
// The X server of such a session (XWayland) sees only the input that went to
// X programs, so its idle counter cannot be trusted whichever backend GDK uses.
bool wayland_session();

// The compositor's idle time over the session bus: GNOME's Mutter idle monitor,
// else org.freedesktop.ScreenSaver; none when neither answers. Both count
// milliseconds; saturates at the largest 32-bit count.
std::optional<std::uint32_t> compositor_idle_milliseconds();

// Milliseconds since the last user input; none when no source can tell.
using IdleSource = std::function<std::optional<std::uint32_t>()>;

// The idle time of the running session: the compositor's on a Wayland session
// (its idle-time services, else its ext-idle-notify protocol on a connection of
// the source's own, so a source is asked from one thread at a time), the X
// server's otherwise. None means no source could tell (Wayland only); the
// first such answer of a source writes one line to standard error, later ones
// say nothing.
IdleSource session_idle_source();

}  // namespace kw::away
