// Median time of stop_server on a running server child (the tree kill, the
// wait that notices the exit, the reaping), and of one check_server_health
// against a live server on the loopback interface.
#include <benchmark/benchmark.h>

#include <chrono>

#include "server/server_calls.hpp"
#include "server/supervision.hpp"
#include "support/local_ports.hpp"
#include "support/scoped_env.hpp"
#include "support/server_fixtures.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRepetitions = 15;
constexpr int kStopsPerRepetition = 20;

void stop_running_server(benchmark::State& state) {
  kw::test::TempHome home;
  kw::test::link_as(home.path() / "bin", "uv", kw::test::server_fixture("fake_uv"));
  kw::test::ScopedEnv path("PATH", (home.path() / "bin").string() + ":/usr/bin:/bin");
  kw::test::EventRecordingShell shell;
  kw::ServerState server(kw::test::free_port());
  for (auto _ : state) {
    if (auto started = kw::server::start_server(shell, server); !started) {
      state.SkipWithError(started.error().c_str());
      break;
    }
    const auto begin = Clock::now();
    auto stopped = kw::server::stop_server(server);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    if (!stopped) state.SkipWithError(stopped.error().c_str());
  }
}

void health_of_live_server(benchmark::State& state) {
  kw::test::LoopbackHttpServer server;
  server.routes().Get("/health",
                      [](const auto&, auto& res) { res.set_content(R"({"status":"ok"})", "application/json"); });
  server.start();
  for (auto _ : state) {
    bool healthy = kw::server::check_server_health(server.port());
    if (!healthy) state.SkipWithError("the live server did not answer 200");
    benchmark::DoNotOptimize(healthy);
  }
}

}  // namespace

BENCHMARK(stop_running_server)
    ->UseManualTime()
    ->Iterations(kStopsPerRepetition)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(health_of_live_server)->Repetitions(kRepetitions)->ReportAggregatesOnly()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
