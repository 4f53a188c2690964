/*
 * Runs the program without native windows: a BrowserShell serves pages on loopback HTTP, takes
 * command calls on POST /invoke and streams events to pages as server-sent events on /events. HTTP
 * worker threads never route commands themselves; they post work to a queue that run_loop drains
 * on the claimed UI thread, and they block on a promise until the command answers. Windows are
 * entries in a map under their own mutex. Events for a window are appended to each matching
 * subscriber's pending queue under a third mutex and flushed by that stream's content provider.
 * build_shell starts a signal thread, binds the port and returns a BrowserApp whose run() enters
 * the loop until exit is requested.
 */
#include "shell/browser/browser_shell.hpp"

#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "host/ui_thread.hpp"
#include "platform/paths.hpp"
#include "shell/answer_bytes.hpp"
#include "shell/browser/browser_plugins.hpp"
#include "shell/page_script.hpp"
#include "shell/plugin_route.hpp"
#include "shell/plugins/groups.hpp"

namespace kw::browser {

using commands::CommandResult;

namespace {

// A stream that has no event for this long writes an SSE comment line instead, so the connection
// keeps carrying traffic.
constexpr auto kSseKeepAlive = std::chrono::seconds(15);
// An /invoke request waits this long for the command's answer before replying 504.
constexpr auto kInvokeTimeout = std::chrono::minutes(30);
// listen_http polls is_running once per millisecond, so it gives up after 5000 polls, about five
// seconds or a little more.
constexpr int kListenWaitMs = 5000;

// Pages and the windows they belong to.
std::string window_for_page(const std::string& path) { return path == "/away-overlay.html" ? "away-overlay" : "main"; }

// Builds the script injected into each page: invoke posts {cmd, args, window} to /invoke and
// resolves with `ok` or rejects with `error`; ensureEvents opens one EventSource per page and
// resolves when it opens, passing each parsed message to ipc.onEvent, which is not set here. The
// label goes through json dump, so quotes or backslashes in it still make a valid string literal;
// for example, main is written as "main".
std::string transport_prelude(const std::string& label) {
  return "window.__KESTRELWAY_IPC__ = (() => {\n"
         "  const label = " +
         json(label).dump() +
         ";\n"
         "  let opened = null;\n"
         "  const ipc = {\n"
         "    windowLabel: label,\n"
         "    invoke(cmd, args) {\n"
         "      return fetch('/invoke', { method: 'POST', headers: { 'Content-Type': 'application/json' },\n"
         "        body: JSON.stringify({ cmd, args: args ?? {}, window: label }) })\n"
         "        .then((r) => r.json())\n"
         "        .then((r) => ('error' in r ? Promise.reject(r.error) : r.ok));\n"
         "    },\n"
         "    ensureEvents() {\n"
         "      if (!opened) opened = new Promise((resolve) => {\n"
         "        const source = new EventSource('/events?window=' + encodeURIComponent(label));\n"
         "        source.onopen = () => resolve();\n"
         "        source.onmessage = (e) => ipc.onEvent(JSON.parse(e.data));\n"
         "      });\n"
         "      return opened;\n"
         "    },\n"
         "  };\n"
         "  return ipc;\n"
         "})();";
}

// Answers for a window with no surface: a fixed 96 dpi, no capture exclusion, and cursor
// passthrough accepted without effect. Setting an icon only checks the file and records the pixel
// size for the chosen slot.
class BrowserNativeWindow final : public NativeWindow {
 public:
  unsigned dpi() override { return 96; }
  bool set_icon_from_file(const std::filesystem::path& ico, unsigned pixels, IconSize which) override {
    std::error_code ec;
    // A missing path, a directory or a filesystem error reported through ec gives false and leaves
    // both recorded sizes unchanged.
    if (!std::filesystem::is_regular_file(ico, ec)) return false;
    (which == IconSize::Small ? small_ : big_) = pixels;
    return true;
  }
  bool exclude_from_capture() override { return false; }
  Status ignore_cursor_events() override { return {}; }

