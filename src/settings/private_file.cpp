/*
 * Creates owner-only directories and files and reads files whole through POSIX calls, turning each
 * failed call's errno into the system's text. Replacing an existing file is handed to
 * platform::replace_file_atomically with the private mode. Creating a new file writes, flushes and
 * closes it, removes it if any step fails, and then syncs its directory.
 */
#include "settings/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_io.hpp"
#include "platform/process.hpp"

namespace kw::settings {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadChunk = 16 * 1024;

std::unexpected<std::string> os_failure(int err) { return fail(platform::os_error_text(err)); }

}  // namespace

Status create_private_dir(const fs::path& dir) {
  struct stat info {};
  // An existing directory returns at once, and its mode is left unchanged.
  if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  std::error_code ec;
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return os_failure(ec.value());
  }
  if (::mkdir(dir.c_str(), kPrivateDirMode) != 0) {
    // Another process may create the directory between the check and mkdir; if the name is then a
    // directory, that counts as success.
    if (errno == EEXIST && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return os_failure(errno);
  }
  // The umask may have taken bits away: set the mode exactly.
  if (::chmod(dir.c_str(), kPrivateDirMode) != 0) return os_failure(errno);
  return {};
}

Status replace_file(const fs::path& path, std::string_view bytes) {
  return platform::replace_file_atomically(path, bytes, kPrivateFileMode);
}

Status create_private_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL with O_NOFOLLOW makes any existing name, a symbolic link included, fail instead of
  // being opened.
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
  if (!fd.valid()) return os_failure(errno);
  auto written = [&]() -> Status {
    // The umask may have taken bits away: set the mode exactly.
    if (::fchmod(fd.get(), kPrivateFileMode) != 0) return os_failure(errno);
    KW_TRY(platform::write_all(fd.get(), bytes));
    if (::fsync(fd.get()) != 0) return os_failure(errno);
    if (fd.close() != 0) return os_failure(errno);
    return {};
  }();
  // On any failure the partial file is unlinked, so nothing stays at the path.
  if (!written) {
    ::unlink(path.c_str());
    return written;
  }
  // The new name must be on disk before anything relies on the copy.
  platform::UniqueFd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failed open or sync of the directory is not reported, because the file's own data is already
  // flushed.
  if (dir.valid()) ::fsync(dir.get());
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_failure(errno);
  std::string bytes;
  char chunk[kReadChunk];
  for (;;) {
    ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0) {
      // An interrupted read is retried; any other error fails the whole read and drops the bytes
      // gathered so far.
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (got == 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
}

bool file_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool file_name_taken(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace kw::settings
