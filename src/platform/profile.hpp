// The user's profile (home) directory, looked up anew at every use.
#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace kw::platform {

inline constexpr const char* kNoHomeText = "Cannot determine home directory";

// $HOME when set and not empty, else the home of the user's password entry.
Result<std::filesystem::path> profile_dir();

// <profile>/.kestrelway-ai, the program's own data directory (not created here).
Result<std::filesystem::path> data_dir();

}  // namespace kw::platform
