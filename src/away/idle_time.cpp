#include "away/idle_time.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <limits>
#include <memory>

namespace kw::away {

namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

}  // namespace

std::uint32_t x_idle_milliseconds() {
  // A connection of its own for each query: one query every half minute costs
  // little, and a server that went away in between cannot take the caller down.
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) return 0;
  int event_base = 0, error_base = 0;
  if (!XScreenSaverQueryExtension(display.get(), &event_base, &error_base)) return 0;
  std::unique_ptr<XScreenSaverInfo, int (*)(void*)> info(XScreenSaverAllocInfo(), XFree);
  if (!info) return 0;
  if (!XScreenSaverQueryInfo(display.get(), DefaultRootWindow(display.get()), info.get())) return 0;
  constexpr unsigned long kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(info->idle > kMax ? kMax : info->idle);
}

}  // namespace kw::away
