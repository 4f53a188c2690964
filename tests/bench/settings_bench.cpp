// Median times of loading the settings file and of one away-style
// read-modify-write (lock, read, parse, change "away_mode", rewrite) of a
// 64 KiB settings file. Every write is flushed to disk, which dominates.
#include <benchmark/benchmark.h>

#include "settings/settings_file.hpp"
#include "support/temp_home.hpp"

namespace {

using kw::settings::json;

constexpr std::size_t kLargeFileBytes = 64 * 1024;
constexpr int kRepetitions = 15;

// A valid settings document whose rewritten form is about 64 KiB.
json large_settings() {
  json document = json::parse(R"({"version": 1, "restricted_paths": ["/root"], "forbidden_commands": ["mkfs"]})");
  json notes = json::array();
  while (document.dump(2).size() + notes.dump(2).size() < kLargeFileBytes)
    notes.push_back("a note of the kind a user keeps in the prompts, number " + std::to_string(notes.size()));
  document["conversation_system_prompt"] = "You are a careful assistant.";
  document["restricted_paths_notes"] = std::move(notes);
  return document;
}

void load_default_file(benchmark::State& state) {
  kw::test::TempHome home;
  if (!kw::settings::ensure_settings_file()) state.SkipWithError("cannot write the settings file");
  for (auto _ : state) {
    auto loaded = kw::settings::load_settings();
    if (!loaded) state.SkipWithError(loaded.error().c_str());
    benchmark::DoNotOptimize(loaded);
  }
}

void load_64k_file(benchmark::State& state) {
  kw::test::TempHome home;
  if (!kw::settings::save_settings(large_settings())) state.SkipWithError("cannot write the settings file");
  for (auto _ : state) {
    auto loaded = kw::settings::load_settings();
    if (!loaded) state.SkipWithError(loaded.error().c_str());
    benchmark::DoNotOptimize(loaded);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kLargeFileBytes));
}

void away_read_modify_write_64k(benchmark::State& state) {
  kw::test::TempHome home;
  if (!kw::settings::save_settings(large_settings())) state.SkipWithError("cannot write the settings file");
  int round = 0;
  for (auto _ : state) {
    auto held = kw::settings::settings_lock().lock();
    auto document = kw::settings::read_settings_document();
    if (!held || !document) {
      state.SkipWithError("cannot read the settings file");
      break;
    }
    (*document)["away_mode"] = json::object({{"enabled", true}, {"auto_engage_minutes", ++round % 60}});
    if (!kw::settings::write_settings_document(*document)) state.SkipWithError("cannot write the settings file");
  }
}

}  // namespace

BENCHMARK(load_default_file)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(load_64k_file)->Repetitions(kRepetitions)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(away_read_modify_write_64k)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
