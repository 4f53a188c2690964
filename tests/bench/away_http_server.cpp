// The away-mode HTTP server under load: requests per second for
// GET /api/away-status over 16 loopback connections (wrk), with the error
// count wrk reports; and how long one request takes to be answered while 15
// other connections sit open and silent (to stay under 50 ms).
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <regex>
#include <thread>
#include <vector>

#include "away/health_server.hpp"
#include "platform/process.hpp"
#include "support/local_ports.hpp"
#include "support/manual_shell.hpp"
#include "support/raw_http.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnections = 16;
constexpr int kThreads = 2;
constexpr const char* kDuration = "10s";
constexpr int kSilentConnections = 15;
constexpr int kTimedRequests = 50;
constexpr double kLimitMs = 50.0;

long long first_number(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return 0;
  return std::stoll(m[1].str());
}

int open_silent_connection(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Wall time of single requests answered while silent connections are open.
bool time_behind_silent_connections(std::uint16_t port) {
  std::vector<int> silent;
  for (int i = 0; i < kSilentConnections; ++i) silent.push_back(open_silent_connection(port));
  const std::string request =
      "GET /api/away-status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  std::vector<double> ms;
  bool all_answered = true;
  for (int i = 0; i < kTimedRequests; ++i) {
    const auto start = Clock::now();
    auto answer = kw::test::raw_exchange(port, request, std::chrono::seconds(10));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    all_answered = all_answered && answer.status == 200;
  }
  for (int fd : silent) ::close(fd);
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double worst = ms.back();
  std::printf(
      "away-status behind %d silent connections: median %.2f ms, worst %.2f ms over %d requests%s (limit %.0f ms)\n",
      kSilentConnections, median, worst, kTimedRequests, all_answered ? "" : ", SOME UNANSWERED", kLimitMs);
  return all_answered && worst < kLimitMs;
}

}  // namespace

int main() {
  auto shell = std::make_shared<kw::test::ManualShell>();
  const std::uint16_t port = kw::test::free_port();
  auto server = kw::away::bind_away_health_server(shell, port);
  if (!server) {
    std::cerr << "cannot bind: " << server.error() << "\n";
    return 1;
  }
  std::thread serving([&] { (*server)->serve(); });

  const bool quick = time_behind_silent_connections(port);

  kw::platform::SpawnOptions wrk;
  wrk.program = "wrk";
  wrk.args = {"-t" + std::to_string(kThreads), "-c" + std::to_string(kConnections), "-d", kDuration,
              "http://127.0.0.1:" + std::to_string(port) + "/api/away-status"};
  auto run = kw::platform::run_capture(wrk);
  (*server)->stop();
  serving.join();
  if (!run) {
    std::cerr << "cannot run wrk: " << run.error() << "\n";
    return 1;
  }
  std::cout << run->out;
  std::smatch rps;
  const bool found = std::regex_search(run->out, rps, std::regex(R"(Requests/sec:\s+([0-9.]+))"));
  const long long socket_errors = first_number(run->out, R"(connect (\d+))") + first_number(run->out, R"(read (\d+))") +
                                  first_number(run->out, R"(write (\d+))") + first_number(run->out, R"(timeout (\d+))");
  const long long bad_status = first_number(run->out, R"(Non-2xx or 3xx responses: (\d+))");
  std::printf("away-status: %s requests/s over %d connections, %lld socket errors, %lld non-2xx answers\n",
              found ? rps[1].str().c_str() : "?", kConnections, socket_errors, bad_status);
  return found && quick ? 0 : 1;
}
