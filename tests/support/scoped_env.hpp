// Sets (or unsets) one environment variable for the life of the object and
// puts the previous value back afterwards.
#pragma once

#include <optional>
#include <string>

namespace kw::test {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace kw::test
