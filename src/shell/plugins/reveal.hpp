// Revealing a file or folder in its folder through the desktop's file manager.
#pragma once

#include <string>

#include "common/result.hpp"

namespace kw::shell {

// `path` must be absolute and exist. Blocking (a D-Bus call): not for the UI thread.
Status reveal_item_in_dir(const std::string& path);

}  // namespace kw::shell
