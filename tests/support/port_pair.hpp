// Loopback ports for a program that listens on a port and its successor.
#pragma once

#include <cstdint>

namespace kw::test {

// A free port on 127.0.0.1 whose successor was free a moment ago too.
std::uint16_t free_port_pair();

}  // namespace kw::test
