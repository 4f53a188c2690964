// Where the running program and its installed resources are.
#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace kw::platform {

// <prefix>/share/kestrelway-ai-desktop beside <prefix>/bin/<program>; an error
// when the program does not run from an installed tree.
Result<std::filesystem::path> installed_resource_dir();

}  // namespace kw::platform
