// Writers killed mid-write and writers racing in separate processes must leave
// a whole document behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "settings/default_settings.hpp"
#include "settings/settings_file.hpp"
#include "support/temp_home.hpp"
#include "unit/settings/settings_test_support.hpp"

namespace kw::settings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The parent passes each writer child its tag and write count through these environment variables.
constexpr const char* kTagVariable = "KW_TEST_WRITER_TAG";
constexpr const char* kCountVariable = "KW_TEST_WRITES";
constexpr std::size_t kPaddingEntries = 4000;  // a few hundred KiB per document
constexpr int kKillRounds = 8;
constexpr int kRacingWrites = 60;
constexpr auto kWaitLimit = 20s;

// A large, valid document; every entry carries the tag so a torn mix shows.
json writer_document(const std::string& tag) {
  // Every padding entry carries the tag, so a file that mixes two writers' bytes either fails to
  // parse or matches neither document.
  json document = json::object(
      {{"version", 1}, {"restricted_paths", json::array()}, {"forbidden_commands", json::array()}, {"writer", tag}});
  json padding = json::array();
  for (std::size_t i = 0; i < kPaddingEntries; ++i) padding.push_back(tag + "-" + std::to_string(i) + "-padding-text");
  document["padding"] = std::move(padding);
  return document;
}

// Child side: saves its documents (alternating "<tag>-even"/"<tag>-odd") the
// given number of times, or until killed.
TEST(SettingsWriterChild, DISABLED_SavesInALoop) {
  const char* tag = std::getenv(kTagVariable);
  const char* count = std::getenv(kCountVariable);
  ASSERT_NE(tag, nullptr);
  const json documents[] = {writer_document(std::string(tag) + "-even"), writer_document(std::string(tag) + "-odd")};
  // Without a count, writes is -1 and the loop runs until the process is killed.
  const long writes = count ? std::atol(count) : -1;
  for (long i = 0; writes < 0 || i < writes; ++i) {
    // documents[i % 2] alternates between even and odd, so each save changes the content.
    auto saved = save_settings(documents[i % 2]);
    ASSERT_TRUE(saved) << saved.error();
  }
}

class SettingsCrashTest : public ::testing::Test {
 protected:
  fs::path file() const { return test::settings_file_of(home_.path()); }

  std::vector<std::pair<std::string, std::string>> writer_env(const std::string& tag,
                                                              std::optional<int> count = std::nullopt) const {
    // HOME is this test's temporary home, so the child writes the file this process reads.
    std::vector<std::pair<std::string, std::string>> env = {{"HOME", home_.path().string()}, {kTagVariable, tag}};
    if (count) env.emplace_back(kCountVariable, std::to_string(*count));
    return env;
  }

  test::TempHome home_;
};

TEST_F(SettingsCrashTest, WriterKilledAtAnyMomentLeavesAWholeDocument) {
  const json even = writer_document("w-even");
  const json odd = writer_document("w-odd");
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < kKillRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(reset_settings());
    auto child = test::spawn_self("SettingsWriterChild.DISABLED_SavesInALoop", writer_env("w"));
    // Wait for the first finished write, then kill at a random later moment.
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    // Waits until the file holds at least 1000 bytes, or until kWaitLimit has passed.
    while (test::read_bytes(file()).size() < 1000 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    // A random further delay of 0 to 19999 microseconds.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ASSERT_TRUE(child.kill());
    auto status = child.wait();
    ASSERT_TRUE(status);
    // Death by SIGKILL (9) is reported as 128 + 9 = 137.
    EXPECT_EQ(*status, 128 + SIGKILL);

    // Parsing with exceptions off gives a discarded value when the file does not parse.
    const json found = json::parse(test::read_bytes(file()), nullptr, false);
    ASSERT_FALSE(found.is_discarded()) << "the file does not parse";
    EXPECT_TRUE(found == even || found == odd) << "the file holds a mixed document";
    EXPECT_EQ(test::mode_of(file()), 0600u);
  }
}

