#include "shell/gtk/gtk_shell.hpp"

#include <gdk/gdkwayland.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "away/away_state.hpp"
#include "host/ui_thread.hpp"
#include "platform/paths.hpp"
#include "platform/warning.hpp"
#include "program_identity.hpp"
#include "shell/gtk/asset_scheme.hpp"
#include "shell/gtk/away_windows.hpp"
#include "shell/gtk/desktop_plugins.hpp"
#include "shell/gtk/keyboard_grab.hpp"
#include "shell/gtk/script_bridge.hpp"
#include "shell/gtk/session_instance.hpp"
#include "shell/gtk/web_window.hpp"
#include "shell/plugin_route.hpp"
#include "shell/plugins/groups.hpp"

namespace kw::gtk {

using commands::CommandCall;
using commands::CommandResult;

namespace {

constexpr int kDefaultIconPixels = 16;
constexpr int kRgbaBytes = 4;

// Environment switches for measuring and diagnosing the program.
constexpr const char* kBenchVariable = "KESTRELWAY_AI_BENCH";
#ifdef KW_TEST_SWITCHES
// Test builds only: a JavaScript file run in the main page once it has first
// loaded, to drive the page from outside. A shipped program never runs code
// that its environment names.
constexpr const char* kTestScriptVariable = "KESTRELWAY_AI_TEST_SCRIPT";
#endif
constexpr const char* kWebConsoleVariable = "KESTRELWAY_AI_WEB_CONSOLE";
#ifdef KW_TEST_SWITCHES
// Test builds only: names one window label the shell refuses to build, so that
// tests can reach the paths of a window the system would not give (a shipped
// program always shows its away overlay).
constexpr const char* kRefuseWindowVariable = "KESTRELWAY_AI_REFUSE_WINDOW";
#endif
constexpr const char* kBenchLoadedMarker = "kestrelway-ai-desktop: main page loaded";

// Error texts of the desktop shell.
constexpr const char* kNoDisplay = "cannot open the display";
constexpr const char* kLoopEnded = "the event loop has ended";
constexpr const char* kWindowExists = "a window labelled `{}` already exists";
#ifdef KW_TEST_SWITCHES
constexpr const char* kWindowRefused = "window `{}` refused by KESTRELWAY_AI_REFUSE_WINDOW";
#endif
constexpr const char* kForeignPage = "only the app's own pages may call the back end";
constexpr const char* kFilterLost = "Warning: keyboard filter not installed: {}";

bool env_is_on(const char* name) {
  const char* value = std::getenv(name);
  return value && std::string_view(value) == "1";
}

// The window icon until the setup step sets the application's own.
void set_default_icon(std::span<const unsigned char> rgba) {
  if (rgba.size() != std::size_t(kDefaultIconPixels * kDefaultIconPixels * kRgbaBytes)) return;
  GBytes* bytes = g_bytes_new_static(rgba.data(), rgba.size());
  GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kDefaultIconPixels,
                                              kDefaultIconPixels, kDefaultIconPixels * kRgbaBytes);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
  g_bytes_unref(bytes);
}

class GtkShell;

// Signals are taken on the UI thread by GLib; these are touched only there.
std::weak_ptr<GtkShell> signal_target;
bool exit_signal_pending = false;

class GtkShell final : public Shell, public DesktopWindows, public std::enable_shared_from_this<GtkShell> {
 public:
  GtkShell(ShellBuilder builder, config::ApplicationContext context)
      : builder_(std::move(builder)),
        context_(std::move(context)),
        route_(shell::kCommandNotFound,
               [this](const std::string& label, const std::string& event, const json& payload) {
                 if (WebWindow* window = find_window(label)) window->run_script(event_script(event, payload));
               }) {
    shell::register_shared_plugins(route_);
    register_desktop_plugins(route_, *this);
  }

  Status start() {
    web_context_ = webkit_web_context_get_default();
    register_asset_scheme(web_context_, context_.assets);
    set_default_icon(context_.default_icon_rgba);
    return create_window(context_.config.main_window);
  }

