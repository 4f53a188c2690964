// Warnings that do not stop an operation: one line each on standard error,
// written whole with one call so that lines from several threads never mix.
#pragma once

#include <string_view>

namespace kw::platform {

void write_warning(std::string_view line);

}  // namespace kw::platform
