// Where the running program and its installed resources are.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kw::platform {

// The running program's file. After the file was replaced on disk (an
// update), the name it had, without the kernel's " (deleted)" mark, when
// nothing else took that name meanwhile.
Result<std::filesystem::path> running_program();

// The folder holding the running program's file.
std::optional<std::filesystem::path> program_dir();

// <prefix>/share/kestrelway-ai-desktop beside <prefix>/bin/<program>; an error
// when the program does not run from an installed tree.
Result<std::filesystem::path> installed_resource_dir();

// The source folder of the program fixed at build time: the development
// layout's last candidate, whose parent's parent holds the server and proxy
// projects. Only a development build has one: a build made for installing
// carries no path of the machine it was built on, and finds its projects in
// its resources alone.
std::optional<std::filesystem::path> app_source_dir();

// "<name> is missing from the program's resources (looked for <candidate>, ...)":
// the cause given when a program without a development layout lacks a part of itself.
std::string missing_resource_text(std::string_view name, const std::vector<std::filesystem::path>& candidates);

// Whether an entry's metadata can be read, links followed, whatever kind of
// entry it is. Never throws: an unreadable entry (a link loop, no permission)
// does not count.
bool entry_exists(const std::filesystem::path& path);

}  // namespace kw::platform
