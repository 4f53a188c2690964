/*
 * Keeps two registries behind one mutex: a set of (window, event) pairs for pages, and an id-keyed
 * map of core handlers. emit copies the matching windows and handlers while holding the lock, then
 * calls the delivery callback and the handlers after releasing it. Handlers can therefore listen,
 * unlisten or emit again without deadlocking.
 */
#include "shell/event_hub.hpp"

#include <memory>
#include <set>
#include <vector>

namespace kw::shell {

// Every character is checked, even after one has failed. An empty name, or one such as "a b",
// fails with the name filled into kBadEventName.
Status check_event_name(std::string_view name) {
  bool valid = !name.empty();
  for (char c : name) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
                   c == ':' || c == '_';
    valid = valid && allowed;
  }
  if (!valid) return fail(fill(kBadEventName, name));
  return {};
}

void EventHub::listen(const std::string& window, const std::string& event) {
  std::lock_guard lock(mutex_);
  // Because pages_ is a set, listening twice to the same pair stores it once, and a single
  // unlisten removes it.
  pages_.emplace(window, event);
}

bool EventHub::unlisten(const std::string& window, const std::string& event) {
  std::lock_guard lock(mutex_);
  return pages_.erase({window, event}) > 0;
}

void EventHub::drop_window(const std::string& window) {
  std::lock_guard lock(mutex_);
  std::erase_if(pages_, [&](const auto& entry) { return entry.first == window; });
}

bool EventHub::listens(const std::string& window, const std::string& event) const {
  std::lock_guard lock(mutex_);
  return pages_.contains({window, event});
}

std::uint64_t EventHub::listen_core(const std::string& event, CoreHandler handler) {
  std::lock_guard lock(mutex_);
  // Ids start at 1 and only grow. Handlers are held through shared_ptr so that emit's copies stay
  // callable even if unlisten_core removes them meanwhile.
  core_.emplace(++last_id_, CoreListener{event, std::make_shared<CoreHandler>(std::move(handler))});
  return last_id_;
}

void EventHub::unlisten_core(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  core_.erase(id);
}

void EventHub::emit(const std::string& event, const json& payload) {
  std::set<std::string> windows;
  std::vector<std::shared_ptr<CoreHandler>> handlers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [window, listened] : pages_)
      if (listened == event) windows.insert(window);
    for (const auto& [id, listener] : core_)
      if (listener.event == event) handlers.push_back(listener.handler);
  }
  // Outside the lock: a handler may listen or emit in turn.
  if (deliver_)
    for (const auto& window : windows) deliver_(window, event, payload);
  for (const auto& handler : handlers) (*handler)(payload);
}

void EventHub::emit_to(const std::string& window, const std::string& event, const json& payload) {
  if (deliver_ && listens(window, event)) deliver_(window, event, payload);
}

}  // namespace kw::shell
