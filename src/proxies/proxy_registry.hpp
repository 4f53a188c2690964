// App-wide registry of the running CLI proxy processes, one per provider.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "common/guarded.hpp"
#include "platform/process.hpp"

namespace kw {

struct ProxyEntry {
  platform::ChildProcess child;
  // The port the proxy was started on; its health is probed there.
  std::uint16_t port = 0;
};

struct ProxyRegistry {
  // Keyed by the provider text exactly as received. An entry whose process has
  // ended stays until a start, stop, status query or the exit clean-up meets it.
  Guarded<std::map<std::string, ProxyEntry>> proxies;

  // Set while an exit clean-up is sending its kills, so that a second clean-up
  // (the final exit event) lets it finish instead of letting the process end
  // under it. Never taken by the commands.
  std::mutex drain_mutex;
  std::condition_variable drain_done;
  bool draining = false;
};

}  // namespace kw
