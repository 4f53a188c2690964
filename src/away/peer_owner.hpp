// Which user owns the other end of a loopback TCP connection, found in the
// system's socket tables.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace kw::away {

// The owner of the live socket whose local end is `peer_ip:peer_port` and
// whose remote end is `local_ip:local_port` (our side); none when there is no
// such socket. IPv4 addresses only. Asks the kernel for that one socket and
// falls back to reading the tables when the kernel cannot be asked.
std::optional<uid_t> tcp_peer_owner(const std::string& peer_ip, int peer_port, const std::string& local_ip,
                                    int local_port);

// The same, by reading /proc/net/tcp and /proc/net/tcp6 line by line.
std::optional<uid_t> tcp_peer_owner_in_tables(const std::string& peer_ip, int peer_port, const std::string& local_ip,
                                              int local_port);

}  // namespace kw::away
