// What a command's handler receives: the decoded page arguments, the calling
// shell and the state registry. Decoding has already checked every argument
// against its declared type, so the typed getters cannot fail.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "host/shell.hpp"
#include "runtime/task.hpp"

namespace kw::commands {

class Invocation {
 public:
  Invocation(ShellHandle shell, std::string window) : shell_(std::move(shell)), window_(std::move(window)) {}

  const ShellHandle& shell() const { return shell_; }
  const std::string& window() const { return window_; }
  template <typename T>
  T& state() const {
    return shell_->states().get<T>();
  }

  // Required text / JSON value.
  const std::string& text(const char* key) const { return values_.at(key).get_ref<const std::string&>(); }
  const json& value(const char* key) const { return values_.at(key); }
  // Optional arguments: none when absent or null.
  std::optional<std::string> opt_text(const char* key) const { return opt<std::string>(key); }
  std::optional<bool> opt_bool(const char* key) const { return opt<bool>(key); }
  std::optional<std::uint16_t> opt_u16(const char* key) const { return opt<std::uint16_t>(key); }
  std::optional<std::uint32_t> opt_u32(const char* key) const { return opt<std::uint32_t>(key); }
  std::optional<json> opt_value(const char* key) const { return opt<json>(key); }

  void set(const std::string& key, json value) { values_[key] = std::move(value); }

 private:
  template <typename T>
  std::optional<T> opt(const char* key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second.get<T>();
  }

  ShellHandle shell_;
  std::string window_;
  std::map<std::string, json, std::less<>> values_;
};

using CommandResult = Result<json>;
using SyncHandler = CommandResult (*)(Invocation&);
using AsyncHandler = runtime::Task<CommandResult> (*)(Invocation);

}  // namespace kw::commands