  int run_loop(std::function<void(ShellHandle, RunEvent)> on_event) {
    on_event_ = std::move(on_event);
    std::shared_ptr<GtkShell> self = shared_from_this();
    signal_target = self;
    on_session_activation([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->present_for_later_start();
    });
    (void)run_on_ui_thread([self] {
      if (self->builder_.setup) self->builder_.setup(self);
    });
    if (exit_signal_pending) request_exit();
    gtk_main();

    loop_ended_ = true;
    on_event_(self, RunEvent::Exit);
    std::map<std::string, std::unique_ptr<WebWindow>> closing;
    closing.swap(windows_);
    for (const auto& [label, window] : closing) route_.drop_page(label);
    closing.clear();
    return 0;
  }

  // A later start in the same session brings the main window to the front;
  // while a window kept above all others is shown (the away-mode overlay), that
  // one is brought to the front instead, so the main window never covers it.
  // While away mode keeps the main window hidden, it comes to the front once
  // away mode is lifted.
  void present_for_later_start() {
    for (const auto& [label, window] : windows_) {
      if (window->options().always_on_top && gtk_widget_get_visible(GTK_WIDGET(window->gtk_window()))) {
        window->present();
        return;
      }
    }
    if (WebWindow* main = find_window(context_.config.main_window.label)) main->present();
  }

  StateRegistry& states() override { return *builder_.states; }
  const config::ApplicationContext& context() override { return context_; }

  Status run_on_ui_thread(std::function<void()> work) override {
    if (loop_ended_) return fail(kLoopEnded);
    // Always queued, even from the UI thread itself: the caller never waits for the work.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return {};
  }

  Status emit_to_ui(const std::string& event, const json& payload) override {
    return run_on_ui_thread(
        [self = shared_from_this(), event, payload] { self->route_.events().emit(event, payload); });
  }

  std::uint64_t listen(const std::string& event, std::function<void(const json&)> handler) override {
    return route_.events().listen_core(event, std::move(handler));
  }
  void unlisten(std::uint64_t id) override { route_.events().unlisten_core(id); }

  // Window work, on the UI thread only: the windows are GTK's, and the map of
  // them is changed there alone, so the pointers handed out stay good for the
  // work at hand.
  Status create_window(const WindowOptions& options) override {
    KW_ON_UI_THREAD();
    if (has_window(options.label)) return fail(fill(kWindowExists, options.label));
#ifdef KW_TEST_SWITCHES
    if (const char* refused = std::getenv(kRefuseWindowVariable); refused && options.label == refused)
      return fail(fill(kWindowRefused, options.label));
#endif
    WebViewSetup setup{.context = web_context_,
                       .api_script = page_api_script(options.label),
                       .console_to_stdout = env_is_on(kWebConsoleVariable)};
    auto added = windows_.emplace(options.label, WebWindow::create(options, setup, window_events()));
    WebWindow& window = *added.first->second;
    if (away_engaged_ && !window.is_lock()) window.withhold();  // shown once away mode is lifted
    window.show();
    return {};
  }

  bool has_window(const std::string& label) override {
    KW_ON_UI_THREAD();
    return windows_.contains(label);
  }

  Status close_window(const std::string& label) override {
    KW_ON_UI_THREAD();
    if (label == context_.config.main_window.label) {
      request_exit();  // closing the main window ends the program
      return {};
    }
    std::unique_ptr<WebWindow> closing = take_window(label);
    return {};
  }

  Result<NativeWindow*> native_window(const std::string& label) override {
    KW_ON_UI_THREAD();
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail(fill(kWindowNotFound, label));
    return it->second.get();
  }

  std::vector<std::string> window_labels() override {
    KW_ON_UI_THREAD();
    std::vector<std::string> labels;
    for (const auto& [label, window] : windows_) labels.push_back(label);
    return labels;
  }

  Result<std::uintptr_t> install_keyboard_filter(const std::string& label, KeyFilter filter,
                                                 KeyFilterLost lost) override {
    KW_ON_UI_THREAD();
    const std::uintptr_t handle = last_filter_ + 1;
    WebWindow* window = find_window(label);
    if (!window && GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) {
      // Wayland has no window of keys only (nothing unseen gets the keyboard
      // focus): the main window takes the keys that reach the program and holds
      // back every one.
      window = find_window(context_.config.main_window.label);
      filter = [](std::uint32_t) { return false; };
    }
    if (!window) {
      // No window to show the keys: they all end in an input-only window of ours.
      keyboard_sink_.grab();
      sink_filter_ = handle;
    } else {
      KW_TRY(window->grab_keyboard(filter, [weak = weak_from_this(), handle, lost](const std::string& why) {
        platform::write_warning(fill(kFilterLost, why));
        if (auto self = weak.lock()) self->keyboard_filters_.erase(handle);
        if (lost) lost(handle);
      }));
    }
    keyboard_filters_[handle] = window ? window->label() : "";
    return last_filter_ = handle;
  }

