// App-wide registry of the running CLI proxy processes, one per provider.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/guarded.hpp"
#include "platform/process.hpp"

namespace kw {

struct ProxyEntry {
  platform::ChildProcess child;
  std::uint16_t port = 0;
};

struct ProxyRegistry {
  Guarded<std::map<std::string, ProxyEntry>> proxies;
};

}  // namespace kw
