// A fresh temporary directory that stands as $HOME for the life of the object;
// the previous HOME comes back and the directory is removed afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/scoped_env.hpp"

namespace kw::test {

class TempHome {
 public:
  TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  ~TempHome();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<ScopedEnv> home_;
};

// Reads a whole file as bytes ("" when it cannot be read).
std::string read_bytes(const std::filesystem::path& path);
// Writes bytes as the whole file, creating parent directories.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kw::test