  void remove_keyboard_filter(std::uintptr_t handle) override {
    KW_ON_UI_THREAD();
    auto it = keyboard_filters_.find(handle);
    if (it == keyboard_filters_.end()) return;
    if (handle == sink_filter_) {
      keyboard_sink_.release();
      sink_filter_ = 0;
    } else if (WebWindow* window = find_window(it->second)) {
      window->release_keyboard();
    }
    keyboard_filters_.erase(it);
  }

  // Engaged, every window but the lock's leaves the screen: menus and dialogs
  // closed, web windows hidden with their pages kept; lifted, the web windows
  // come back as they were. Without a lock window on Wayland the main window
  // stays: it takes the keys there (see install_keyboard_filter).
  void away_mode_changed(bool engaged) override {
    KW_ON_UI_THREAD();
    away_engaged_ = engaged;
    if (!engaged) {
      kept_closed_.reset();
      for (auto& [label, window] : windows_) window->give_back();
      return;
    }
    close_menus_and_dialogs(web_windows());
    // A dialog the hidden page opens meanwhile (printing) is closed again too.
    kept_closed_ = std::make_unique<KeepClosed>([weak = weak_from_this()] {
      auto self = weak.lock();
      return self ? self->web_windows() : std::vector<GtkWindow*>{};
    });
    bool locked = false;
    for (auto& [label, window] : windows_) locked = locked || window->is_lock();
    const bool main_takes_keys = !locked && GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default());
    for (auto& [label, window] : windows_) {
      if (window->is_lock() || (main_takes_keys && label == context_.config.main_window.label)) continue;
      window->withhold();
    }
  }

  Result<std::filesystem::path> resource_dir() override { return platform::installed_resource_dir(); }

