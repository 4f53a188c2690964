/*
 * Gives the program a directory only the current user can enter, and writes files into it without
 * following links. open() uses $XDG_RUNTIME_DIR when lstat shows a real directory owned by the
 * effective user with no group or other permission bits. Otherwise it makes a fresh mkdtemp folder
 * under the system temporary directory and marks it fresh, so that only such a folder is removed,
 * with its contents, by the destructor. The move constructor clears the source's fresh flag, so a
 * moved-from object removes nothing.
 */
#include "platform/temp_dir.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/file_io.hpp"
#include "platform/process.hpp"

namespace kw::platform {

namespace {

// mkdtemp replaces the six trailing X's with a unique suffix; they must stay at the end of the
// pattern.
constexpr const char* kFreshDirPattern = "kestrelway-ai-XXXXXX";
constexpr mode_t kPrivateFileMode = 0600;

// A directory (not a link to one) that belongs to us and that nobody else may enter.
bool is_private_dir(const char* path) {
  struct stat st {};
  // lstat rather than stat, so a link to a directory fails S_ISDIR; the 077 mask rejects any group
  // or other bit, e.g. 0700 passes and 0750 fails.
  return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

Result<PrivateTempDir> PrivateTempDir::open() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && is_private_dir(runtime))
    return PrivateTempDir(runtime, false);
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(ec.message());
  // A mutable std::string, because mkdtemp writes the generated name back into the buffer it is
  // given.
  std::string pattern = (base / kFreshDirPattern).string();
  if (!::mkdtemp(pattern.data())) return fail(os_error_text(errno));  // mode 0700
  return PrivateTempDir(pattern, true);
}

PrivateTempDir::PrivateTempDir(PrivateTempDir&& other) noexcept
    : path_(std::move(other.path_)), fresh_(std::exchange(other.fresh_, false)) {}

PrivateTempDir::~PrivateTempDir() {
  // A runtime directory taken from the environment is not ours to delete, so only a fresh one is
  // removed.
  if (!fresh_) return;
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  std::filesystem::remove_all(path_, ec);
}

Status write_private_file(const std::filesystem::path& file, std::span<const unsigned char> bytes) {
  // Removing first, with ENOENT accepted, means an existing file or link of that name is replaced
  // rather than written through; O_EXCL then fails if the name reappears before the open.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
  if (!fd.valid()) return fail(os_error_text(errno));
  KW_TRY(write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  // close is checked because it can report a failure the writes did not.
  if (fd.close() != 0) return fail(os_error_text(errno));
  return {};
}

std::filesystem::path user_temp_base() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return runtime;
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  // Falls back to /tmp, so the function always answers a path.
  return ec ? std::filesystem::path("/tmp") : temp;
}

Result<std::filesystem::path> make_private_dir(const std::filesystem::path& parent, const std::string& prefix) {
  // For example, prefix "run-" gives "<parent>/run-XXXXXX".
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return fail(os_error_text(errno));  // mkdtemp makes it 0700
  return std::filesystem::path(pattern);
}

}  // namespace kw::platform
