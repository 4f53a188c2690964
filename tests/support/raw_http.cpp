/*
 * Sends hand-written HTTP/1.x requests over loopback TCP and splits whatever comes back.
 * raw_exchange sends the whole request, then reads with poll until the server closes, the limit
 * runs out or answer_complete judges the answer whole. That check calls parse_raw_response on the
 * head to find its Content-Length. header then scans the head's lines.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace kw::test {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A kept-alive connection stays open after the answer: the answer is whole
// once its head and the body its Content-Length names have come.
bool answer_complete(std::string_view answer, bool head_only) {
  // Without a Content-Length the answer never counts as whole, so reading goes on until the server
  // closes or the limit passes. An answer to HEAD is whole at its blank line, because its
  // Content-Length names a body that never comes.
  const std::size_t split = answer.find("\r\n\r\n");
  if (split == std::string_view::npos) return false;
  if (head_only) return true;
  auto length = parse_raw_response(answer.substr(0, split + 4)).header("Content-Length");
  return length && answer.size() - split - 4 >= static_cast<std::size_t>(std::atoll(length->c_str()));
}

}  // namespace

std::optional<std::string> RawResponse::header(std::string_view name) const {
  // The colon is part of the match, so a header whose name only begins with the wanted name does
  // not match; the search starts after the first CRLF, which skips the status line.
  const std::string wanted = lower(name) + ":";
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    std::size_t end = head.find("\r\n", at + 2);
    // The last line of the head has no CRLF after it and runs to the end of the head.
    std::string_view line(head.data() + at + 2, (end == std::string::npos ? head.size() : end) - at - 2);
    if (lower(line.substr(0, std::min(line.size(), wanted.size()))) == wanted) {
      std::string_view value = line.substr(wanted.size());
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    at = end;
  }
  return std::nullopt;
}

RawResponse parse_raw_response(std::string_view answer) {
  RawResponse out;
  std::size_t split = answer.find("\r\n\r\n");
  out.head = std::string(answer.substr(0, split));
  if (split != std::string_view::npos) out.body = std::string(answer.substr(split + 4));
  // For "HTTP/1.1 404 Not Found", bytes 9 to 11 are "404"; an answer that does not start with
  // "HTTP/1." keeps status 0. With no blank line the whole answer becomes the head and the body
  // stays empty.
  if (answer.starts_with("HTTP/1.") && answer.size() >= 12)
    out.status = std::atoi(std::string(answer.substr(9, 3)).c_str());
  return out;
}

RawResponse raw_exchange(std::uint16_t port, std::string_view request, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A socket that cannot be made gives the same empty answer, status 0, as a server that never
  // replies.
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::size_t sent = 0;
    while (sent < request.size()) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd one{fd, POLLIN, 0};
      // Each wait is given only the time left, so the whole read stays within `limit`; a poll
      // timeout or error ends the read with what has come so far.
      if (left.count() <= 0 || ::poll(&one, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // recv answers 0 when the server has closed, which ends an answer that has no
      // Content-Length.
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
      if (answer_complete(answer, request.starts_with("HEAD "))) break;
    }
  }
  ::close(fd);
  return parse_raw_response(answer);
}

}  // namespace kw::test
