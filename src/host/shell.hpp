// The running shell as the core sees it: windows, events, the state registry,
// the resource directory, the UI thread and the plugins. Two implementations:
// the GTK/WebKit desktop shell and the loopback browser shell used by tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "host/state_registry.hpp"

namespace kw::config {
struct ApplicationContext;
}

namespace kw {

using json = nlohmann::json;

struct WindowOptions {
  std::string label;
  std::string page;  // an asset key, e.g. "/index.html"
  std::string title;
  int width = 0, height = 0;          // logical pixels; 0 = shell's choice
  int min_width = 0, min_height = 0;  // 0 = none
  bool fullscreen = false;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool resizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focused = true;
};

// The one answer for a window label that names no open window.
inline constexpr const char* kWindowNotFound = "window `{}` not found";

enum class IconSize { Small, Big };

// A window of the running shell, as the setup step and away mode need it.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  // Dots per inch of the window's monitor (96 × scale); 0 when unknown.
  virtual unsigned dpi() = 0;
  // Loads an icon of `pixels` square from the ICO file and sets it; false when it does not load.
  virtual bool set_icon_from_file(const std::filesystem::path& ico, unsigned pixels, IconSize which) = 0;
  // Excludes the window from screen captures; answers whether the system agreed.
  virtual bool exclude_from_capture() = 0;
  // Lets mouse input pass through to the windows beneath.
  virtual Status ignore_cursor_events() = 0;
};

// Decides for each key event (Windows virtual-key code) whether it may pass.
using KeyFilter = bool (*)(std::uint32_t virtual_key);
// Told, on the UI thread, that the filter with this handle could not take the
// keyboard after all (a grab that had to wait for its window failed); the
// handle is void from then on.
using KeyFilterLost = std::function<void(std::uintptr_t handle)>;

enum class RunEvent { ExitRequested, Exit, Other };

class Shell {
 public:
  virtual ~Shell() = default;

  virtual StateRegistry& states() = 0;
  // The built-in configuration the shell was built from.
  virtual const config::ApplicationContext& context() = 0;

  // Posts work to the UI thread; never waits for it. An error when the loop is gone.
  virtual Status run_on_ui_thread(std::function<void()> work) = 0;
  // Sends an event to every page that listens for it and to the core's listeners.
  virtual Status emit_to_ui(const std::string& event, const json& payload) = 0;
  // The core's own listener of `event` (emitted by the core or a page); `handler`
  // runs on the UI thread. Answers an id for unlisten.
  virtual std::uint64_t listen(const std::string& event, std::function<void(const json& payload)> handler) = 0;
  virtual void unlisten(std::uint64_t id) = 0;

  // Window work: UI thread only (the desktop shell checks it in test and debug builds).
  virtual Status create_window(const WindowOptions& options) = 0;
  virtual bool has_window(const std::string& label) = 0;
  virtual Status close_window(const std::string& label) = 0;
  virtual Result<NativeWindow*> native_window(const std::string& label) = 0;
  virtual std::vector<std::string> window_labels() = 0;

  // Grabs the whole keyboard for `label`'s window and runs `filter` on every
  // key event before the page sees it; with no such window the keyboard is
  // grabbed for a window of the shell's own, where every key ends. Answers a
  // handle for removal.
  virtual Result<std::uintptr_t> install_keyboard_filter(const std::string& label, KeyFilter filter,
                                                         KeyFilterLost lost) = 0;
  virtual void remove_keyboard_filter(std::uintptr_t handle) = 0;

  // Away mode has been engaged (true) or lifted (false); UI thread. The desktop
  // shell takes every window of the program but the away lock's off the screen
  // while engaged and puts them back as they were once lifted.
  virtual void away_mode_changed(bool engaged) { (void)engaged; }

  // The directory holding the program's resources; an error in a build tree.
  virtual Result<std::filesystem::path> resource_dir() = 0;

  // Asks the loop to end; the run events follow.
  virtual void request_exit() = 0;
};

using ShellHandle = std::shared_ptr<Shell>;

// The shell's resource directory when the program has one (an installed tree).
inline std::optional<std::filesystem::path> resource_dir_of(Shell& shell) {
  auto dir = shell.resource_dir();
  return dir ? std::optional(*dir) : std::nullopt;
}

}  // namespace kw
