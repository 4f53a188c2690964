// Starting and stopping the local AI server child process.
#pragma once

#include "common/result.hpp"
#include "host/shell.hpp"
#include "server/server_paths.hpp"
#include "server/server_state.hpp"

namespace kw::server {

inline constexpr const char* kAlreadyRunningText = "Server is already running";
inline constexpr const char* kPortInUseText =
    "Port {} is already in use by another process. Kill it or set KESTRELWAY_AI_PORT to a different port.";
inline constexpr const char* kStartFailedText = "Failed to start server: {}";

// Starts `uv run ... uvicorn main:app` on the server port unless a server
// child still runs or something already answers on 127.0.0.1 at that port.
Status start_server(Shell& shell, ServerState& state);
Status start_server(const PathSearch& search, ServerState& state);

// Takes the server child out of the state and kills its process tree.
Status stop_server(ServerState& state);

}  // namespace kw::server
