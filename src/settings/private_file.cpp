#include "settings/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/process.hpp"

namespace kw::settings {

namespace {

namespace fs = std::filesystem;

constexpr int kTempNameAttempts = 100;
constexpr std::size_t kReadChunk = 16 * 1024;

std::unexpected<std::string> os_failure(int err) { return fail(platform::os_error_text(err)); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now so that a failing close (a lost delayed write) is seen.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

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

// A fresh, exclusive temporary file beside `target`.
Result<std::pair<fs::path, int>> create_temp_beside(const fs::path& target) {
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
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
    if (fd >= 0) return std::pair{temp, fd};
    if (errno != EEXIST) return os_failure(errno);
  }
  return os_failure(EEXIST);
}

void sync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // the rename is already visible; this only makes it durable
  ::close(fd);
}

}  // namespace

Status create_private_dir(const fs::path& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  std::error_code ec;
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return os_failure(ec.value());
  }
  if (::mkdir(dir.c_str(), kPrivateDirMode) != 0) {
    if (errno == EEXIST && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return os_failure(errno);
  }
  // The umask may have taken bits away: set the mode exactly.
  if (::chmod(dir.c_str(), kPrivateDirMode) != 0) return os_failure(errno);
  return {};
}

Status replace_file(const fs::path& path, std::string_view bytes) {
  auto [temp, raw_fd] = KW_TRY(create_temp_beside(path));
  Fd fd(raw_fd);
  auto written = [&]() -> Status {
    if (::fchmod(fd.get(), kPrivateFileMode) != 0) return os_failure(errno);
    KW_TRY(write_all(fd.get(), bytes));
    if (::fsync(fd.get()) != 0) return os_failure(errno);
    if (fd.close() != 0) return os_failure(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return os_failure(errno);
    return {};
  }();
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  sync_directory(path.parent_path());
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_failure(errno);
  std::string bytes;
  char chunk[kReadChunk];
  for (;;) {
    ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0) {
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

}  // namespace kw::settings
