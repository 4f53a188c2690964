#include "app/app.hpp"

#include <pthread.h>
#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "away/away_state.hpp"
#include "proxies/proxy_registry.hpp"
#include "server/process_tree.hpp"
#include "server/server_state.hpp"

namespace kw::app {

namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
constexpr const char* kIconFileName = "kestrelway-ai-icon.ico";

[[noreturn]] void fatal(const std::string& message) {
  std::cerr << message << std::endl;
  std::abort();
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 9;
    if (extra == 9 || i + extra >= text.size() + (extra ? 0 : 1)) return false;
    for (std::size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
    i += extra + 1;
  }
  return true;
}

// Builds the context on a thread of its own with an 8 MiB stack.
config::ApplicationContext build_context_on_thread() {
  struct Job {
    std::optional<config::ApplicationContext> context;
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
        } catch (...) {
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (err != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(err));
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::cerr << "error while creating the application context" << std::endl;
    std::exit(101);
  }
  return std::move(*job.context);
}

}  // namespace

std::uint16_t parse_server_port(std::optional<std::string_view> value) {
  if (!value || !valid_utf8(*value)) return kDefaultServerPort;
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

  // 4. The shell builder and its plugins, in this order.
  ShellBuilder builder;
  builder.plugins = {"opener", "notification", "shell", "updater"};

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
  auto app = build_shell(std::move(builder), std::move(context));
  if (!app) fatal("error while building the application: " + app.error());

  // 10. The event loop.
  return (*app)->run([](ShellHandle shell, RunEvent event) { on_run_event(shell, event); });
}

void setup_app(std::uint16_t port, const ShellHandle& shell) {
  if (!shell->has_window("main")) fatal("failed to get main window");
  auto window = shell->native_window("main");
  if (!window) fatal("failed to get hwnd: " + window.error());
  set_window_icon(**window, shell->context().app_icon_ico);

  // Key migration.

  auto& away = shell->states().get<AwayModeState>();
  (void)away;
  (void)port;
  // The away-mode HTTP server and the idle monitor.
}

void set_window_icon(NativeWindow& window, std::span<const unsigned char> icon) {
  std::error_code ec;
  auto path = std::filesystem::temp_directory_path(ec) / kIconFileName;
  if (ec) return;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(icon.data()), static_cast<std::streamsize>(icon.size()));
    if (!out) return;
  }
  unsigned dpi = window.dpi();
  if (dpi == 0) dpi = 96;
  unsigned small = dpi * 16 / 96;
  unsigned big = dpi * 32 / 96;
  window.set_icon_from_file(path, small, IconSize::Small);
  window.set_icon_from_file(path, big, IconSize::Big);
  std::filesystem::remove(path, ec);
}

void on_run_event(const ShellHandle& shell, RunEvent event) {
  switch (event) {
    case RunEvent::ExitRequested:
      try {
        std::thread([shell] { exit_cleanup(shell); }).detach();
      } catch (const std::exception& e) {
        fatal(std::string("failed to spawn the exit clean-up thread: ") + e.what());
      }
      break;
    case RunEvent::Exit:
      exit_cleanup(shell);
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
  auto& proxies = shell->states().get<ProxyRegistry>();
  (void)proxies;  // Every proxy is stopped here once the proxy module is linked in.
}

}  // namespace kw::app
