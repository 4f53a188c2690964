// Holding the whole keyboard of an X11 display for one window of ours from
// hold() until release(), whatever other clients do: a grab that is lost (the
// window unmapped, a grab-broken event) or refused (another client holds the
// keyboard) is taken again as soon as it can be.
#pragma once

#include <gtk/gtk.h>

namespace kw::gtk {

class HeldKeyboard {
 public:
  // For a GTK window, whose owner reports its map, unmap and grab-broken events.
  explicit HeldKeyboard(GtkWidget* window) : widget_(window) {}
  // For a bare window of GDK's (no widget), mapped by its owner.
  explicit HeldKeyboard(GdkWindow* window) : window_(window) {}
  HeldKeyboard(const HeldKeyboard&) = delete;
  HeldKeyboard& operator=(const HeldKeyboard&) = delete;
  ~HeldKeyboard() { forget(); }

  // Takes the keyboard now, or as soon as the window can have it. A refusal
  // is written once to standard error and tried again until it succeeds.
  void hold();
  // Gives the keyboard back.
  void release();
  // The window is gone, and its grab with it.
  void forget();
  bool holding() const { return holding_; }

  // The window was mapped: a grab that waits is tried at once.
  void mapped();
  // The window was unmapped without a release (by another client): it is
  // mapped again and the keyboard taken again.
  void unmapped();
  // The grab ended without a release (a grab-broken event).
  void lost();

 private:
  GdkWindow* window() const;
  void attempt();
  void retry_later();
  void stop_retrying();
  static gboolean on_retry(gpointer self);

  GtkWidget* widget_ = nullptr;
  GdkWindow* window_ = nullptr;
  bool holding_ = false;
  bool grabbed_ = false;
  bool off_screen_ = false;  // unmapped while held
  bool told_ = false;        // the refusal of this hold was written
  guint retry_ = 0;
};

}  // namespace kw::gtk
