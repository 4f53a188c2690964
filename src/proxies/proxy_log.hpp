// The per-provider log file that receives a proxy's output (and its build's errors).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kw::proxies {

// <profile>/.kestrelway-ai/proxy-<provider>.log, or ./.kestrelway-ai/... without a profile directory.
std::filesystem::path proxy_log_path(const std::string& provider);

// Opened for appending on first use, so every writer during one start shares
// one descriptor. A file that cannot be opened yields none: output is discarded.
class ProxyLog {
 public:
  explicit ProxyLog(std::string provider) : provider_(std::move(provider)) {}
  ProxyLog(const ProxyLog&) = delete;
  ProxyLog& operator=(const ProxyLog&) = delete;
  ~ProxyLog();

  std::optional<int> fd();

 private:
  std::string provider_;
  bool tried_ = false;
  int fd_ = -1;
};

}  // namespace kw::proxies
