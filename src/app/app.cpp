#include "app/app.hpp"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "away/away_state.hpp"
#include "away/health_server.hpp"
#include "away/idle_monitor.hpp"
#include "away/idle_time.hpp"
#include "platform/temp_dir.hpp"
#include "platform/warning.hpp"
#include "proxies/proxy_process.hpp"
#include "proxies/proxy_registry.hpp"
#include "server/process_tree.hpp"
#include "server/server_state.hpp"
#include "settings/key_store.hpp"
#include "settings/settings_file.hpp"
#include "updater/restart.hpp"

namespace kw::app {

namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
// The exit status when the context thread fails (its own, apart from fatal()'s).
constexpr int kContextFailedExitCode = 101;
// The exit status when a cause outside the program stops it.
constexpr int kOutsideFailureExitCode = 1;
constexpr const char* kIconFileName = "kestrelway-ai-icon.ico";
constexpr const char* kSettingsInitWarning = "Warning: failed to initialize settings: {}";
constexpr const char* kKeyMigrationWarning = "Warning: key migration to plaintext failed: {}";

constexpr auto kDetachedCleanupWait = std::chrono::seconds(5);

// The program's own detached threads, as their failure lines name them.
constexpr const char* kAwayServerThread = "away-mode server";
constexpr const char* kIdleMonitorThread = "idle monitor";
constexpr const char* kExitCleanupThread = "exit clean-up";

#ifdef KW_TEST_SWITCHES
// Test builds only: names one of the threads above that is refused as a
// system at its thread limit refuses one, so that tests reach that failure.
constexpr const char* kRefuseThreadVariable = "KESTRELWAY_AI_REFUSE_THREAD";
#endif

// Counts the exit clean-up passes running on threads of their own.
class CleanupTracker {
 public:
  void start() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  void finish() {
    std::lock_guard lock(mutex_);
    --running_;
    done_.notify_all();
  }
  void wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, limit, [this] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int running_ = 0;
};

// Never destroyed: a detached pass that outlives the bounded wait at Exit
// still calls finish() after main has returned and static objects are gone.
CleanupTracker& detached_cleanups() {
  static auto* tracker = new CleanupTracker();
  return *tracker;
}

// A state the program cannot reach by itself: the line, then an abort.
[[noreturn]] void fatal(const std::string& message) {
  platform::write_warning(message);
  std::abort();
}

// A failure whose cause lies outside the program (no display, no thread to
// be had): the line, then status 1 at once, with no core and no clean-up run
// under threads that may already be going (the guards end the server and the
// proxies with the program).
[[noreturn]] void end_with_failure(const std::string& message) {
  platform::write_warning(message);
  std::fflush(nullptr);
  std::_Exit(kOutsideFailureExitCode);
}

// Starts one of the program's detached threads; one the system refuses ends
// the program as any failure from outside does.
void start_detached_thread(const char* name, std::function<void()> body) {
  try {
#ifdef KW_TEST_SWITCHES
    if (const char* refused = std::getenv(kRefuseThreadVariable); refused && std::string_view(refused) == name)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
#endif
    std::thread(std::move(body)).detach();
  } catch (const std::exception& e) {
    end_with_failure(std::string("failed to spawn the ") + name + " thread: " + e.what());
  }
}

// Builds the context on a thread of its own with an 8 MiB stack.
config::ApplicationContext build_context_on_thread() {
  struct Job {
    std::optional<config::ApplicationContext> context;
    std::string failure;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  int err = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* job = static_cast<Job*>(arg);
        try {
          job->context.emplace(config::build_app_context(config::EmbeddedAssetMap()));
        } catch (const std::exception& e) {
          job->failure = e.what();
        } catch (...) {
          job->failure = "unknown exception";
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (err != 0) end_with_failure(std::string("unable to create thread with 8MiB stack: ") + std::strerror(err));
  pthread_join(thread, nullptr);
  if (!job.context) {
    platform::write_warning("error while creating the application context: " + job.failure);
    std::exit(kContextFailedExitCode);
  }
  return std::move(*job.context);
}

}  // namespace

std::uint16_t parse_server_port(std::optional<std::string_view> value) {
  // Text that is not UTF-8 holds a byte that is no ASCII digit, so it falls back too.
  if (!value) return kDefaultServerPort;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultServerPort;
  unsigned long parsed = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultServerPort;
    parsed = parsed * 10 + static_cast<unsigned>(c - '0');
    if (parsed > 0xFFFF) return kDefaultServerPort;
  }
  return static_cast<std::uint16_t>(parsed);
}

int run(const BuildShell& build_shell) {
  // 1. Application identity: applied by the shell (program name, window class).
  // 2. The server port.
  const char* env_port = std::getenv("KESTRELWAY_AI_PORT");
  const std::uint16_t port = parse_server_port(env_port ? std::optional<std::string_view>(env_port) : std::nullopt);

  // 3. The settings file.
  if (auto ensured = settings::ensure_settings_file(); !ensured)
    platform::write_warning(fill(kSettingsInitWarning, ensured.error()));

  // 4. The shell builder; each shell registers its plugin groups itself.
  ShellBuilder builder;

  // 5. The app-wide state objects, in this order.
  builder.states->manage(std::make_shared<ServerState>(port));
  builder.states->manage(std::make_shared<AwayModeState>());
  builder.states->manage(std::make_shared<ProxyRegistry>());

  // 6. The command dispatcher.
  builder.command_handler = commands::dispatch_command;

  // 7. The setup step, with the port.
  builder.setup = [port](ShellHandle shell) { setup_app(port, shell); };

  // 8. The application context.
  config::ApplicationContext context = build_context_on_thread();

  // 9. The application.
  auto app = [&]() -> Result<std::unique_ptr<ShellApp>> {
    try {
      return build_shell(std::move(builder), std::move(context));
    } catch (const std::system_error& e) {  // a thread or another resource the system refused
      return fail(e.what());
    }
  }();
  if (!app) end_with_failure("error while building the application: " + app.error());

  // 10. The event loop; then the restart into an installed update, when one was asked.
  int code = (*app)->run([](ShellHandle shell, RunEvent event) { on_run_event(shell, event); });
  updater::relaunch_if_requested();
  return code;
}

void setup_app(std::uint16_t port, const ShellHandle& shell) {
  if (!shell->has_window("main")) fatal("failed to get main window");
  auto window = shell->native_window("main");
  if (!window) fatal("failed to get hwnd: " + window.error());
  set_window_icon(**window, shell->context().app_icon_ico);

  // Key migration.
  if (auto migrated = settings::migrate_keys_to_plaintext(); !migrated)
    platform::write_warning(fill(kKeyMigrationWarning, migrated.error()));

  // The away-mode HTTP server (once per process) and the idle monitor.
  auto& away = shell->states().get<AwayModeState>();
  if (!away.server_started.exchange(true)) {
    const std::uint16_t away_port = away::away_mode_port(port);
    start_detached_thread(kAwayServerThread, [shell, away_port] { away::run_away_health_server(shell, away_port); });
  }
  start_detached_thread(kIdleMonitorThread, [shell] {
    away::idle_monitor_loop(shell, away::kIdleCheckPeriod, away::session_idle_source());
  });
}

void set_window_icon(NativeWindow& window, std::span<const unsigned char> icon) {
  // A directory only our user can enter: in the shared /tmp another user could take the name first.
  auto dir = platform::PrivateTempDir::open();
  if (!dir) return;
  auto path = dir->path() / kIconFileName;
  if (!platform::write_private_file(path, icon)) return;
  unsigned dpi = window.dpi();
  if (dpi == 0) dpi = 96;
  unsigned small = dpi * 16 / 96;
  unsigned big = dpi * 32 / 96;
  window.set_icon_from_file(path, small, IconSize::Small);
  window.set_icon_from_file(path, big, IconSize::Big);
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

void on_run_event(const ShellHandle& shell, RunEvent event) {
  switch (event) {
    case RunEvent::ExitRequested:
      detached_cleanups().start();
      start_detached_thread(kExitCleanupThread, [shell] {
        exit_cleanup(shell);
        detached_cleanups().finish();
      });
      break;
    case RunEvent::Exit:
      exit_cleanup(shell);
      // The detached pass may hold the server's slot and be mid-kill; give it
      // a bounded time so the process does not end under it.
      detached_cleanups().wait_for(kDetachedCleanupWait);
      break;
    case RunEvent::Other:
      break;
  }
}

void exit_cleanup(const ShellHandle& shell) {
  auto& server = shell->states().get<ServerState>();
  {
    auto [outcome, lock] = server.child_process.try_lock();
    if (outcome == Guarded<std::optional<platform::ChildProcess>>::TryOutcome::Acquired) {
      if (auto child = std::exchange(**lock, std::nullopt)) {
        kill_process_tree(*child);
      }
    }
  }
  proxies::stop_all_proxies(shell->states().get<ProxyRegistry>());
}

}  // namespace kw::app
