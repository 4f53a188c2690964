// The away lock on an X11 display: see screen_lock.hpp.
//
// Everything the lock does after it is up runs in one place, repair(): it is
// asked for (coalesced, from an idle callback) whenever the X server reports
// something that may have broken the lock, and it puts back whatever is not as
// it should be: the layout after a change of the screen, a window of ours that
// another client moved, resized or unmapped, a window of ours that another
// client destroyed, and the stacking when another window lies above ours.
// Nothing runs while nothing happens.
//
// Every request to a window of the lock runs inside an X error trap: another
// client may destroy any of them at any moment, and an error outside a trap
// ends the program. The requests that GDK, cairo and WebKit make to the
// overlay's window outside our traps are covered by an error handler that
// lets pass only the errors of a window of the lock that no longer exists.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <unistd.h>
#undef Status  // Xlib's macro; the name is this program's own result type

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shell/gtk/held_keyboard.hpp"
#include "shell/gtk/screen_lock.hpp"

namespace kw::gtk {

namespace {

// Another client that raises its own window whenever it is covered (another
// locker, a screensaver) would otherwise restack with ours without end.
constexpr gint64 kLeastRaiseGapUs = 250'000;
// A compositing manager takes the selection before it has taken over the
// screen's windows: ours are made again once it has.
constexpr guint kRedrawAfterCompositorMs = 700;
// Fully opaque, whatever opacity rules a compositing manager applies.
constexpr unsigned long kOpaque = 0xffffffffUL;

// Inside one, no request can end the program with an X error.
class ErrorTrap {
 public:
  explicit ErrorTrap(GdkDisplay* display) : display_(display) { gdk_x11_display_error_trap_push(display); }
  ~ErrorTrap() { gdk_x11_display_error_trap_pop_ignored(display_); }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

 private:
  GdkDisplay* display_;
};

// GDK deletes the property for an opacity of 1.0, which leaves the choice to
// the compositing manager's rules (picom's inactive-opacity, xfwm4's popup
// opacity): it is set here on the X window itself.
void set_opaque(Display* display, Window window, Atom opacity) {
  XChangeProperty(display, window, opacity, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&kOpaque), 1);
}

void keep_composited(Display* display, Window window) {
  const unsigned long never = 2;
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_BYPASS_COMPOSITOR", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&never), 1);
}

bool is_opaque(Display* display, Window window, Atom opacity) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool read = XGetWindowProperty(display, window, opacity, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                                       &after, &data) == Success;
  const bool opaque = read && data && type == XA_CARDINAL && format == 32 && count == 1 &&
                      (*reinterpret_cast<const unsigned long*>(data) & kOpaque) == kOpaque;
  if (data) XFree(data);
  return opaque;
}

// Every X window the overlays of the locks now up have had. Between another
// client destroying one and GDK learning of it (its DestroyNotify), the
// toolkit's requests to it fail with BadWindow or BadDrawable, which GDK's own
// handler takes for a fault of the program and ends it for.
std::set<Window>& lock_windows() {
  static std::set<Window> windows;
  return windows;
}

int (*toolkit_error_handler)(Display*, XErrorEvent*) = nullptr;

int on_x_error(Display* display, XErrorEvent* error) {
  const bool window_gone = error->error_code == BadWindow || error->error_code == BadDrawable;
  if (window_gone && lock_windows().contains(error->resourceid)) return 0;
  return toolkit_error_handler ? toolkit_error_handler(display, error) : 0;
}

// Once for the program, after GDK has set its own handler, which every other
// error still reaches (GDK's error traps included).
void pass_errors_of_lost_lock_windows() {
  static const bool installed = [] {
    toolkit_error_handler = XSetErrorHandler(on_x_error);
    return true;
  }();
  (void)installed;
}

struct Area {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Area&) const = default;
  bool empty() const { return width <= 0 || height <= 0; }
};

