// Requests per second that the away-mode HTTP server holds for
// GET /api/away-status under a loopback load of 16 connections (wrk), with
// the error count wrk reports.
#include <cstdio>
#include <iostream>
#include <regex>
#include <thread>

#include "away/health_server.hpp"
#include "platform/process.hpp"
#include "support/local_ports.hpp"
#include "support/manual_shell.hpp"

namespace {

constexpr int kConnections = 16;
constexpr int kThreads = 2;
constexpr const char* kDuration = "10s";

long long first_number(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) return 0;
  return std::stoll(m[1].str());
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
  return found ? 0 : 1;
}
