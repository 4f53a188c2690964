// The user's temporary directory, private to the user.
//
// /tmp is shared by every local user: a fixed file name there can be taken
// first by someone else (a link to one of our user's files, which we would
// then overwrite, or a file of theirs that we would load and could not
// delete). So temporary files go into a directory only our user can enter:
// $XDG_RUNTIME_DIR when it is set and really is ours alone, else a fresh
// folder of mode 0700 under temp_directory_path(), removed when done with.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "common/result.hpp"

namespace kw::platform {

class PrivateTempDir {
 public:
  static Result<PrivateTempDir> open();

  PrivateTempDir(PrivateTempDir&& other) noexcept;
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(PrivateTempDir&&) = delete;
  // Removes a folder made by open(), with whatever is still in it.
  ~PrivateTempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  PrivateTempDir(std::filesystem::path path, bool fresh) : path_(std::move(path)), fresh_(fresh) {}
  std::filesystem::path path_;
  bool fresh_ = false;
};

// Writes `bytes` to `file` in a private directory, replacing any entry of that
// name: the entry is removed (a link is never followed) and the file created
// anew with O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600.
Status write_private_file(const std::filesystem::path& file, std::span<const unsigned char> bytes);

// $XDG_RUNTIME_DIR when set and not empty, else the system's temporary directory:
// the parent under which make_private_dir makes its folders.
std::filesystem::path user_temp_base();

// A fresh folder `<parent>/<prefix>XXXXXX` that only this user may enter, even in a shared parent.
Result<std::filesystem::path> make_private_dir(const std::filesystem::path& parent, const std::string& prefix);

}  // namespace kw::platform
