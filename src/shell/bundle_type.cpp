/*
 * Tells whether an executable came from a Debian package. It resolves the executable's path, then
 * searches that package's dpkg file lists in `dpkg_info` for an exact line match, returning "deb"
 * on a hit and nothing otherwise.
 */
#include "shell/bundle_type.hpp"

#include <fstream>

namespace kw::shell {

namespace {

// Compares whole lines exactly. A list that cannot be opened reads as empty and yields false.
bool lists(const std::filesystem::path& list, const std::string& file) {
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);)
    if (line == file) return true;
  return false;
}

}  // namespace

std::optional<std::string> bundle_type(const std::filesystem::path& executable, const std::string& package,
                                       const std::filesystem::path& dpkg_info) {
  std::error_code ec;
  // Resolves symlinks and dot segments so the path can match dpkg's absolute entries.
  auto file = std::filesystem::weakly_canonical(executable, ec);
  if (ec) return std::nullopt;
  // dpkg names the list after the package, with ":<architecture>" for multi-arch packages.
  for (const auto& entry : std::filesystem::directory_iterator(dpkg_info, ec)) {
    std::string name = entry.path().filename().string();
    bool ours = name == package + ".list" || (name.starts_with(package + ":") && name.ends_with(".list"));
    if (ours && lists(entry.path(), file.string())) return "deb";
  }
  return std::nullopt;
}

}  // namespace kw::shell
