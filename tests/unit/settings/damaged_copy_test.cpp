// A settings file that cannot be used is copied aside, byte for byte and
// owner-only, before the defaults take its place; without a copy it stays.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <regex>

#include "settings/default_settings.hpp"
#include "settings/settings_file.hpp"
#include "support/temp_home.hpp"
#include "unit/settings/settings_test_support.hpp"

namespace kw::settings {
namespace {

namespace fs = std::filesystem;
using test::read_bytes;
using test::write_bytes;

// The stderr warning begins with this text and ends with the copy's path and a newline.
constexpr const char* kWarningPrefix =
    "Warning: the settings file could not be used and was replaced by the defaults; the old file is kept as ";

// A file as the program writes it, holding what a restore must not lose.
std::string users_settings() {
  json settings = json::parse(DEFAULT_SETTINGS);
  settings["gemini_api_key"] = "AIza-users-own-key";
  settings["openai_api_key"] = "sk-users-own-key";
  // away_mode is an object with a pin hash and an enabled flag; a restore must preserve this kind
  // of value in the copy.
  settings["away_mode"] = json::object({{"pin_hash", "$2b$12$abcdefghijklmnopqrstuv"}, {"enabled", true}});
  return settings.dump(2);
}

// Dropping a member such as version or forbidden_commands makes the file unusable, as the table
// below relies on.
std::string without(const std::string& member) {
  json settings = json::parse(users_settings());
  settings.erase(member);
  return settings.dump(2);
}

// The user's file with a value holding "café" in Latin-1.
std::string latin1_settings() {
  std::string text = users_settings();
  const std::string key = "\"AIza-users-own-key\"";
  // Inserts a note member holding the single byte 0xE9 right after the gemini key.
  text.replace(text.find(key), key.size(), "\"AIza-users-own-key\",\n  \"note\": \"caf\xE9\"");
  return text;
}

// The name a copy made at `at` first gets: "settings.json.damaged-20261215T011500Z".
std::string copy_name_at(std::time_t at) {
  std::tm parts{};
  ::gmtime_r(&at, &parts);
  char stamp[32];
  // strftime returns how many characters it wrote, so the string takes exactly the stamp and none
  // of the uninitialised buffer.
  return "settings.json.damaged-" + std::string(stamp, std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts));
}

class DamagedSettingsTest : public ::testing::Test {
 protected:
  fs::path dir() const { return test::data_dir_of(home_.path()); }
  fs::path file() const { return test::settings_file_of(home_.path()); }

  // The names beside settings.json.
  std::vector<std::string> others() const {
    // other_files lists everything in the directory except settings.json. Sorting keeps the
    // indexing stable across calls.
    auto names = test::other_files(dir(), "settings.json");
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempHome home_;
};

TEST_F(DamagedSettingsTest, EachUnusableFileIsCopiedByteForByteBeforeTheDefaultsReplaceIt) {
  const std::string full = users_settings();
  struct Case {
    const char* what;
    std::string content;
  };
  const Case table[] = {
      {"cut short", full.substr(0, full.size() / 2)},
      {"empty", ""},
      {"array root", json::array({json::parse(full)}).dump(2)},
      {"no forbidden_commands", without("forbidden_commands")},
      {"no version", without("version")},
      // An editor saved it as Latin-1: "é" is the one byte 0xE9, no UTF-8.
      {"Latin-1 text", latin1_settings()},
  };
  // A UTC stamp, optionally followed by -N when that name was already taken.
  const std::regex copy_name(R"(settings\.json\.damaged-\d{8}T\d{6}Z(-\d+)?)");
  for (const Case& c : table) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty data directory, so exactly one copy can be expected.
    fs::remove_all(dir());
    write_bytes(file(), c.content);
    // The damaged file is made owner-only, and the copy is then checked for that same mode.
    fs::permissions(file(), fs::perms(0600));

    testing::internal::CaptureStderr();
    auto loaded = load_settings();
    const std::string warnings = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, json::parse(DEFAULT_SETTINGS));
    // The file on disk is replaced by the exact default text.
    EXPECT_EQ(read_bytes(file()), DEFAULT_SETTINGS);

    const auto names = others();
    ASSERT_EQ(names.size(), 1u) << "exactly one copy, no temporary file";
    const fs::path copy = dir() / names[0];
    EXPECT_TRUE(std::regex_match(names[0], copy_name)) << names[0];
    EXPECT_EQ(read_bytes(copy), c.content);
    EXPECT_EQ(test::mode_of(copy), 0600u);
    // The warning names the copy's full path.
    EXPECT_EQ(warnings, kWarningPrefix + copy.string() + "\n");
  }
}

