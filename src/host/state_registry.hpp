// The shell's registry of app-wide state objects: one per type, registered
// once at start-up, looked up by commands, threads and callbacks.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <typeindex>

namespace kw {

class StateRegistry {
 public:
  // Registers `state` unless its type is registered already; answers whether it was added.
  template <typename T>
  bool manage(std::shared_ptr<T> state) {
    std::unique_lock lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::move(state)).second;
  }

  template <typename T>
  std::shared_ptr<T> try_get() const {
    std::shared_lock lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

  // Every lookup after start-up finds its state; a missing one is a programming error.
  template <typename T>
  T& get() const {
    auto state = try_get<T>();
    if (!state) throw std::logic_error(std::string("state not managed: ") + typeid(T).name());
    return *state;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace kw
