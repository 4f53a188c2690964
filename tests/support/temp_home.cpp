/*
 * Gives each test its own HOME, made by mkdtemp under the system temp directory and set through
 * ScopedEnv. The destructor restores HOME before removing the tree. read_bytes and write_bytes
 * read and write whole files as raw bytes.
 */
#include "support/temp_home.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kw::test {

TempHome::TempHome() {
  std::string templ = (std::filesystem::temp_directory_path() / "kw-home-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
  home_.emplace("HOME", path_.string());
}

TempHome::~TempHome() {
  // Restores the previous HOME before the directory goes away.
  home_.reset();
  std::error_code ec;
  // Gives the owner full rights on the top directory again, in case a test took them away, so
  // remove_all can enter it. Errors here are ignored.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace kw::test
