// TCP connect with a time-out to the loopback address.
#pragma once

#include <chrono>
#include <cstdint>

namespace kw::platform {

// True when 127.0.0.1:port accepts a connection within `timeout`; the connection is closed again.
bool tcp_connects(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace kw::platform
