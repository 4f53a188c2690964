// The cost of one synchronous command round trip through the dispatcher:
// a page call for get_server_port is matched, its state decoded, the command
// run and its answer handed back, as the shells do on the UI thread.
#include <benchmark/benchmark.h>

#include <optional>

#include "away/away_state.hpp"
#include "commands/dispatcher.hpp"
#include "proxies/proxy_registry.hpp"
#include "server/server_state.hpp"
#include "support/manual_shell.hpp"

namespace {

constexpr int kRepetitions = 9;

void SyncCommandRoundTrip(benchmark::State& state) {
  auto shell = std::make_shared<kw::test::ManualShell>();
  shell->states().manage(std::make_shared<kw::ServerState>(8000));
  shell->states().manage(std::make_shared<kw::AwayModeState>());
  shell->states().manage(std::make_shared<kw::ProxyRegistry>());
  for (auto _ : state) {
    std::optional<kw::commands::CommandResult> answer;
    kw::commands::CommandCall call;
    call.name = "get_server_port";
    call.shell = shell;
    call.respond = [&answer](kw::commands::CommandResult result) { answer = std::move(result); };
    benchmark::DoNotOptimize(kw::commands::dispatch_command(call));
    if (!answer || !*answer || **answer != 8000) {
      state.SkipWithError("get_server_port did not answer 8000");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(SyncCommandRoundTrip)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
