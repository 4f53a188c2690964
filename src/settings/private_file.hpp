// Owner-only files replaced whole: the settings file holds API keys in the
// clear, so its directory is created 0700 and every write leaves it 0600,
// whatever the umask. A replacement goes through a temporary file in the same
// directory that is flushed to disk and renamed over the target, so a crash at
// any moment leaves either the old or the new content.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kw::settings {

inline constexpr unsigned kPrivateDirMode = 0700;
inline constexpr unsigned kPrivateFileMode = 0600;

// Creates `dir` (owner-only) and any missing ancestors; an existing directory
// is left as it is. Errors carry the system's text.
Status create_private_dir(const std::filesystem::path& dir);

// Replaces `path` with `bytes` atomically; the directory must exist.
Status replace_file(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` as a new owner-only file at `path`, flushed to disk. Never
// replaces anything and never follows a link: an existing name (a link
// included) fails with EEXIST's text. On failure nothing is left at `path`.
Status create_private_file(const std::filesystem::path& path, std::string_view bytes);

// The whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& path);

// Whether the file's metadata can be read (follows symbolic links).
bool file_exists(const std::filesystem::path& path);

// Whether anything, a dangling link included, holds the name.
bool file_name_taken(const std::filesystem::path& path);

}  // namespace kw::settings