Area intersect(const Area& a, const Area& b) {
  const int left = std::max(a.x, b.x), top = std::max(a.y, b.y);
  const int right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
  return {left, top, right - left, bottom - top};
}

// The parts of `screen` outside `inner` (which lies within it): up to four strips.
std::vector<Area> strips_around(const Area& screen, const Area& inner) {
  std::vector<Area> strips = {
      {screen.x, screen.y, screen.width, inner.y - screen.y},
      {screen.x, inner.y + inner.height, screen.width, screen.y + screen.height - (inner.y + inner.height)},
      {screen.x, inner.y, inner.x - screen.x, inner.height},
      {inner.x + inner.width, inner.y, screen.x + screen.width - (inner.x + inner.width), inner.height},
  };
  std::erase_if(strips, [](const Area& strip) { return strip.empty(); });
  return strips;
}

class X11ScreenLock final : public ScreenLock {
 public:
  explicit X11ScreenLock(GtkWindow* overlay);
  ~X11ScreenLock() override;

  void hold_keyboard() override { keyboard_.hold(); }
  void release_keyboard() override { keyboard_.release(); }

 private:
  struct Cover {
    Window window = 0;
    Area area;
  };

  // Where the overlay and the covers belong on the screen as it is now.
  void lay_out();
  void place_overlay(bool realized);
  void create_cover(const Area& area);
  Window new_cover_window(const Area& area);
  void remake_lost_covers();
  void overlay_realized();
  // Every window of the lock made anew, drawn as any new window is.
  void draw_again();
  void realize_overlay_again();
  void overlay_destroyed_by_another();
  static gboolean on_realize_again(gpointer self);
  void compositor_changed();
  static gboolean on_draw_again(gpointer self);
  bool ours(Window window) const;
  void keep_opaque(Window window);
  // Puts back whatever is not as it should be; see the top of this file.
  void repair();
  void request_repair();
  static gboolean on_repair(gpointer self);
  void repair_geometry();
  bool covered_by_another_window();
  void raise_all();

  void watch_root();
  void stop_watching_root();
  static GdkFilterReturn on_event(GdkXEvent* xevent, GdkEvent*, gpointer self);
  GdkFilterReturn event(const XEvent& event);
  GdkFilterReturn root_event(const XEvent& event);
  void destroyed(Window window);

  void overlay_shown();
  void overlay_hidden();
  void overlay_gone();
  Window overlay_xid() const;
  int scale() const { return gtk_widget_get_scale_factor(GTK_WIDGET(overlay_)); }

  GtkWindow* overlay_;
  GdkDisplay* display_;
  Display* xdisplay_;
  Window root_;
  Atom opacity_atom_;
  Atom compositor_atom_;        // _NET_WM_CM_S<screen>, owned by the compositing manager
  int xfixes_event_base_ = -1;  // GDK selects the owner changes of that selection
  Window overlay_window_ = 0;   // the overlay's X window while it is realized
  guint redraw_source_ = 0;
  guint realize_again_source_ = 0;
  std::vector<Window> overlay_windows_;  // every X window the overlay has had
  long root_mask_before_ = 0;
  bool watching_ = false;
  bool shown_ = false;  // GTK shows the overlay; the covers are mapped with it
  bool gone_ = false;   // the overlay was destroyed
  bool layout_changed_ = true;
  Area screen_;
  Area overlay_area_;  // in the X server's pixels
  std::vector<Cover> covers_;
  HeldKeyboard keyboard_;
  guint repair_source_ = 0;
  gint64 last_raise_us_ = 0;
  std::vector<std::pair<gpointer, gulong>> handlers_;
};

