// A Shell for unit tests whose UI thread is the test itself (the thread that
// builds it): posted work waits in a queue until the test runs it with
// `run_ui()`. Windows, native windows and keyboard filters are recorded so
// tests can look at them, and each facility can be told to refuse.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/shell.hpp"
#include "host/ui_thread.hpp"

namespace kw::test {

class ManualShell final : public Shell {
 public:
  struct Window {
    WindowOptions options;
    int capture_exclusions = 0;
    int cursor_passthroughs = 0;
  };

  ManualShell();
  ~ManualShell() override;

  // Runs the posted work, including work posted meanwhile; answers how many ran.
  int run_ui();
  std::size_t pending() const;

  // What the shell refuses from now on.
  bool refuse_posts = false;
  bool refuse_windows = false;
  bool refuse_native_windows = false;
  bool refuse_keyboard = false;

  // Every window created so far, in order (closed ones included).
  std::vector<WindowOptions> created;
  // The installed filter per handle, and the window label it was asked for.
  std::map<std::uintptr_t, KeyFilter> filters;
  std::map<std::uintptr_t, std::string> filter_windows;
  const Window* window(const std::string& label) const;

  StateRegistry& states() override { return states_; }
  const config::ApplicationContext& context() override;
  Status run_on_ui_thread(std::function<void()> work) override;
  Status emit_to_ui(const std::string& event, const json& payload) override;
  std::uint64_t listen(const std::string& event, std::function<void(const json&)> handler) override;
  void unlisten(std::uint64_t id) override;
  Status create_window(const WindowOptions& options) override;
  bool has_window(const std::string& label) override;
  Status close_window(const std::string& label) override;
  Result<NativeWindow*> native_window(const std::string& label) override;
  std::vector<std::string> window_labels() override;
  Result<std::uintptr_t> install_keyboard_filter(const std::string& label, KeyFilter filter,
                                                 KeyFilterLost lost) override;
  // As when a grab that waited for its window fails: the filter is gone and its owner is told.
  void lose_keyboard_filter(std::uintptr_t handle);
  void remove_keyboard_filter(std::uintptr_t handle) override;
  // Each change of away mode told to the shell, in order.
  std::vector<bool> away_changes;
  // The windows open and the filters installed when away mode was last told engaged.
  std::vector<std::string> windows_when_engaged;
  std::size_t filters_when_engaged = 0;
  void away_mode_changed(bool engaged) override {
    away_changes.push_back(engaged);
    if (!engaged) return;
    windows_when_engaged = window_labels();
    filters_when_engaged = filters.size();
  }
  Result<std::filesystem::path> resource_dir() override;
  void request_exit() override {}

 private:
  class Native;
  ui_thread::Claim ui_thread_;  // the test's own thread
  StateRegistry states_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::map<std::string, std::unique_ptr<Native>> windows_;
  std::uintptr_t last_filter_ = 0;
  std::map<std::uintptr_t, KeyFilterLost> lost_;
  std::map<std::uint64_t, std::pair<std::string, std::function<void(const json&)>>> listeners_;
  std::uint64_t last_listener_ = 0;
};

}  // namespace kw::test
