#include "updater/install.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/process.hpp"
#include "common/fill.hpp"

namespace kw::updater {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr std::string_view kStagingSuffix = ".update-XXXXXX";

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(platform::os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Makes the rename itself durable.
void sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status replace_program(const std::filesystem::path& target, std::string_view bytes) {
  auto failed = [&](std::string_view why) { return fail(fill(kInstallFailedText, {target.string(), why})); };
  std::error_code ec;
  auto real = std::filesystem::canonical(target, ec);
  if (ec) return failed(ec.message());
  struct stat info {};
  if (::stat(real.c_str(), &info) != 0) return failed(platform::os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return failed("not a regular file");

  // Appended piece by piece: `"." + name` draws a false -Wrestrict from GCC 12 at -O3.
  std::string hidden = ".";
  hidden += real.filename().string();
  hidden += kStagingSuffix;
  std::string staging = (real.parent_path() / hidden).string();
  int fd = ::mkostemp(staging.data(), O_CLOEXEC);
  if (fd < 0) return failed(platform::os_error_text(errno));
  auto abandon = [&](const std::string& why) {
    ::close(fd);
    ::unlink(staging.c_str());
    return failed(why);
  };
  if (auto written = write_all(fd, bytes); !written) return abandon(written.error());
  if (::fchmod(fd, info.st_mode & 07777) != 0) return abandon(platform::os_error_text(errno));
  if (::fsync(fd) != 0) return abandon(platform::os_error_text(errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(staging.c_str());
    return failed(platform::os_error_text(err));
  }
  if (::rename(staging.c_str(), real.c_str()) != 0) {
    int err = errno;
    ::unlink(staging.c_str());
    return failed(platform::os_error_text(err));
  }
  sync_directory(real.parent_path());
  return {};
}

Result<std::filesystem::path> running_program_path() {
  std::error_code ec;
  auto link = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fill(kNoProgramPathText, ec.message()));
  std::string text = link.string();
  if (text.ends_with(kDeletedSuffix) && !std::filesystem::exists(link, ec))
    text.resize(text.size() - kDeletedSuffix.size());
  return std::filesystem::path(text);
}

}  // namespace kw::updater
