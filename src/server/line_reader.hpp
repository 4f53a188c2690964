// Passes a child's output on line by line as it arrives.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace kw::server {

inline constexpr std::size_t kLineReadBuffer = 8192;

// Reads `fd` to its end through a buffer of 8,192 bytes. A line ends at "\n"
// (one "\r" before it is dropped); the last line needs no ending. Each line
// that is valid UTF-8 goes to `on_line`; other lines are skipped. A read error
// ends the reading like the end of the stream. Does not close `fd`.
void read_lines(int fd, const std::function<void(std::string_view)>& on_line);

}  // namespace kw::server
