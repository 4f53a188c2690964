// Helpers shared by the settings tests: the data-directory paths, the test
// program run again as a child, and scoped process limits.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/forked_child.hpp"

namespace kw::test {

inline std::filesystem::path data_dir_of(const std::filesystem::path& home) { return home / ".kestrelway-ai"; }
inline std::filesystem::path settings_file_of(const std::filesystem::path& home) {
  return data_dir_of(home) / "settings.json";
}

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0xFFFF;
  return info.st_mode & 07777;
}

// Starts this test program again, running only the tests matching `filter`
// (disabled ones included), with `env` added to the environment.
inline platform::ChildProcess spawn_self(const std::string& filter,
                                         std::vector<std::pair<std::string, std::string>> env) {
  platform::SpawnOptions options;
  options.program = std::filesystem::read_symlink("/proc/self/exe");
  options.args = {"--gtest_also_run_disabled_tests", "--gtest_filter=" + filter};
  options.env = std::move(env);
  options.out = platform::StreamSpec::null();
  auto child = platform::spawn(options);
  if (!child) throw std::runtime_error("spawn failed: " + child.error());
  return std::move(*child);
}

// Lowers the file-size limit so that writes beyond `bytes` fail with EFBIG.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit saved_{};
  void (*previous_handler_)(int) = nullptr;
};

// Files in `dir` other than `keep` (left-over temporary files, for example).
inline std::vector<std::string> other_files(const std::filesystem::path& dir, const std::string& keep) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.path().filename() != keep) names.push_back(entry.path().filename().string());
  return names;
}

}  // namespace kw::test