 private:
  unsigned small_ = 0, big_ = 0;
};

// One open window: the native object handed out by native_window and the state that the window
// plugin reads and changes.
struct OpenWindow {
  BrowserNativeWindow native;
  VirtualWindow state;
};

// One server-sent event stream.
struct Subscriber {
  // The label from the ?window= query; deliver matches it exactly.
  std::string window;
  // Serialised events waiting for the stream's next write: deliver appends them and the content
  // provider drains them in order, both under sse_mutex_.
  std::deque<std::string> pending;
  // Set at exit; after that deliver stops queueing to this stream and the provider ends it.
  bool closed = false;
};

// The shell must be created through make_shared, because commands and run events carry it as a
// ShellHandle obtained with shared_from_this.
class BrowserShell final : public Shell, public BrowserWindows, public std::enable_shared_from_this<BrowserShell> {
 public:
  // The route's event sink forwards events addressed to a window to deliver, so they reach that
  // window's SSE streams. Shared plugins are registered before the browser-only ones.
  BrowserShell(ShellBuilder builder, config::ApplicationContext context)
      : builder_(std::move(builder)),
        context_(std::move(context)),
        route_(shell::kNotInBrowserShell, [this](const std::string& window, const std::string& event,
                                                 const json& payload) { deliver(window, event, payload); }) {
    shell::register_shared_plugins(route_);
    register_browser_plugins(route_, *this);
  }

  StateRegistry& states() override { return *builder_.states; }
  const config::ApplicationContext& context() override { return context_; }

  // Fails once the loop has ended, so late work is refused rather than queued with nobody to run
  // it.
  Status run_on_ui_thread(std::function<void()> work) override {
    std::lock_guard lock(queue_mutex_);
    if (loop_ended_) return fail("the event loop has ended");
    queue_.push_back(std::move(work));
    queue_wake_.notify_one();
    return {};
  }

  Status emit_to_ui(const std::string& event, const json& payload) override {
    // Emitting is itself posted, so listeners run on the loop thread; event and payload are copied
    // into the closure because the caller's references may be gone by then.
    return run_on_ui_thread([this, event, payload] { route_.events().emit(event, payload); });
  }

  std::uint64_t listen(const std::string& event, std::function<void(const json&)> handler) override {
    // Core listeners are kept by the route's event hub directly, without going through the queue.
    return route_.events().listen_core(event, std::move(handler));
  }
  void unlisten(std::uint64_t id) override { route_.events().unlisten_core(id); }

  Status create_window(const WindowOptions& options) override {
    std::lock_guard lock(windows_mutex_);
    // A duplicate label fails and leaves the existing window as it is.
    if (windows_.contains(options.label)) return fail("a window labelled `" + options.label + "` already exists");
    open_window(options);
    return {};
  }
  bool has_window(const std::string& label) override {
    std::lock_guard lock(windows_mutex_);
    return windows_.contains(label);
  }
  Status close_window(const std::string& label) override {
    {
      std::lock_guard lock(windows_mutex_);
      if (label == "main") return {};  // closing the main window asks to exit; the browser shell keeps it
      // An unknown label also succeeds without effect; only a window that was actually removed has
      // its page dropped, and that happens outside the windows' lock.
      if (!windows_.erase(label)) return {};
    }
    route_.drop_page(label);
    return {};
  }
  Result<NativeWindow*> native_window(const std::string& label) override {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail(fill(kWindowNotFound, label));
    // The pointer points into the map entry and is valid only until close_window erases that
    // label.
    return &it->second->native;
  }
  std::vector<std::string> window_labels() override {
    std::lock_guard lock(windows_mutex_);
    std::vector<std::string> labels;
    // Labels come out in the map's key order, alphabetical, not opening order; labels_by_opening
    // gives opening order.
    for (const auto& [label, window] : windows_) labels.push_back(label);
    return labels;
  }

  Result<std::uintptr_t> install_keyboard_filter(const std::string& label, KeyFilter filter, KeyFilterLost) override {
    if (!has_window(label)) return fail(fill(kWindowNotFound, label));
    // Only one filter is kept: a new install replaces the previous filter, and the first handle is
    // 1. The lost callback is not kept.
    keyboard_filter_ = filter;
    return ++filter_handles_;
  }
  void remove_keyboard_filter(std::uintptr_t handle) override {
    // Only the latest handle clears the filter; an older handle, whose filter was already
    // replaced, has no effect.
    if (handle == filter_handles_) keyboard_filter_ = nullptr;
  }

