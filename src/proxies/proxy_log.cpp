/*
 * Builds the per-provider log path under the profile directory, or under the working directory
 * when there is none, and opens that file once, lazily, for appending. The descriptor is kept
 * until the ProxyLog is destroyed.
 */
#include "proxies/proxy_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "common/fill.hpp"
#include "common/result.hpp"
#include "platform/profile.hpp"

namespace kw::proxies {

namespace {
constexpr const char* kLogDirName = ".kestrelway-ai";
constexpr const char* kLogNameTemplate = "proxy-{}.log";
constexpr mode_t kLogFileMode = 0644;
}  // namespace

std::filesystem::path proxy_log_path(const std::string& provider) {
  auto home = platform::profile_dir();
  std::filesystem::path base = home ? *home : std::filesystem::path(".");
  return base / kLogDirName / fill(kLogNameTemplate, {provider});
}

ProxyLog::~ProxyLog() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<int> ProxyLog::fd() {
  if (!tried_) {
    // Set before the open, so a failed open is never retried and later calls keep answering none.
    tried_ = true;
    auto path = proxy_log_path(provider_);
    std::error_code ignored;
    // A failure here is ignored; the open below then fails and the output is discarded.
    std::filesystem::create_directories(path.parent_path(), ignored);
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  }
  if (fd_ < 0) return std::nullopt;
  return fd_;
}

}  // namespace kw::proxies
