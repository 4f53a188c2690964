// The processes listening on a TCP port, from the kernel's socket tables, and
// the command that ends this program's own stale server on the server port.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "server/server_state.hpp"

namespace kw::server {

inline constexpr const char* kSocketTableFailedText = "Failed to run netstat: {}";
// {} = the port, then who holds it (see describe_listener).
inline constexpr const char* kNotOurServerText =
    "Port {} is used by {}, which is not this program's server. Stop it or set KESTRELWAY_AI_PORT to a different "
    "port.";

// The environment entry the server is started with, naming the data folder of
// the program that started it; a listener that carries it (and runs as the
// same user) is this program's own server.
inline constexpr const char* kServerMarkerName = "KESTRELWAY_AI_SERVER_OF";

// KESTRELWAY_AI_SERVER_OF = `data_dir`, made absolute.
std::pair<std::string, std::string> server_marker(const std::filesystem::path& data_dir);
// The marker for the user's own data folder; an error when there is no home.
Result<std::pair<std::string, std::string>> server_marker();

struct ListeningSocket {
  unsigned long inode = 0;
  uid_t uid = 0;  // the socket's owner, as the table gives it
};

// The listeners in one /proc/net/tcp-style table whose local port is exactly
// `port`, in table order.
std::vector<ListeningSocket> listening_sockets(std::string_view table, std::uint16_t port);

struct PortListener {
  ListeningSocket socket;
  std::vector<pid_t> pids;  // the processes holding it that can be seen
};

// One entry per listener (IPv4 first, then IPv6).
Result<std::vector<PortListener>> port_listeners(std::uint16_t port, const std::filesystem::path& proc = "/proc");

// True when `pid` runs as this user and its environment holds exactly `marker`.
bool is_marked_server(pid_t pid, const std::pair<std::string, std::string>& marker,
                      const std::filesystem::path& proc = "/proc");

// How a listener that is not ours is named: "<command name> (pid N)", or, when
// no process holding it can be seen, whose it is as far as the table tells.
std::string describe_listener(const PortListener& listener, pid_t pid, const std::filesystem::path& proc = "/proc");

// Ends (with its tree) every listener of `port` that carries `marker`; a
// listener descending from one of those is ours too. Any other listener is
// left running and the answer names the first one, unless the kill ended it
// as well. Nothing listening is not an error.
Status kill_port_process(std::uint16_t port, const std::pair<std::string, std::string>& marker,
                         const std::filesystem::path& proc = "/proc");
Status kill_port_process(const ServerState& state);

}  // namespace kw::server
