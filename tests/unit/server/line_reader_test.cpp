/*
 * Tests read_lines, which reads a file descriptor to its end and calls back once for each line.
 */
#include "server/line_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace kw::server {
namespace {

// A writer thread feeds the pipe 7 bytes at a time while read_lines drains it until the write end
// is closed, so lines cross read boundaries.
std::vector<std::string> lines_of(const std::string& bytes) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  std::thread writer([&] {
    // Dribbled in small pieces so lines and buffers do not line up.
    for (std::size_t at = 0; at < bytes.size(); at += 7) {
      auto piece = bytes.substr(at, 7);
      EXPECT_EQ(::write(ends[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    }
    ::close(ends[1]);
  });
  std::vector<std::string> lines;
  read_lines(ends[0], [&](std::string_view line) { lines.emplace_back(line); });
  writer.join();
  ::close(ends[0]);
  return lines;
}

// Only one CR before a LF is removed, so "two\r\r\n" gives "two\r", and a last line without LF
// keeps its CR. A line that is not UTF-8 is skipped. A 20000-byte line must still come back whole.
TEST(LineReader, SplitsAtLineFeedsDropsOneCarriageReturnAndSkipsBadUtf8) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\n", {"one"}},
      {"one\r\ntwo\r\r\n\nthree\r", {"one", "two\r", "", "three\r"}},
      {"ok\n\xC3\x28 broken\nafter\n", {"ok", "after"}},
      {std::string(20000, 'a') + "\n" + "\xE2\x82\xAC", {std::string(20000, 'a'), "\xE2\x82\xAC"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lines_of(c.bytes), c.lines);
  }
}

}  // namespace
}  // namespace kw::server