TEST_F(SettingsCrashTest, RacingWritersLeaveOneWholeDocumentAndReadersNeverSeeATornOne) {
  const json initial = writer_document("initial");
  ASSERT_TRUE(save_settings(initial));
  const json allowed[] = {initial, writer_document("a-even"), writer_document("a-odd"), writer_document("b-even"),
                          writer_document("b-odd")};
  auto is_allowed = [&](const json& document) {
    return std::find(std::begin(allowed), std::end(allowed), document) != std::end(allowed);
  };

  auto a = test::spawn_self("SettingsWriterChild.DISABLED_SavesInALoop", writer_env("a", kRacingWrites));
  auto b = test::spawn_self("SettingsWriterChild.DISABLED_SavesInALoop", writer_env("b", kRacingWrites));
  int loads = 0;
  std::optional<int> a_status, b_status;
  // The loop stops after 10 × 20 s = 200 s even if a writer hangs.
  const auto deadline = std::chrono::steady_clock::now() + 10 * kWaitLimit;
  while ((!a_status || !b_status) && std::chrono::steady_clock::now() < deadline) {
    auto loaded = load_settings();
    ASSERT_TRUE(loaded) << loaded.error();
    // Each load must equal one of the five documents. A torn file, or a fallback to the defaults,
    // fails the test.
    ASSERT_TRUE(is_allowed(*loaded)) << "a load saw a torn document or restored the defaults";
    ++loads;
    // try_wait gives nullopt while the child runs. value_or also treats an error as still running.
    if (!a_status) a_status = a.try_wait().value_or(std::nullopt);
    if (!b_status) b_status = b.try_wait().value_or(std::nullopt);
  }
  // A writer still running at the deadline is killed so it cannot outlive the test.
  if (!a_status) (void)a.kill();
  if (!b_status) (void)b.kill();
  ASSERT_EQ(a_status, 0);
  ASSERT_EQ(b_status, 0);
  EXPECT_GT(loads, 0);

  const json final_document = json::parse(test::read_bytes(file()), nullptr, false);
  ASSERT_FALSE(final_document.is_discarded());
  // Each writer makes 60 saves, i = 0 to 59, and starts with even, so its last save (i = 59) is
  // odd. That is allowed[2] for a and allowed[4] for b.
  EXPECT_TRUE(final_document == allowed[2] || final_document == allowed[4])
      << "the last write of one of the writers wins";
  EXPECT_EQ(test::mode_of(file()), 0600u);
}

TEST_F(SettingsCrashTest, RacingThreadsOfOneProcessLeaveOneWholeDocument) {
  ASSERT_TRUE(ensure_settings_file());
  const json a = writer_document("thread-a");
  std::thread saver([&] {
    for (int i = 0; i < kRacingWrites; ++i) ASSERT_TRUE(save_settings(a));
  });
  // An away-style read-modify-write racing the saves: each one must see a whole document.
  for (int i = 0; i < kRacingWrites; ++i) {
    // The lock is held across the read and the write of each read-modify-write, while the other
    // thread saves concurrently.
    auto held = settings_lock().lock();
    ASSERT_TRUE(held);
    auto document = read_settings_document();
    ASSERT_TRUE(document) << document.error();
    ASSERT_TRUE(document->is_object());
    (*document)["away_mode"] = json::object({{"count", i}});
    ASSERT_TRUE(write_settings_document(*document));
  }
  saver.join();
  const json found = json::parse(test::read_bytes(file()), nullptr, false);
  ASSERT_FALSE(found.is_discarded());
  json without_away = found;
  without_away.erase("away_mode");
  const json defaults = json::parse(DEFAULT_SETTINGS);
  // The result depends on which write came last: a plain save of a, an edit on top of a, or an
  // edit made on the defaults from ensure_settings_file before any save landed.
  EXPECT_TRUE(found == a || without_away == a || without_away == defaults);
}

}  // namespace
}  // namespace kw::settings