  Result<std::filesystem::path> resource_dir() override { return platform::installed_resource_dir(); }

  // `use` runs while windows_mutex_ is held, so it must not call any method here that takes that
  // lock again, since a std::mutex is not recursive.
  bool with_window(const std::string& label, const std::function<void(VirtualWindow&)>& use) override {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    use(it->second->state);
    return true;
  }

  std::vector<std::string> labels_by_opening() override {
    std::lock_guard lock(windows_mutex_);
    std::vector<const OpenWindow*> open;
    for (const auto& [label, window] : windows_) open.push_back(window.get());
    // For example, main opened first (1) and away-overlay second (2) give [main, away-overlay],
    // and the last label counts as focused.
    std::sort(open.begin(), open.end(), [](auto* a, auto* b) { return a->state.opened < b->state.opened; });
    std::vector<std::string> labels;
    for (const OpenWindow* window : open) labels.push_back(window->state.options.label);
    return labels;
  }

  void request_exit() override {
    std::lock_guard lock(queue_mutex_);
    // Only sets the flag; run_loop checks it before taking the next item, so work that is already
    // running finishes first.
    exit_requested_ = true;
    queue_wake_.notify_one();
  }

  Status listen_http() {
    install_routes();
    const char* env = std::getenv("KESTRELWAY_AI_SHELL_PORT");
    int port = env && *env ? std::atoi(env) : 0;
    if (port > 0) {
      if (!server_.bind_to_port("127.0.0.1", port)) return fail("cannot listen on 127.0.0.1:" + std::to_string(port));
      port_ = port;
    } else {
      port_ = server_.bind_to_any_port("127.0.0.1");
      if (port_ <= 0) return fail("cannot listen on 127.0.0.1");
    }
    // The thread uses this shell; run_loop joins it at exit.
    server_thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Not listening yet: a stop() now would be lost and the join at exit would hang.
    for (int waited = 0; !server_.is_running(); ++waited) {
      if (waited == kListenWaitMs) {
        // Destroying a joinable std::thread would terminate the process, so the thread is detached
        // before failing.
        server_thread_.detach();
        return fail("cannot listen on 127.0.0.1:" + std::to_string(port_));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
  }

  // The main window is opened before setup runs, so setup can see it. Each queued item then runs
  // with the queue lock released, so work may post more work without deadlock. At exit,
  // ExitRequested is sent, then streams close, the server stops and is joined, and only then is
  // loop_ended_ set. Work posted during that shutdown is queued but never run.
  int run_loop(const std::function<void(ShellHandle, RunEvent)>& on_event) {
    ui_thread::Claim ui_thread;  // the loop's thread runs the posted work
    ShellHandle self = shared_from_this();
    {
      std::lock_guard lock(windows_mutex_);
      open_window(context_.config.main_window);
    }
    if (builder_.setup) builder_.setup(self);
    std::cout << "shell listening on http://127.0.0.1:" << port_ << "/" << std::endl;

    std::unique_lock lock(queue_mutex_);
    for (;;) {
      // The predicate handles spurious wakeups; an exit request takes priority over pending work.
      queue_wake_.wait(lock, [this] { return exit_requested_ || !queue_.empty(); });
      if (exit_requested_) break;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
    lock.unlock();
    on_event(self, RunEvent::ExitRequested);
    {
      std::lock_guard sse(sse_mutex_);
      // Each provider waiting on sse_wake_ wakes, sees closed and ends its stream.
      for (auto& sub : subscribers_) sub->closed = true;
      sse_wake_.notify_all();
    }
    server_.stop();
    if (server_thread_.joinable()) server_thread_.join();
    {
      std::lock_guard queue(queue_mutex_);
      loop_ended_ = true;
    }
    on_event(self, RunEvent::Exit);
    return 0;
  }

 private:
  void install_routes() {
    auto serve_asset = [this](const httplib::Request& req, httplib::Response& res) {
      // A missing asset gets a plain-text 404.
      auto body = context_.assets.read(req.path);
      if (!body) {
        res.status = 404;
        res.set_content("Not Found", "text/plain");
        return;
      }
      std::string type(config::mime_type(req.path));
      // Only HTML pages get the IPC script, built for the page's window: /away-overlay.html
      // belongs to "away-overlay", any other page to "main".
      if (type == "text/html") {
        std::string window = window_for_page(req.path);
        // A page (re)loaded into its window starts without the resources of the page before it.
        (void)run_on_ui_thread([this, window] { route_.resources().drop_owner(window); });
        *body = shell::inject_into_html(*body, shell::global_api_script(transport_prelude(window)));
      }
      // With no-store, every reload fetches the page again, so the resource drop and the injection
      // run again.
      res.set_header("Cache-Control", "no-store");
      res.set_content(std::move(*body), type);
    };
    server_.Get("/index.html", serve_asset);
    server_.Get("/away-overlay.html", serve_asset);
    // A regex route: any path under /assets/ with at least one character after the slash.
    server_.Get(R"(/assets/.+)", serve_asset);

    server_.Post("/invoke", [this](const httplib::Request& req, httplib::Response& res) {
      // Parsing without exceptions gives a discarded value on bad JSON, which is not an object and
      // so gets the 400 reply.
      json body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("cmd") || !body["cmd"].is_string()) {
        res.status = 400;
        res.set_content(json{{"error", "expected {\"cmd\": <name>, \"args\": <object>}"}}.dump(), "application/json");
        return;
      }
      commands::CommandCall call;
      call.name = body["cmd"].get<std::string>();
      // Missing args become an empty object; args of any other JSON type are passed on as they
      // are.
      call.args = body.value("args", json::object());
      // A missing window, or one that is not a string, falls back to "main".
      call.window = body.contains("window") && body["window"].is_string() ? body["window"].get<std::string>() : "main";
      call.shell = shared_from_this();
      // The promise is shared with respond, so the loop thread can set the answer even after this
      // request has timed out and returned.
      auto answer = std::make_shared<std::promise<CommandResult>>();
      auto future = answer->get_future();
      call.respond = [answer](CommandResult result) { answer->set_value(std::move(result)); };
      auto posted = run_on_ui_thread([this, call = std::move(call)]() mutable {
        route_.route(std::move(call), builder_.command_handler, context_);
      });
      // Posting fails only after the loop has ended; the client then gets 503 with that error
      // text.
      if (!posted) {
        res.status = 503;
        res.set_content(json{{"error", posted.error()}}.dump(), "application/json");
        return;
      }
      // This HTTP worker thread stays blocked until the command responds or the timeout passes; a
      // 504 has an empty body.
      if (future.wait_for(kInvokeTimeout) != std::future_status::ready) {
        res.status = 504;
        return;
      }
      auto result = future.get();
      // Binary values become number arrays because the reply is JSON text; for example, the bytes
      // 1 and 2 reply as {"ok":[1,2]}.
      json out = result ? json{{"ok", shell::bytes_as_numbers(*result)}} : json{{"error", result.error()}};
      res.set_content(out.dump(), "application/json");
    });

    server_.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
      std::string window = req.has_param("window") ? req.get_param_value("window") : "main";
      // A window must have the event-listen permission to subscribe; a refused window gets 403 and
      // no subscriber is created.
      if (!config::plugin_command_allowed(context_.permissions, config::plugin::kEventListen, window)) {
        res.status = 403;
        res.set_content(json{{"error", "events are not allowed on window \"" + window + "\""}}.dump(),
                        "application/json");
        return;
      }
      // The subscriber is registered before streaming starts, so deliver queues events for it from
      // this point on.
      auto sub = std::make_shared<Subscriber>();
      sub->window = window;
      {
        std::lock_guard lock(sse_mutex_);
        subscribers_.insert(sub);
      }
      res.set_header("Cache-Control", "no-store");
      res.set_chunked_content_provider(
          "text/event-stream",
          [this, sub](size_t, httplib::DataSink& sink) {
            std::unique_lock lock(sse_mutex_);
            // The 14 is the length of ": keep-alive\n\n", an SSE comment that EventSource ignores.
            if (!sse_wake_.wait_for(lock, kSseKeepAlive, [&] { return sub->closed || !sub->pending.empty(); })) {
              lock.unlock();
              return sink.write(": keep-alive\n\n", 14);
            }
            // closed wins over pending events: events queued at exit are dropped, and returning
            // false ends the stream.
            if (sub->closed) return false;
            std::string chunk;
            // All pending events go out in one chunk, each as a data line followed by a blank
            // line; for example, two events A and B give "data: A\n\ndata: B\n\n".
            while (!sub->pending.empty()) {
              chunk += "data: " + sub->pending.front() + "\n\n";
              sub->pending.pop_front();
            }
            // The lock is released before writing, so a slow client does not hold up deliver or
            // the other streams.
            lock.unlock();
            return sink.write(chunk.data(), chunk.size());
          },
          [this, sub](bool) {
            // Runs whenever the stream ends, including a dropped connection, so the stream stops
            // collecting events.
            std::lock_guard lock(sse_mutex_);
            subscribers_.erase(sub);
          });
    });

    server_.Get("/windows", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(json{{"windows", window_labels()}}.dump(), "application/json");
    });
  }

