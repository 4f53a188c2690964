#include "platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/process.hpp"

namespace kw::platform {

namespace {

namespace fs = std::filesystem;

constexpr int kTempNameAttempts = 100;

std::unexpected<std::string> os_failure(int err) { return fail(os_error_text(err)); }

// A fresh, exclusive temporary file beside `target`: ".<name>.tmp.<pid>.<n>".
Result<std::pair<fs::path, UniqueFd>> create_temp_beside(const fs::path& target, mode_t mode) {
  static std::atomic<unsigned long> counter{0};
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    // Appended to a named string: `"." + name` draws a false -Wrestrict from GCC 12 at -O3.
    std::string name = ".";
    name += target.filename().string();
    name += ".tmp.";
    name += std::to_string(::getpid());
    name += '.';
    name += std::to_string(counter.fetch_add(1));
    fs::path temp = target.parent_path() / name;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return std::pair{temp, UniqueFd(fd)};
    if (errno != EEXIST) return os_failure(errno);
  }
  return os_failure(EEXIST);
}

// Makes a rename durable; it is already visible, so a failure here changes nothing.
void sync_directory(const fs::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::close() { return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0; }

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Status replace_file_atomically(const fs::path& target, std::string_view bytes, mode_t mode) {
  auto [temp, fd] = KW_TRY(create_temp_beside(target, mode));
  auto written = [&]() -> Status {
    // The umask may have taken bits away: set the mode exactly.
    if (::fchmod(fd.get(), mode) != 0) return os_failure(errno);
    KW_TRY(write_all(fd.get(), bytes));
    if (::fsync(fd.get()) != 0) return os_failure(errno);
    if (fd.close() != 0) return os_failure(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) return os_failure(errno);
    return {};
  }();
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  sync_directory(target.parent_path());
  return {};
}

}  // namespace kw::platform
