/*
 * Engages and disengages away mode on the UI thread. engage makes the full-screen overlay window,
 * sets both flags, tells the shell, then installs the keyboard filter and keeps its handle in the
 * AwayModeState slot. disengage removes the filter by that handle, closes the overlay, clears both
 * flags and tells the shell. The quiet engage, used by the idle monitor, goes on when the overlay
 * cannot be made; the other stops with a warning.
 */
#include "away/overlay.hpp"

#include <iostream>
#include <utility>

#include "away/away_state.hpp"
#include "away/keyboard_filter.hpp"
#include "host/ui_thread.hpp"
#include "platform/warning.hpp"

namespace kw::away {

namespace {

enum class OverlayFailure { Stops, Ignored };

void engage(const ShellHandle& shell, OverlayFailure on_failure) {
  KW_ON_UI_THREAD();
  // Engaging twice does nothing, which also keeps a second filter from being installed over the
  // first.
  if (away_mode_active.load()) return;
  // With Ignored, a failed overlay is passed over without a word and away mode still engages,
  // without its window.
  if (auto made = create_away_overlay(shell); !made) {
    if (on_failure == OverlayFailure::Stops) {
      platform::write_warning(fill(kCreateOverlayText, made.error()));
      return;
    }
  }
  overlay_active.exchange(true);
  away_mode_active.exchange(true);
  // Before the keyboard is taken: closing a menu of another window lets go of its grab.
  shell->away_mode_changed(true);

  // Without the state there is no slot for the handle, so no filter is installed at all.
  auto state = shell->states().try_get<AwayModeState>();
  if (!state) return;
  // Without the filter away mode stays engaged; nobody is told.
  auto hook = install_keyboard_hook(shell);
  if (!hook) return;
  auto slot = state->keyboard_hook.lock();
  if (!slot) return;  // poisoned: the filter stays, its handle is not kept
  **slot = *hook;
}

}  // namespace

// Full-screen, topmost and focused, with no frame, taskbar entry or way to close, minimize or
// resize it.
WindowOptions overlay_window_options() {
  WindowOptions options;
  options.label = kOverlayLabel;
  options.page = kOverlayPage;
  options.title = "";
  options.fullscreen = true;
  options.decorations = false;
  options.always_on_top = true;
  options.skip_taskbar = true;
  options.resizable = false;
  options.minimizable = false;
  options.closable = false;
  options.focused = true;
  return options;
}

Status create_away_overlay(const ShellHandle& shell) {
  KW_ON_UI_THREAD();
  // Any earlier overlay is closed first, so create_window never meets a window with the same
  // label.
  close_away_overlay(shell);
  if (auto made = shell->create_window(overlay_window_options()); !made)
    return fail(fill(kCreateOverlayText, made.error()));
  auto window = shell->native_window(kOverlayLabel);
  if (!window) return fail(fill(kOverlayHandleText, window.error()));
  (void)(*window)->exclude_from_capture();  // not every system can; engagement goes on regardless
  (void)(*window)->ignore_cursor_events();
  return {};
}

void close_away_overlay(const ShellHandle& shell) {
  KW_ON_UI_THREAD();
  if (!shell->has_window(kOverlayLabel)) return;
  (void)shell->close_window(kOverlayLabel);
}

Result<std::uintptr_t> install_keyboard_hook(const ShellHandle& shell) {
  KW_ON_UI_THREAD();
  // A filter that could not take the keyboard after all leaves no handle behind.
  auto forget = [weak = std::weak_ptr<Shell>(shell)](std::uintptr_t lost) {
    auto shell = weak.lock();
    auto state = shell ? shell->states().try_get<AwayModeState>() : nullptr;
    if (!state) return;
    auto slot = state->keyboard_hook.lock();
    if (slot && **slot == lost) **slot = std::nullopt;
  };
  return shell->install_keyboard_filter(kOverlayLabel, &away_keyboard_hook, forget);
}

void engage_on_ui_thread(const ShellHandle& shell) { engage(shell, OverlayFailure::Stops); }

void engage_on_ui_thread_quietly(const ShellHandle& shell) { engage(shell, OverlayFailure::Ignored); }

void disengage_on_ui_thread(const ShellHandle& shell) {
  KW_ON_UI_THREAD();
  if (auto state = shell->states().try_get<AwayModeState>()) {
    if (auto slot = state->keyboard_hook.lock()) {
      // exchange empties the slot before the filter is removed, so one handle is removed at most
      // once, however often this runs.
      if (auto handle = std::exchange(**slot, std::nullopt)) shell->remove_keyboard_filter(*handle);
    }
  }
  close_away_overlay(shell);
  overlay_active.exchange(false);
  away_mode_active.exchange(false);
  shell->away_mode_changed(false);
}

void disengage_on_ui_thread_if_engaged(const ShellHandle& shell) {
  if (!away_mode_active.load()) return;
  disengage_on_ui_thread(shell);
}

}  // namespace kw::away