X11ScreenLock::X11ScreenLock(GtkWindow* overlay)
    : overlay_(overlay),
      display_(gtk_widget_get_display(GTK_WIDGET(overlay))),
      xdisplay_(gdk_x11_display_get_xdisplay(display_)),
      root_(gdk_x11_get_default_root_xwindow()),
      opacity_atom_(XInternAtom(xdisplay_, "_NET_WM_WINDOW_OPACITY", False)),
      compositor_atom_(
          XInternAtom(xdisplay_, ("_NET_WM_CM_S" + std::to_string(DefaultScreen(xdisplay_))).c_str(), False)),
      keyboard_(GTK_WIDGET(overlay)) {
  int opcode = 0, event_base = 0, error_base = 0;
  if (XQueryExtension(xdisplay_, "XFIXES", &opcode, &event_base, &error_base)) xfixes_event_base_ = event_base;
  auto connect = [this](gpointer instance, const char* signal, GCallback callback) {
    handlers_.emplace_back(instance, g_signal_connect_swapped(instance, signal, callback, this));
  };
  // After GTK's own realize has made the window, before it is first mapped.
  connect(overlay_, "realize", G_CALLBACK(+[](X11ScreenLock* self) { self->overlay_realized(); }));
  // Another client destroyed the overlay's window: GTK would destroy the
  // widget, page and all; it is realized again instead.
  connect(overlay_, "destroy-event", G_CALLBACK(+[](X11ScreenLock* self) -> gboolean {
            self->overlay_destroyed_by_another();
            return TRUE;
          }));
  connect(overlay_, "unrealize", G_CALLBACK(+[](X11ScreenLock* self) { self->overlay_window_ = 0; }));
  connect(overlay_, "map", G_CALLBACK(+[](X11ScreenLock* self) { self->overlay_shown(); }));
  connect(overlay_, "unmap", G_CALLBACK(+[](X11ScreenLock* self) { self->overlay_hidden(); }));
  connect(overlay_, "destroy", G_CALLBACK(+[](X11ScreenLock* self) { self->overlay_gone(); }));
  connect(overlay_, "map-event", G_CALLBACK(+[](X11ScreenLock* self) -> gboolean {
            self->keyboard_.mapped();
            self->request_repair();
            return FALSE;
          }));
  connect(overlay_, "unmap-event", G_CALLBACK(+[](X11ScreenLock* self) -> gboolean {
            self->keyboard_.lost();  // an unmapped window's grab ends with it
            self->request_repair();  // mapped again there, unless GTK hid it
            return FALSE;
          }));
  connect(overlay_, "grab-broken-event", G_CALLBACK(+[](X11ScreenLock* self) -> gboolean {
            self->keyboard_.lost();
            return FALSE;
          }));
  auto relayout = G_CALLBACK(+[](X11ScreenLock* self) {
    self->layout_changed_ = true;
    self->request_repair();
  });
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(overlay_));
  connect(screen, "size-changed", relayout);
  connect(screen, "monitors-changed", relayout);
  connect(screen, "composited-changed", G_CALLBACK(+[](X11ScreenLock* self, GdkScreen* changed) {
            if (gdk_screen_is_composited(changed)) self->compositor_changed();
          }));
  lay_out();
  place_overlay(false);
  // Not for a window manager (there is none for this window) but for whoever
  // asks the window's state: it is the screen's full-screen window.
  gtk_window_fullscreen(overlay_);
  watch_root();
}

X11ScreenLock::~X11ScreenLock() {
  if (repair_source_) g_source_remove(repair_source_);
  if (redraw_source_) g_source_remove(redraw_source_);
  if (realize_again_source_) g_source_remove(realize_again_source_);
  for (Window window : overlay_windows_) lock_windows().erase(window);
  for (auto [instance, id] : handlers_)
    if (!gone_ || instance != overlay_) g_signal_handler_disconnect(instance, id);
  overlay_gone();
}

void X11ScreenLock::overlay_gone() {
  if (gone_) return;
  gone_ = true;
  keyboard_.forget();
  stop_watching_root();
  ErrorTrap trap(display_);
  for (const Cover& cover : covers_)
    if (cover.window) XDestroyWindow(xdisplay_, cover.window);
  covers_.clear();
}

