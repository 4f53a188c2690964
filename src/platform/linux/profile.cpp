/*
 * Finds the user's home directory, from a non-empty HOME or else from the password entry of the
 * real user id, and places the program's data directory beneath it.
 */
#include "platform/profile.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kw::platform {

Result<std::filesystem::path> profile_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit, so 16384 bytes are used instead.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return fail(kNoHomeText);
}

Result<std::filesystem::path> data_dir() { return KW_TRY(profile_dir()) / ".kestrelway-ai"; }

}  // namespace kw::platform