  // Windows' lock held.
  void open_window(const WindowOptions& options) {
    auto window = std::make_unique<OpenWindow>();
    // Each window gets the next opening number, starting at 1; emplace does not replace, so a
    // label that is already present keeps its old entry.
    window->state = VirtualWindow{.options = options, .opened = ++windows_opened_};
    windows_.emplace(options.label, std::move(window));
  }

  // One event to every event stream of `window`.
  void deliver(const std::string& window, const std::string& event, const json& payload) {
    // The payload is serialised once and the same text is queued for every matching stream; for
    // example, event "x" with payload 1 becomes {"event":"x","payload":1}.
    std::string data = json{{"event", event}, {"payload", payload}}.dump();
    std::lock_guard lock(sse_mutex_);
    for (auto& sub : subscribers_)
      if (!sub->closed && sub->window == window) sub->pending.push_back(data);
    // Every waiting provider wakes; those for other windows find nothing new and wait again.
    sse_wake_.notify_all();
  }

  ShellBuilder builder_;
  config::ApplicationContext context_;
  // The constructor's initializer replaces this default, so the event sink is always set.
  shell::PluginRoute route_{shell::kNotInBrowserShell};
  httplib::Server server_;
  std::thread server_thread_;
  int port_ = 0;

  std::mutex queue_mutex_;
  std::condition_variable queue_wake_;
  std::deque<std::function<void()>> queue_;
  // Set by request_exit, which the signal thread may call.
  bool exit_requested_ = false;
  // Set once the server has stopped and been joined; from then on run_on_ui_thread fails.
  bool loop_ended_ = false;

