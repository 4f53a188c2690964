/*
 * Splits a descriptor's output into lines as chunks arrive, for the setup and install progress
 * streams.
 */
#include "server/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/utf8.hpp"

namespace kw::server {

void read_lines(int fd, const std::function<void(std::string_view)>& on_line) {
  char buffer[kLineReadBuffer];
  std::string line;
  auto deliver = [&](std::string_view text) {
    if (valid_utf8(text)) on_line(text);
  };
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    // A line split across reads is carried in line until its newline arrives; after this loop,
    // what is left of the chunk starts the next line.
    for (auto newline = chunk.find('\n'); newline != std::string_view::npos; newline = chunk.find('\n')) {
      line.append(chunk.substr(0, newline));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      deliver(line);
      line.clear();
      chunk.remove_prefix(newline + 1);
    }
    line.append(chunk);
  }
  if (!line.empty()) deliver(line);
}

}  // namespace kw::server
