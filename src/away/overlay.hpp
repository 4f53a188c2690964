// The overlay window, the keyboard filter and the four closures that engage
// and disengage away mode. Everything here runs on the UI thread; other
// threads post the closures with run_on_ui_thread and never wait for them.
#pragma once

#include <cstdint>

#include "common/result.hpp"
#include "host/shell.hpp"

namespace kw::away {

inline constexpr const char* kOverlayLabel = "away-overlay";
inline constexpr const char* kOverlayPage = "/away-overlay.html";
inline constexpr const char* kCreateOverlayText = "Failed to create overlay: {}";
inline constexpr const char* kOverlayHandleText = "Failed to get overlay hwnd: {}";

// The overlay window's settings: borderless full screen, above the others,
// not in the taskbar, not resizable, minimizable or closable by the user.
WindowOptions overlay_window_options();

// Closes any earlier overlay, then builds a fresh one that lets the mouse through.
Status create_away_overlay(const ShellHandle& shell);
// Asks the shell to close the overlay window, if there is one; errors are ignored.
void close_away_overlay(const ShellHandle& shell);
// Grabs the keyboard for the overlay (or, without one, for a window of the
// shell's own) and runs `away_keyboard_hook` on each key.
Result<std::uintptr_t> install_keyboard_hook(const ShellHandle& shell);

// Engages unless engaged; an overlay failure is written to standard error and stops it.
void engage_on_ui_thread(const ShellHandle& shell);
// Engages unless engaged; an overlay failure is ignored and the flags are set anyway.
void engage_on_ui_thread_quietly(const ShellHandle& shell);
// Removes the filter and the overlay, then clears the flags.
void disengage_on_ui_thread(const ShellHandle& shell);
void disengage_on_ui_thread_if_engaged(const ShellHandle& shell);

}  // namespace kw::away