TEST_F(DamagedSettingsTest, TheCopyIsNamedByTheUtcTimeAndReportedWithItsPath) {
  write_bytes(file(), "{ cut");
  const std::time_t before = std::time(nullptr);
  testing::internal::CaptureStderr();
  auto loaded = load_or_restore_settings();
  testing::internal::GetCapturedStderr();
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(loaded->damaged_copy);
  const fs::path copy = *loaded->damaged_copy;
  EXPECT_TRUE(copy.is_absolute());
  EXPECT_EQ(copy.parent_path(), dir());

  std::vector<std::string> allowed;
  // The copy may be stamped at any second between before and after, so every name in that range is
  // allowed.
  for (std::time_t t = before; t <= after; ++t) allowed.push_back(copy_name_at(t));
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), copy.filename().string()), allowed.end()) << copy;

  auto again = load_or_restore_settings();
  ASSERT_TRUE(again) << again.error();
  // The second load finds the defaults usable, so no new copy is made.
  EXPECT_FALSE(again->damaged_copy) << "a usable file is not copied";
  EXPECT_EQ(others().size(), 1u);
}

TEST_F(DamagedSettingsTest, NamesAlreadyTakenAreNeverWrittenThroughOrReplaced) {
  // Every name the next seconds could give is taken: by a file, a directory,
  // a link to a file of someone else's and a dangling link.
  const fs::path victim = home_.path() / "victim";
  write_bytes(victim, "not to be touched");
  fs::create_directories(dir());
  const auto now = std::chrono::system_clock::now();
  std::vector<fs::path> taken;
  // Twenty consecutive seconds' names are taken, cycling through a file, a directory, a link to
  // the victim and a dangling link.
  for (int second = 0; second < 20; ++second) {
    const fs::path name =
        dir() / copy_name_at(std::chrono::system_clock::to_time_t(now + std::chrono::seconds(second)));
    switch (second % 4) {
      case 0:
        write_bytes(name, "earlier copy");
        break;
      case 1:
        fs::create_directory(name);
        break;
      case 2:
        fs::create_symlink(victim, name);
        break;
      default:
        fs::create_symlink(home_.path() / "nowhere", name);
        break;
    }
    taken.push_back(name);
  }
  const std::string damaged = users_settings().substr(0, 100);
  write_bytes(file(), damaged);

  testing::internal::CaptureStderr();
  auto loaded = load_or_restore_settings();
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(loaded->damaged_copy);
  const fs::path copy = *loaded->damaged_copy;
  EXPECT_EQ(std::find(taken.begin(), taken.end(), copy), taken.end()) << copy;
  // With the plain name taken, the copy gets a -2 suffix.
  EXPECT_TRUE(copy.filename().string().ends_with("-2")) << copy;
  EXPECT_EQ(read_bytes(copy), damaged);
  EXPECT_EQ(test::mode_of(copy), 0600u);
  EXPECT_EQ(read_bytes(victim), "not to be touched");
  // The dangling link was not followed to create its target.
  EXPECT_FALSE(fs::exists(home_.path() / "nowhere"));
  // Every fourth name, starting at index 0, is a regular file; each must still hold its old
  // content.
  for (std::size_t i = 0; i < taken.size(); i += 4) EXPECT_EQ(read_bytes(taken[i]), "earlier copy");
  EXPECT_EQ(read_bytes(file()), DEFAULT_SETTINGS);
}

TEST_F(DamagedSettingsTest, WithoutACopyTheFileIsLeftAsItIsAndTheLoadFails) {
  // Writes over 1 KiB fail (EFBIG): the 2 KiB copy cannot be made, though the
  // defaults (876 bytes) could be written.
  json settings = json::parse(users_settings());
  settings["padding"] = std::string(2048, 'p');
  // 2048 padding bytes push the dump past 2 KiB, and cutting at 2500 leaves it unparseable.
  const std::string damaged = settings.dump(2).substr(0, 2500);
  write_bytes(file(), damaged);
  {
    // While limit is in scope, writing beyond 1024 bytes fails; the limit ends at the closing
    // brace.
    test::FileSizeLimit limit(1024);
    testing::internal::CaptureStderr();
    auto loaded = load_settings();
    const std::string warnings = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(),
              "The settings file cannot be used and no copy of it could be made, so it was left as it is: "
              "File too large (os error 27)");
    // No warning is printed when no copy could be made.
    EXPECT_EQ(warnings, "");
  }
  // The damaged file is left byte for byte as it was.
  EXPECT_EQ(read_bytes(file()), damaged);
  EXPECT_TRUE(others().empty()) << "no part of a copy is left behind";

  // Once a copy can be made, the restore goes on.
  testing::internal::CaptureStderr();
  // With the size limit gone, the same load now makes the copy and restores the defaults.
  auto loaded = load_settings();
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(others().size(), 1u);
  EXPECT_EQ(read_bytes(dir() / others()[0]), damaged);
}

}  // namespace
}  // namespace kw::settings
