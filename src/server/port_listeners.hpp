// The processes listening on a TCP port, from the kernel's socket tables, and
// the command that kills them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "server/server_state.hpp"

namespace kw::server {

inline constexpr const char* kSocketTableFailedText = "Failed to run netstat: {}";

// Socket inodes of the listeners in one /proc/net/tcp-style table whose local
// port is exactly `port`, in table order.
std::vector<unsigned long> listening_inodes(std::string_view table, std::uint16_t port);

// One entry per listener (IPv4 first, then IPv6): the processes holding its socket.
Result<std::vector<std::vector<pid_t>>> port_listeners(std::uint16_t port, const std::filesystem::path& proc = "/proc");

// Kills the process tree of every process listening on the server port, once
// per listener. Nothing found, or a kill that fails, is not an error.
Status kill_port_process(const ServerState& state);

}  // namespace kw::server
