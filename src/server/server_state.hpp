// App-wide state of the local AI server.
#pragma once

#include <cstdint>
#include <optional>

#include "common/guarded.hpp"
#include "platform/process.hpp"

namespace kw {

struct ServerState {
  explicit ServerState(std::uint16_t port) : http_port(port) {}

  // The running server child started by start_server; empty when none.
  Guarded<std::optional<platform::ChildProcess>> child_process;
  // Fixed at start-up; read without the lock.
  const std::uint16_t http_port;
};

}  // namespace kw
