/*
 * Finds a loopback port whose next port can also be bound, retrying free_port until a pair fits.
 * Neither port is held afterwards.
 */
#include "support/port_pair.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/local_ports.hpp"

namespace kw::test {

namespace {

constexpr std::uint16_t kLastPort = 65535;

bool can_bind(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

std::uint16_t free_port_pair() {
  for (;;) {
    const std::uint16_t port = free_port();
    // The bound check keeps port + 1 from wrapping to 0; a pick of 65535 is skipped and the loop
    // tries again.
    if (port < kLastPort && can_bind(static_cast<std::uint16_t>(port + 1))) return port;
  }
}

}  // namespace kw::test
