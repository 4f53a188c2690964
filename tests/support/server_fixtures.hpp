// Fixtures for the local AI server tests: a shell that records the events it
// is asked to send and has a resource directory of the test's choosing, a
// loopback HTTP server that records what it was sent, a runner for command
// tasks, and the fake uv / nvidia-smi scripts.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/shell.hpp"
#include "runtime/task.hpp"

namespace kw::test {

class EventRecordingShell final : public Shell {
 public:
  // The resource directory; none: the shell reports an error, as in a build tree.
  std::optional<std::filesystem::path> resources;
  // What emit_to_ui answers.
  bool refuse_events = false;

  // The payloads emitted under `event`, in order.
  std::vector<json> payloads(const std::string& event) const;
  std::size_t event_count() const;

  StateRegistry& states() override { return states_; }
  const config::ApplicationContext& context() override;
  Status run_on_ui_thread(std::function<void()> work) override;
  Status emit_to_ui(const std::string& event, const json& payload) override;
  std::uint64_t listen(const std::string&, std::function<void(const json&)>) override {
    return 0;
  }  // no core listeners here
  void unlisten(std::uint64_t) override {}
  Status create_window(const WindowOptions&) override { return fail("no windows here"); }
  bool has_window(const std::string&) override { return false; }
  Status close_window(const std::string&) override { return {}; }
  Result<NativeWindow*> native_window(const std::string&) override { return fail("no windows here"); }
  std::vector<std::string> window_labels() override { return {}; }
  Result<std::uintptr_t> install_keyboard_filter(const std::string&, KeyFilter, KeyFilterLost) override {
    return fail("no keyboard here");
  }
  void remove_keyboard_filter(std::uintptr_t) override {}
  Result<std::filesystem::path> resource_dir() override;
  void request_exit() override {}

 private:
  StateRegistry states_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json>> events_;
};

// Runs a task on a worker, as the dispatcher does, and waits for its value.
template <typename T>
T await_task(runtime::Task<T> task) {
  // The promise is shared with the worker: it may still be inside set_value
  // when this thread has its value and returns.
  auto done = std::make_shared<std::promise<T>>();
  auto value = done->get_future();
  auto shared = std::make_shared<runtime::Task<T>>(std::move(task));
  runtime::workers().post([shared, done] { std::move(*shared).start([done](T v) { done->set_value(std::move(v)); }); });
  return value.get();
}

// An HTTP server on 127.0.0.1 at a free port; add routes with `routes()`
// before `start()`. Records every request that a route answered.
class LoopbackHttpServer {
 public:
  struct Seen {
    std::string method;
    std::string target;  // path and query as sent
    std::string body;
    httplib::Headers headers;
  };

  LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;
  ~LoopbackHttpServer();

  httplib::Server& routes() { return server_; }
  void start();
  std::uint16_t port() const { return port_; }
  std::vector<Seen> requests() const;

 private:
  httplib::Server server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

// The test scripts in tests/unit/server/fixtures.
std::filesystem::path server_fixture(const std::string& name);

// Every call a fake uv recorded into `record_dir`: its arguments, working
// directory and environment.
struct RecordedCall {
  std::vector<std::string> args;
  std::string cwd;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> env_value(const std::string& name) const;
};
std::vector<RecordedCall> recorded_calls(const std::filesystem::path& record_dir);

// A directory holding `name` as a link to `target` (for putting on PATH).
void link_as(const std::filesystem::path& dir, const std::string& name, const std::filesystem::path& target);

}  // namespace kw::test
