// The cost of one call of the away-mode keyboard filter, which runs on every
// key event of the desktop while away mode is engaged.
#include <benchmark/benchmark.h>

#include <array>

#include "away/keyboard_filter.hpp"

namespace {

// A mix of keys that pass (digits, Enter) and keys that are swallowed.
constexpr std::array<std::uint32_t, 8> kKeys{0x41, 0x31, 0x0D, 0x1B, 0x65, 0x70, 0x08, 0xA4};

void keyboard_hook(benchmark::State& state, bool engaged) {
  kw::away_mode_active = engaged;
  std::size_t i = 0;
  for (auto _ : state) {
    bool passes = kw::away::away_keyboard_hook(kKeys[i++ & (kKeys.size() - 1)]);
    benchmark::DoNotOptimize(passes);
  }
  kw::away_mode_active = false;
}

BENCHMARK_CAPTURE(keyboard_hook, engaged, true);
BENCHMARK_CAPTURE(keyboard_hook, not_engaged, false);

}  // namespace

BENCHMARK_MAIN();
