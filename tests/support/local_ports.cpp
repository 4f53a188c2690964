#include "support/local_ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kw::test {

namespace {
constexpr int kBacklog = 16;

// A socket bound to 127.0.0.1 at a port the system picks; answers the fd and port.
int bind_loopback(std::uint16_t& port) {
  // SOCK_CLOEXEC keeps the fd out of programs started by exec.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is 0 here, so getsockname is what reveals the port the system chose.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  port = ntohs(addr.sin_port);
  return fd;
}
}  // namespace

std::uint16_t free_port() {
  std::uint16_t port = 0;
  ::close(bind_loopback(port));
  return port;
}

PortHolder::PortHolder() {
  fd_ = bind_loopback(port_);
  // The destructor does not run when a constructor throws, so the fd is closed here.
  if (::listen(fd_, kBacklog) != 0) {
    ::close(fd_);
    throw std::runtime_error("listen failed");
  }
}

PortHolder::~PortHolder() { ::close(fd_); }

}  // namespace kw::test