  std::mutex windows_mutex_;
  std::map<std::string, std::unique_ptr<OpenWindow>> windows_;
  // Counts every window ever opened, so a label that is opened again sorts last and counts as
  // focused.
  std::uint64_t windows_opened_ = 0;
  KeyFilter keyboard_filter_ = nullptr;
  // The last handle given out, which also identifies the filter currently installed.
  std::uintptr_t filter_handles_ = 0;

  std::mutex sse_mutex_;
  std::condition_variable sse_wake_;
  // Each stream's provider closures also hold their subscriber, so it stays alive while its stream
  // runs.
  std::set<std::shared_ptr<Subscriber>> subscribers_;
};

// handle() gives the shared shell; run() blocks in run_loop until exit.
class BrowserApp final : public ShellApp {
 public:
  explicit BrowserApp(std::shared_ptr<BrowserShell> shell) : shell_(std::move(shell)) {}
  ShellHandle handle() override { return shell_; }
  int run(std::function<void(ShellHandle, RunEvent)> on_event) override { return shell_->run_loop(on_event); }

 private:
  std::shared_ptr<BrowserShell> shell_;
};

}  // namespace

Result<std::unique_ptr<ShellApp>> build_shell(ShellBuilder builder, config::ApplicationContext context) {
  auto shell = std::make_shared<BrowserShell>(std::move(builder), std::move(context));
  // SIGINT and SIGTERM ask to exit; they are blocked in every thread and taken
  // by this one. Started first: a thread the system refuses (std::system_error)
  // then ends the start before anything else runs.
  std::thread([shell] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    int signal = 0;
    // Only the first SIGINT or SIGTERM is taken; after it, or if sigwait fails, the thread ends.
    if (sigwait(&set, &signal) == 0) shell->request_exit();
  }).detach();
  // A port failure is returned here, before any window exists or the loop runs.
  KW_TRY(shell->listen_http());
  return std::make_unique<BrowserApp>(std::move(shell));
}

}  // namespace kw::browser