  WebWindow* find_window(const std::string& label) override {
    KW_ON_UI_THREAD();
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  std::vector<WebWindow*> all_windows() override {
    KW_ON_UI_THREAD();
    std::vector<WebWindow*> all;
    for (auto& [label, window] : windows_) all.push_back(window.get());
    return all;
  }

  void request_exit() override {
    (void)run_on_ui_thread([self = shared_from_this()] { self->begin_exit(); });
  }

 private:
  // The web windows but the lock's.
  std::vector<GtkWindow*> web_windows() {
    std::vector<GtkWindow*> web;
    for (auto& [label, window] : windows_)
      if (!window->is_lock()) web.push_back(window->gtk_window());
    return web;
  }

  // UI thread: the exit request, once; the loop then ends.
  void begin_exit() {
    KW_ON_UI_THREAD();
    if (exiting_) return;
    exiting_ = true;
    release_session();
    on_event_(shared_from_this(), RunEvent::ExitRequested);
    gtk_main_quit();
  }

  // Removes a closing window; the resources its page held go with it.
  std::unique_ptr<WebWindow> take_window(const std::string& label) {
    KW_ON_UI_THREAD();
    auto it = windows_.find(label);
    if (it == windows_.end()) return nullptr;
    std::unique_ptr<WebWindow> window = std::move(it->second);
    windows_.erase(it);
    route_.drop_page(label);
    return window;
  }

  WindowEvents window_events() {
    std::weak_ptr<GtkShell> weak = weak_from_this();
    return {
        .close_requested =
            [weak](WebWindow& window) {
              // While away mode is engaged no window closes on request (a
              // taskbar's Close reaches the main window through the overlay):
              // only the PIN or the away-mode interface lifts it.
              if (away_mode_active.load()) return;
              if (auto self = weak.lock()) (void)self->close_window(window.label());
            },
        .destroyed =
            [weak](WebWindow& window) {
              auto self = weak.lock();
              if (!self) return;
              std::string label = window.label();
              // Freed once this signal has run its course, not inside it.
              std::shared_ptr<WebWindow> gone = self->take_window(label);
              (void)self->run_on_ui_thread([gone] {});
              if (label == self->context_.config.main_window.label) self->request_exit();
            },
        .page_call =
            [weak](WebWindow& window, JSCValue* message, std::shared_ptr<PageReply> reply) {
              if (auto self = weak.lock()) {
                self->page_call(window, message, std::move(reply));
              } else {
                reply->answer(fail(kLoopEnded));
              }
            },
        .first_load =
            [weak](WebWindow& window) {
              auto self = weak.lock();
              if (!self || window.label() != self->context_.config.main_window.label) return;
              if (env_is_on(kBenchVariable)) platform::write_warning(kBenchLoadedMarker);
#ifdef KW_TEST_SWITCHES
              if (const char* test_script = std::getenv(kTestScriptVariable)) {
                std::ifstream in(test_script, std::ios::binary);
                window.run_script(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
              }
#endif
            },
        .page_committed =
            [weak](WebWindow& window) {
              // A reloaded page starts without the resources and listeners of the page before it.
              if (auto self = weak.lock()) self->route_.drop_page(window.label());
            },
    };
  }

  // UI thread: one call from a page, answered exactly once on the UI thread.
  void page_call(WebWindow& window, JSCValue* message, std::shared_ptr<PageReply> reply) {
    KW_ON_UI_THREAD();
    if (!is_app_url(webkit_web_view_get_uri(window.view()))) return reply->answer(fail(kForeignPage));
    auto parsed = parse_page_call(message);
    if (!parsed) return reply->answer(fail(parsed.error()));

    CommandCall call;
    call.name = std::move(parsed->cmd);
    call.args = std::move(parsed->args);
    call.window = window.label();
    call.shell = shared_from_this();
    // Answered on the UI thread, in the JavaScript context of the message; a
    // reply that gets no answer is answered with an error when it is let go.
    call.respond = [weak = weak_from_this(), reply = std::move(reply)](CommandResult result) {
      auto self = weak.lock();
      if (!self) return;
      (void)self->run_on_ui_thread([reply, result = std::move(result)] { reply->answer(result); });
    };
    route_.route(std::move(call), builder_.command_handler, context_);
  }

  ShellBuilder builder_;
  config::ApplicationContext context_;
  shell::PluginRoute route_;
  WebKitWebContext* web_context_ = nullptr;
  std::function<void(ShellHandle, RunEvent)> on_event_;
  std::atomic<bool> loop_ended_{false};
  bool exiting_ = false;

  ui_thread::Claim ui_thread_;  // the thread that built the shell runs its loop

  // UI thread only.
  std::map<std::string, std::unique_ptr<WebWindow>> windows_;
  std::map<std::uintptr_t, std::string> keyboard_filters_;  // handle → window label
  std::uintptr_t last_filter_ = 0;
  KeyboardSink keyboard_sink_;
  std::uintptr_t sink_filter_ = 0;  // the filter whose keys go to the sink, if any
  bool away_engaged_ = false;
  std::unique_ptr<KeepClosed> kept_closed_;  // while away mode is engaged
};

class GtkApp final : public ShellApp {
 public:
  explicit GtkApp(std::shared_ptr<GtkShell> shell) : shell_(std::move(shell)) {}
  ShellHandle handle() override { return shell_; }
  int run(std::function<void(ShellHandle, RunEvent)> on_event) override {
    return shell_->run_loop(std::move(on_event));
  }

 private:
  std::shared_ptr<GtkShell> shell_;
};

gboolean on_exit_signal(gpointer) {
  if (auto shell = signal_target.lock()) {
    shell->request_exit();
  } else {
    exit_signal_pending = true;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

void apply_identity() {
  g_set_prgname(identity::kAppId);
  g_set_application_name(identity::kProductName);
}

void route_exit_signals() {
  g_unix_signal_add(SIGINT, on_exit_signal, nullptr);
  g_unix_signal_add(SIGTERM, on_exit_signal, nullptr);
}

Result<std::unique_ptr<ShellApp>> build_shell(ShellBuilder builder, config::ApplicationContext context) {
  if (!gtk_init_check(nullptr, nullptr)) return fail(kNoDisplay);
  gdk_set_program_class(identity::kAppId);  // GTK's start derives a capitalised class from the program name
  auto shell = std::make_shared<GtkShell>(std::move(builder), std::move(context));
  KW_TRY(shell->start());
  return std::make_unique<GtkApp>(std::move(shell));
}

}  // namespace kw::gtk
