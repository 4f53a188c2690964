/*
 * Starts and stops the local AI server child held in ServerState. start_server holds the state's
 * lock for the whole start. It refuses when a recorded child is still running or the port already
 * accepts connections, then resolves the paths, checks uv and spawns uv running uvicorn with the
 * server's environment. stop_server takes the child out under the lock and kills its whole process
 * tree. Both fail when the lock cannot be taken, and start also fails on any of its checks.
 */
#include "server/supervision.hpp"

#include <chrono>
#include <string>

#include "platform/net.hpp"
#include "server/port_listeners.hpp"
#include "server/process_tree.hpp"

namespace kw::server {

namespace {

constexpr auto kPortProbeTimeout = std::chrono::milliseconds(500);

platform::SpawnOptions server_command(const ServerPaths& paths, std::uint16_t port,
                                      const std::optional<std::filesystem::path>& bash) {
  platform::SpawnOptions options;
  options.program = paths.uv_path;
  // uv runs uvicorn without syncing the environment, with the "omniparser" extra, listening on all
  // interfaces at the state's port.
  options.args = {"run",      "--no-sync", "--extra", "omniparser", "uvicorn",
                  "main:app", "--host",    "0.0.0.0", "--port",     std::to_string(port)};
  options.cwd = paths.server_dir;
  options.env.emplace_back("UV_PROJECT_ENVIRONMENT", paths.venv_dir.string());
  options.env.push_back(python_cache_env(paths.venv_dir));
  if (bash) options.env.emplace_back("KESTRELWAY_AI_BASH_PATH", bash->string());
  // Marks the server as this program's own, so a stale one can be told from
  // other programs on its port (see kill_port_process).
  if (auto marker = server_marker()) options.env.push_back(std::move(*marker));
  options.in = platform::StreamSpec::inherit();
  // The server's output and errors are discarded, while standard input is inherited.
  options.out = platform::StreamSpec::null();
  options.err = platform::StreamSpec::null();
  options.new_process_group = true;
  options.ends_with_program = true;  // no orphan keeps the port after a crash
  return options;
}

}  // namespace

Status start_server(const PathSearch& search, ServerState& state) {
  // The lock is held through the spawn, so two concurrent starts cannot both spawn a child.
  auto slot = state.child_process.lock();
  if (!slot) return fail(slot.error());
  auto& child = **slot;

  if (child) {
    auto status = child->try_wait();
    // Only a child confirmed as still running blocks the start, and either an exit status or a
    // try_wait failure clears the slot.
    if (status && !status->has_value()) return fail(kAlreadyRunningText);
    child.reset();  // exited, or can no longer be asked
  }

  // A port that answers within 500 ms fails the start, whether or not the listener is this
  // program's server.
  if (platform::tcp_connects(state.http_port, kPortProbeTimeout))
    return fail(fill(kPortInUseText, std::to_string(state.http_port)));

  // Path errors are returned unwrapped, while uv and spawn errors get the start-failed prefix.
  auto paths = KW_TRY(resolve_server_paths(search));
  if (auto present = check_uv_present(paths.uv_path); !present) return fail(fill(kStartFailedText, present.error()));
  auto started = platform::spawn(server_command(paths, state.http_port, find_shipped_bash(search.bases)));
  if (!started) return fail(fill(kStartFailedText, started.error()));
  child.emplace(std::move(*started));
  return {};
}

Status start_server(Shell& shell, ServerState& state) {
  return start_server(default_path_search(resource_dir_of(shell)), state);
}

Status stop_server(ServerState& state) {
  auto slot = state.child_process.lock();
  if (!slot) return fail(slot.error());
  // The slot is emptied while the lock is held, and the lock stays held through the kill. With no
  // child recorded, stop succeeds without doing anything.
  auto child = std::exchange(**slot, std::nullopt);
  if (!child) return {};
  kill_process_tree(*child);
  return {};
}

}  // namespace kw::server