// After GTK's own realize has made the window, before it is first mapped.
void X11ScreenLock::overlay_realized() {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(overlay_));
  gdk_window_set_override_redirect(window, TRUE);
  // The mouse passes through; a window realized again has lost GTK's shape.
  cairo_region_t* nothing = cairo_region_create();
  gtk_widget_input_shape_combine_region(GTK_WIDGET(overlay_), nothing);
  cairo_region_destroy(nothing);
  overlay_window_ = gdk_x11_window_get_xid(window);
  pass_errors_of_lost_lock_windows();
  overlay_windows_.push_back(overlay_window_);
  lock_windows().insert(overlay_window_);
  ErrorTrap trap(display_);
  set_opaque(xdisplay_, overlay_window_, opacity_atom_);
  keep_composited(xdisplay_, overlay_window_);
}

void X11ScreenLock::overlay_shown() {
  shown_ = true;
  {
    ErrorTrap trap(display_);
    for (const Cover& cover : covers_)
      if (cover.window) XMapRaised(xdisplay_, cover.window);
  }
  request_repair();
}

void X11ScreenLock::overlay_hidden() {
  shown_ = false;
  ErrorTrap trap(display_);
  for (const Cover& cover : covers_)
    if (cover.window) XUnmapWindow(xdisplay_, cover.window);
}

Window X11ScreenLock::overlay_xid() const {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(overlay_));
  return window && !gdk_window_is_destroyed(window) ? gdk_x11_window_get_xid(window) : 0;
}

void X11ScreenLock::lay_out() {
  layout_changed_ = false;
  Window root = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  {
    ErrorTrap trap(display_);
    XGetGeometry(xdisplay_, root_, &root, &x, &y, &width, &height, &border, &depth);
  }
  screen_ = {0, 0, int(width), int(height)};

  // The keypad on the primary monitor (else the first the toolkit lists);
  // the covers take the rest of the root window, listed as a monitor or not.
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display_);
  if (!monitor) monitor = gdk_display_get_monitor(display_, 0);
  Area keypad = screen_;
  if (monitor) {
    GdkRectangle logical;
    gdk_monitor_get_geometry(monitor, &logical);
    const int factor = scale();
    const Area area =
        intersect(screen_, {logical.x * factor, logical.y * factor, logical.width * factor, logical.height * factor});
    if (!area.empty()) keypad = area;
  }
  overlay_area_ = keypad;

  const std::vector<Area> wanted = strips_around(screen_, keypad);
  ErrorTrap trap(display_);
  while (covers_.size() > wanted.size()) {
    if (covers_.back().window) XDestroyWindow(xdisplay_, covers_.back().window);
    covers_.pop_back();
  }
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (i == covers_.size()) {
      create_cover(wanted[i]);
    } else if (!(covers_[i].area == wanted[i])) {
      covers_[i].area = wanted[i];
      XMoveResizeWindow(xdisplay_, covers_[i].window, wanted[i].x, wanted[i].y, unsigned(wanted[i].width),
                        unsigned(wanted[i].height));
    }
  }
}

void X11ScreenLock::create_cover(const Area& area) { covers_.push_back({new_cover_window(area), area}); }

