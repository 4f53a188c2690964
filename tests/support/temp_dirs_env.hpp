// A temporary folder of our own as TMPDIR and no XDG_RUNTIME_DIR, for the life
// of the object; either can be pointed elsewhere meanwhile.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/scoped_env.hpp"

namespace kw::test {

class TempDirsEnv {
 public:
  explicit TempDirsEnv(std::filesystem::path tmp) : tmp_(std::move(tmp)) {
    std::filesystem::create_directories(tmp_);
    set_tmpdir(tmp_);
    set_runtime_dir(std::nullopt);
  }
  void set_tmpdir(const std::filesystem::path& dir) { tmpdir_.emplace("TMPDIR", dir.string()); }
  void set_runtime_dir(std::optional<std::string> value) { runtime_.emplace("XDG_RUNTIME_DIR", std::move(value)); }
  const std::filesystem::path& tmp() const { return tmp_; }

 private:
  std::filesystem::path tmp_;
  std::optional<ScopedEnv> tmpdir_, runtime_;
};

}  // namespace kw::test
