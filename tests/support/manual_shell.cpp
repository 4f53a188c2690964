/*
 * Implements Shell for tests that own the UI thread. run_on_ui_thread queues work under mutex_,
 * and run_ui drains that queue on the test thread, while emit_to_ui calls matching listeners at
 * once. Windows live in windows_ as Native objects, which record their options and count capture
 * exclusions and cursor passthroughs; window() exposes those records. Keyboard filters sit in
 * public maps keyed by handles that only grow, with loss callbacks in lost_. Each refuse_ flag
 * makes its facility fail from the moment it is set.
 */
#include "support/manual_shell.hpp"

#include "config/app_context.hpp"
#include "host/ui_thread.hpp"

namespace kw::test {

class ManualShell::Native final : public NativeWindow {
 public:
  explicit Native(const WindowOptions& options) { record.options = options; }
  // Reports a fixed 96 dpi, and icon loading always succeeds.
  unsigned dpi() override { return 96; }
  bool set_icon_from_file(const std::filesystem::path&, unsigned, IconSize) override { return true; }
  bool exclude_from_capture() override {
    ++record.capture_exclusions;
    // Counts the call but answers false, so callers see exclusion as unsupported.
    return false;
  }
  Status ignore_cursor_events() override {
    ++record.cursor_passthroughs;
    return {};
  }
  Window record;
};

ManualShell::ManualShell() = default;
ManualShell::~ManualShell() = default;

int ManualShell::run_ui() {
  int ran = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return ran;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
    ++ran;
  }
}

std::size_t ManualShell::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

const ManualShell::Window* ManualShell::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  // The pointer stays valid only until close_window erases that window.
  return it == windows_.end() ? nullptr : &it->second->record;
}

const config::ApplicationContext& ManualShell::context() {
  // Built once per process on the first call and shared by every ManualShell.
  static const config::ApplicationContext context = config::build_app_context(config::EmbeddedAssetMap());
  return context;
}

Status ManualShell::run_on_ui_thread(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  // Refused work is dropped, not queued.
  if (refuse_posts) return fail("the event loop has ended");
  queue_.push_back(std::move(work));
  return {};
}

// The core's listeners hear an event at once, on the emitting thread.
Status ManualShell::emit_to_ui(const std::string& event, const json& payload) {
  // Handlers are copied under the lock and called without it, so a handler can listen, unlisten or
  // emit without deadlocking.
  std::vector<std::function<void(const json&)>> handlers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, listener] : listeners_)
      if (listener.first == event) handlers.push_back(listener.second);
  }
  for (const auto& handler : handlers) handler(payload);
  return {};
}

std::uint64_t ManualShell::listen(const std::string& event, std::function<void(const json&)> handler) {
  std::lock_guard lock(mutex_);
  // Ids start at 1 and are never reused.
  listeners_.emplace(++last_listener_, std::make_pair(event, std::move(handler)));
  return last_listener_;
}

void ManualShell::unlisten(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

Status ManualShell::create_window(const WindowOptions& options) {
  KW_ON_UI_THREAD();
  std::lock_guard lock(mutex_);
  // Refusal is checked before duplicates, and `created` records only successes.
  if (refuse_windows) return fail("window creation refused");
  if (windows_.contains(options.label)) return fail("a window labelled `" + options.label + "` already exists");
  windows_.emplace(options.label, std::make_unique<Native>(options));
  created.push_back(options);
  return {};
}

bool ManualShell::has_window(const std::string& label) {
  KW_ON_UI_THREAD();
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

Status ManualShell::close_window(const std::string& label) {
  KW_ON_UI_THREAD();
  std::lock_guard lock(mutex_);
  // Closing an unknown label still succeeds.
  windows_.erase(label);
  return {};
}

Result<NativeWindow*> ManualShell::native_window(const std::string& label) {
  KW_ON_UI_THREAD();
  std::lock_guard lock(mutex_);
  if (refuse_native_windows) return fail("no native handle");
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(fill(kWindowNotFound, label));
  return it->second.get();
}

std::vector<std::string> ManualShell::window_labels() {
  KW_ON_UI_THREAD();
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

Result<std::uintptr_t> ManualShell::install_keyboard_filter(const std::string& label, KeyFilter filter,
                                                            KeyFilterLost lost) {
  KW_ON_UI_THREAD();
  if (refuse_keyboard) return fail("keyboard grab refused");
  // This method does not take mutex_ because has_window below takes it; holding it here would
  // deadlock. Handles start at 1, and an unknown window is recorded as "".
  filters[++last_filter_] = filter;
  filter_windows[last_filter_] = has_window(label) ? label : "";
  lost_[last_filter_] = std::move(lost);
  return last_filter_;
}

void ManualShell::remove_keyboard_filter(std::uintptr_t handle) {
  KW_ON_UI_THREAD();
  filters.erase(handle);
  filter_windows.erase(handle);
  lost_.erase(handle);
}

void ManualShell::lose_keyboard_filter(std::uintptr_t handle) {
  auto it = lost_.find(handle);
  if (it == lost_.end()) return;
  // The callback is moved out before removal erases its map entry, then called so the owner sees
  // the filter already gone. An unknown handle does nothing.
  KeyFilterLost told = std::move(it->second);
  remove_keyboard_filter(handle);
  if (told) told(handle);
}

// Always fails.
Result<std::filesystem::path> ManualShell::resource_dir() { return fail("no resource directory"); }

}  // namespace kw::test
