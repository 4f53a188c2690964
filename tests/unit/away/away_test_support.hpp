// Shared by the away-mode tests: a temporary HOME with a settings file, the
// flags back at rest, and tasks run to the end as the dispatcher runs them.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "away/away_state.hpp"
#include "runtime/task.hpp"
#include "support/temp_home.hpp"

namespace kw::away::test {

using nlohmann::json;

inline std::filesystem::path settings_file(const std::filesystem::path& home) {
  return home / ".kestrelway-ai" / "settings.json";
}

// Starts the task on a worker and waits for its value.
inline Result<json> finish(runtime::Task<Result<json>> task) {
  std::promise<Result<json>> done;
  auto answer = done.get_future();
  auto shared = std::make_shared<runtime::Task<Result<json>>>(std::move(task));
  runtime::workers().post(
      [&done, shared] { std::move(*shared).start([&done](Result<json> value) { done.set_value(std::move(value)); }); });
  return answer.get();
}

class AwayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    away_mode_active = false;
    overlay_active = false;
    write_settings(json{{"version", 1}, {"restricted_paths", json::array()}, {"forbidden_commands", json::array()}});
  }
  void TearDown() override {
    away_mode_active = false;
    overlay_active = false;
  }

  std::filesystem::path file() const { return settings_file(home.path()); }
  void write_settings(const json& document) { write_text(document.dump(2)); }
  void write_text(std::string_view text) { kw::test::write_bytes(file(), text); }
  std::string text() const { return kw::test::read_bytes(file()); }
  json document() const { return json::parse(text()); }

  kw::test::TempHome home;
};

}  // namespace kw::away::test
