// Files written whole: an owning descriptor, a write that finishes, and the
// atomic replace (fresh temporary file beside the target, flushed to disk,
// renamed over it, the folder synced) used by every writer that must never
// leave a half-written file behind.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace kw::platform {

// Owns one file descriptor; closed at the end of its life unless released.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  // Closes now and answers close()'s result, so a failing close (a lost
  // delayed write) is seen.
  int close();

 private:
  int fd_ = -1;
};

// Writes every byte, going on after interruptions; the system's reason on failure.
Status write_all(int fd, std::string_view bytes);

// Replaces `target` with `bytes` so that a reader sees the old file or the new
// one, never a part: a fresh file beside it (created exclusively, never
// following a link) gets the bytes and `mode`, is flushed, and is renamed over
// `target`; the folder is synced afterwards. On failure the temporary file is
// removed and `target` is untouched. The error is the system's reason.
Status replace_file_atomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

}  // namespace kw::platform
