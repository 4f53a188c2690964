// Loopback ports for tests: a free one to use, and a socket that holds one.
#pragma once

#include <cstdint>

namespace kw::test {

// A port on 127.0.0.1 that nothing listened on a moment ago (the system's pick).
std::uint16_t free_port();

// Listens on 127.0.0.1 at a free port (never accepting) until destroyed:
// connections complete through the backlog but are never answered.
class PortHolder {
 public:
  PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  ~PortHolder();

  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace kw::test