Window X11ScreenLock::new_cover_window(const Area& area) {
  ErrorTrap trap(display_);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = BlackPixel(xdisplay_, DefaultScreen(xdisplay_));
  attributes.event_mask = PropertyChangeMask;  // its opacity is kept
  const Window window =
      XCreateWindow(xdisplay_, root_, area.x, area.y, unsigned(area.width), unsigned(area.height), 0, CopyFromParent,
                    InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
  // The mouse passes through, as through the overlay.
  XShapeCombineRectangles(xdisplay_, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  const unsigned long pid = static_cast<unsigned long>(getpid());
  XChangeProperty(xdisplay_, window, XInternAtom(xdisplay_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  set_opaque(xdisplay_, window, opacity_atom_);
  keep_composited(xdisplay_, window);
  if (shown_) XMapRaised(xdisplay_, window);
  return window;
}

// A cover that another client destroyed is made again where it was.
void X11ScreenLock::remake_lost_covers() {
  ErrorTrap trap(display_);
  for (Cover& cover : covers_) {
    XWindowAttributes now{};
    if (cover.window && XGetWindowAttributes(xdisplay_, cover.window, &now)) continue;
    cover.window = new_cover_window(cover.area);
  }
}

// The overlay made again by GTK (its page stays), with the override-redirect,
// shape and opacity of the first; the keyboard is taken again for it, since
// the old window's grab went with that window.
void X11ScreenLock::realize_overlay_again() {
  GtkWidget* widget = GTK_WIDGET(overlay_);
  if (!gtk_widget_get_realized(widget)) return;
  const bool visible = gtk_widget_get_visible(widget);
  overlay_window_ = 0;
  if (visible) gtk_widget_hide(widget);
  gtk_widget_unrealize(widget);
  place_overlay(false);
  if (visible) gtk_widget_show(widget);
  keyboard_.lost();
}

// GDK has let the window go; the keyboard's grab went with it.
void X11ScreenLock::overlay_destroyed_by_another() {
  overlay_window_ = 0;
  keyboard_.lost();
  if (!realize_again_source_) realize_again_source_ = g_idle_add(on_realize_again, this);
}

gboolean X11ScreenLock::on_realize_again(gpointer self) {
  auto* lock = static_cast<X11ScreenLock*>(self);
  lock->realize_again_source_ = 0;
  if (!lock->gone_) lock->realize_overlay_again();
  return G_SOURCE_REMOVE;
}

void X11ScreenLock::draw_again() {
  if (gone_ || !shown_) return;
  {
    ErrorTrap trap(display_);
    for (Cover& cover : covers_) {
      if (cover.window) XDestroyWindow(xdisplay_, cover.window);
      cover.window = new_cover_window(cover.area);
    }
  }
  realize_overlay_again();
}

// A compositing manager that starts (or restarts, or is switched on) draws the
// windows it finds from what they hold then, which for ours may be nothing:
// they are made again once it has taken over the screen.
void X11ScreenLock::compositor_changed() {
  if (gone_) return;
  if (redraw_source_) g_source_remove(redraw_source_);
  redraw_source_ = g_timeout_add(kRedrawAfterCompositorMs, on_draw_again, this);
}

gboolean X11ScreenLock::on_draw_again(gpointer self) {
  auto* lock = static_cast<X11ScreenLock*>(self);
  lock->redraw_source_ = 0;
  lock->draw_again();
  return G_SOURCE_REMOVE;
}

bool X11ScreenLock::ours(Window window) const {
  return window && (window == overlay_window_ || std::any_of(covers_.begin(), covers_.end(), [&](const Cover& cover) {
                      return cover.window == window;
                    }));
}

void X11ScreenLock::keep_opaque(Window window) {
  ErrorTrap trap(display_);
  if (!is_opaque(xdisplay_, window, opacity_atom_)) set_opaque(xdisplay_, window, opacity_atom_);
}

// GTK's own move and resize, so that its idea of the window's size follows the
// screen; before it is realized, the size it is first shown at.
void X11ScreenLock::place_overlay(bool realized) {
  const int factor = scale();
  const Area& area = overlay_area_;
  gtk_window_move(overlay_, area.x / factor, area.y / factor);
  if (realized) {
    gtk_window_resize(overlay_, area.width / factor, area.height / factor);
  } else {
    gtk_window_set_default_size(overlay_, area.width / factor, area.height / factor);
  }
}

void X11ScreenLock::request_repair() {
  if (gone_ || repair_source_) return;
  repair_source_ = g_idle_add(on_repair, this);
}

gboolean X11ScreenLock::on_repair(gpointer self) {
  static_cast<X11ScreenLock*>(self)->repair_source_ = 0;
  static_cast<X11ScreenLock*>(self)->repair();
  return G_SOURCE_REMOVE;
}

void X11ScreenLock::repair() {
  if (gone_) return;
  if (layout_changed_) {
    lay_out();
    place_overlay(gtk_widget_get_realized(GTK_WIDGET(overlay_)));
  }
  remake_lost_covers();
  if (!shown_) return;
  repair_geometry();
  if (!covered_by_another_window()) return;
  const gint64 now = g_get_monotonic_time();
  const gint64 wait = last_raise_us_ + kLeastRaiseGapUs - now;
  if (wait > 0) {
    // Backs off: tried again once the gap has passed, when the other may have stopped.
    if (!repair_source_) repair_source_ = g_timeout_add(guint(wait / 1000 + 1), on_repair, this);
    return;
  }
  last_raise_us_ = now;
  raise_all();
}

// A window of ours that another client moved, resized or unmapped goes back.
void X11ScreenLock::repair_geometry() {
  ErrorTrap trap(display_);
  for (const Cover& cover : covers_) {
    XWindowAttributes now{};
    if (!XGetWindowAttributes(xdisplay_, cover.window, &now)) continue;
    if (!(Area{now.x, now.y, now.width, now.height} == cover.area))
      XMoveResizeWindow(xdisplay_, cover.window, cover.area.x, cover.area.y, unsigned(cover.area.width),
                        unsigned(cover.area.height));
    if (now.map_state == IsUnmapped) XMapRaised(xdisplay_, cover.window);
  }

  GdkWindow* overlay = gtk_widget_get_window(GTK_WIDGET(overlay_));
  if (!overlay || gdk_window_is_destroyed(overlay)) return;
  XWindowAttributes now{};
  if (!XGetWindowAttributes(xdisplay_, gdk_x11_window_get_xid(overlay), &now)) return;
  const int factor = scale();
  const Area& area = overlay_area_;
  if (!(Area{now.x, now.y, now.width, now.height} == area))
    gdk_window_move_resize(overlay, area.x / factor, area.y / factor, area.width / factor, area.height / factor);
  if (now.map_state == IsUnmapped && gtk_widget_get_visible(GTK_WIDGET(overlay_))) {
    // Unmapped behind GTK's back, which still counts it as shown: GDK is told
    // it is hidden, then it is shown again.
    gdk_window_hide(overlay);
    gdk_window_show(overlay);
  }
}

// Whether a shown window of another client lies above one of ours.
bool X11ScreenLock::covered_by_another_window() {
  ErrorTrap trap(display_);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(xdisplay_, root_, &root, &parent, &children, &count)) return false;
  const Window overlay = overlay_xid();
  auto ours = [&](Window window) {
    return window == overlay ||
           std::any_of(covers_.begin(), covers_.end(), [&](const Cover& cover) { return cover.window == window; });
  };
  bool covered = false;
  std::size_t lowest_of_ours = count;
  for (std::size_t i = 0; i < count; ++i)  // bottom to top
    if (ours(children[i])) {
      lowest_of_ours = i;
      break;
    }
  for (std::size_t i = lowest_of_ours + 1; i < count && !covered; ++i) {
    if (ours(children[i])) continue;
    XWindowAttributes other{};
    covered = XGetWindowAttributes(xdisplay_, children[i], &other) && other.map_state == IsViewable &&
              other.c_class == InputOutput;
  }
  if (children) XFree(children);
  return covered;
}

void X11ScreenLock::raise_all() {
  ErrorTrap trap(display_);
  for (const Cover& cover : covers_)
    if (cover.window) XRaiseWindow(xdisplay_, cover.window);
  if (Window overlay = overlay_xid()) XRaiseWindow(xdisplay_, overlay);
}

// The root window's substructure: every top-level window mapped, unmapped,
// moved, resized, restacked or destroyed, ours and other clients' alike; and
// every event of the display, for the compositing manager's selection and the
// opacity of our windows (the covers are no windows of GDK's).
void X11ScreenLock::watch_root() {
  ErrorTrap trap(display_);
  XWindowAttributes root{};
  XGetWindowAttributes(xdisplay_, root_, &root);
  root_mask_before_ = root.your_event_mask;
  XSelectInput(xdisplay_, root_, root_mask_before_ | SubstructureNotifyMask | StructureNotifyMask);
  gdk_window_add_filter(nullptr, on_event, this);
  watching_ = true;
}

void X11ScreenLock::stop_watching_root() {
  if (!std::exchange(watching_, false)) return;
  gdk_window_remove_filter(nullptr, on_event, this);
  ErrorTrap trap(display_);
  XSelectInput(xdisplay_, root_, root_mask_before_);
}

GdkFilterReturn X11ScreenLock::on_event(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  return static_cast<X11ScreenLock*>(self)->event(*static_cast<XEvent*>(xevent));
}

GdkFilterReturn X11ScreenLock::event(const XEvent& event) {
  if (xfixes_event_base_ >= 0 && event.type == xfixes_event_base_ + XFixesSelectionNotify) {
    // GDK's own signal tells only of compositing switched on or off, not of one
    // compositing manager replacing another (a restart).
    const auto& owner = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
    if (owner.selection == compositor_atom_ && owner.owner != None) compositor_changed();
    return GDK_FILTER_CONTINUE;
  }
  if (event.type == PropertyNotify) {
    if (event.xproperty.atom == opacity_atom_ && ours(event.xproperty.window)) keep_opaque(event.xproperty.window);
    return GDK_FILTER_CONTINUE;
  }
  return event.xany.window == root_ ? root_event(event) : GDK_FILTER_CONTINUE;
}

// A cover destroyed behind our back is made again by repair().
void X11ScreenLock::destroyed(Window window) {
  if (!ours(window)) return;
  for (Cover& cover : covers_)
    if (cover.window == window) cover.window = 0;
  request_repair();
}

GdkFilterReturn X11ScreenLock::root_event(const XEvent& event) {
  Window about = 0;  // the window the event is about
  switch (event.type) {
    case ConfigureNotify:
      about = event.xconfigure.window;
      if (about == root_) layout_changed_ = true;  // the screen's size
      break;
    case MapNotify:
      about = event.xmap.window;
      break;
    case UnmapNotify:
      about = event.xunmap.window;
      break;
    case CirculateNotify:
      about = event.xcirculate.window;
      break;
    case ReparentNotify:
      about = event.xreparent.window;
      break;
    case DestroyNotify:
      destroyed(event.xdestroywindow.window);
      return (root_mask_before_ & SubstructureNotifyMask) ? GDK_FILTER_CONTINUE : GDK_FILTER_REMOVE;
    case CreateNotify:
    case GravityNotify:
      return (root_mask_before_ & SubstructureNotifyMask) ? GDK_FILTER_CONTINUE : GDK_FILTER_REMOVE;
    default:
      return GDK_FILTER_CONTINUE;
  }
  request_repair();
  // What the root's substructure tells of its children was asked for here
  // alone: GDK never saw such events and takes them for the root's own.
  const bool child = about != root_;
  return child && !(root_mask_before_ & SubstructureNotifyMask) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
}

}  // namespace

std::unique_ptr<ScreenLock> x11_screen_lock(GtkWindow* overlay) { return std::make_unique<X11ScreenLock>(overlay); }

std::unique_ptr<ScreenLock> ScreenLock::around(GtkWindow* overlay) {
  if (GDK_IS_X11_DISPLAY(gtk_widget_get_display(GTK_WIDGET(overlay)))) return x11_screen_lock(overlay);
  return wayland_screen_lock(overlay);
}

}  // namespace kw::gtk
