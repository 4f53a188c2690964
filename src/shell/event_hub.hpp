// Who listens to which event: the pages of the windows (a page listens to an
// event or not; it fans the event out to its own handlers) and the core's own
// listeners. Thread-safe; delivery to a page is the shell's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kw::shell {

using json = nlohmann::json;

inline constexpr const char* kBadEventName =
    "invalid event name `{}`: use letters, digits, \"-\", \"/\", \":\" and \"_\"";

// Event names are non-empty and made of letters, digits, "-", "/", ":" and "_".
Status check_event_name(std::string_view name);

class EventHub {
 public:
  // Hands one event to the page of `window`.
  using Deliver = std::function<void(const std::string& window, const std::string& event, const json& payload)>;
  using CoreHandler = std::function<void(const json& payload)>;

  explicit EventHub(Deliver deliver) : deliver_(std::move(deliver)) {}

  void listen(const std::string& window, const std::string& event);
  // False when `window` did not listen to `event`.
  bool unlisten(const std::string& window, const std::string& event);
  // The window's page is gone (reloaded or closed): its listeners go with it.
  void drop_window(const std::string& window);
  bool listens(const std::string& window, const std::string& event) const;

  std::uint64_t listen_core(const std::string& event, CoreHandler handler);
  void unlisten_core(std::uint64_t id);

  // To every window that listens to `event`, once each, and to the core's listeners.
  void emit(const std::string& event, const json& payload);
  // To `window` alone, when it listens.
  void emit_to(const std::string& window, const std::string& event, const json& payload);

 private:
  struct CoreListener {
    std::string event;
    std::shared_ptr<CoreHandler> handler;
  };

  Deliver deliver_;
  mutable std::mutex mutex_;
  std::uint64_t last_id_ = 0;
  std::set<std::pair<std::string, std::string>> pages_;  // (window, event)
  std::map<std::uint64_t, CoreListener> core_;
};

}  // namespace kw::shell
