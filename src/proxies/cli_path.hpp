// The PATH under which provider CLIs are looked for and proxies run: npm's
// usual global install folders in front of the user's own PATH.
#pragma once

#include <string>

namespace kw::proxies {

inline constexpr char kPathSeparator = ':';

// $PATH with $APPDATA/npm and $HOME/.npm-global/bin put in front when they
// exist and are not listed yet (the folder added last stands first). Never fails.
std::string extended_cli_path();

// True when a directory of `path` (":"-separated, empty pieces skipped, relative
// pieces taken from the working directory) holds an executable regular file `name`.
bool find_cli_on_path(const std::string& name, const std::string& path);

}  // namespace kw::proxies
