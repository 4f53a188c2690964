// Installing a verified package: the program file is replaced atomically, so
// the installed program is always either the old file or the new one, whole.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace kw::updater {

inline constexpr const char* kInstallFailedText = "Could not install the update at {}: {}";
inline constexpr const char* kNoProgramPathText = "Cannot determine the program's own path: {}";

// Writes `bytes` beside `target` under a temporary name, with the target's
// permissions, flushes it to disk and renames it over the target.
Status replace_program(const std::filesystem::path& target, std::string_view bytes);

// The running program's file (/proc/self/exe). After the file has been
// replaced the link names the old, deleted file; the path is the same.
Result<std::filesystem::path> running_program_path();

}  // namespace kw::updater
