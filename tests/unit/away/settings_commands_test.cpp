// The main page's save and restore of the settings file against the PIN hashes
// stored in it: as the user asks while away mode is off, never replacing them
// while it is engaged.
#include "away/settings_commands.hpp"

#include <gtest/gtest.h>

#include "away/config.hpp"
#include "away/pin_commands.hpp"
#include "away_test_support.hpp"
#include "settings/default_settings.hpp"

namespace kw::away::test {
namespace {

// Helpers that run the save and restore commands as the window "main" would.
class SettingsCommands : public AwayTest {
 protected:
  Result<json> save(const json& settings) {
    commands::Invocation in(nullptr, "main");
    in.set("settings", settings);
    return save_settings_command(in);
  }
  Result<json> reset() {
    commands::Invocation in(nullptr, "main");
    return reset_settings_command(in);
  }
  // What the page would send: the loaded document with its own changes.
  json edited(const json& away_mode) const {
    // Starts from the stored document, so every key except the edited ones is unchanged.
    json settings = document();
    settings["gemini_api_key"] = "typed-in-key";
    settings[kConfigMember] = away_mode;
    return settings;
  }
  // A record unlike any written by set_away_pin. Its pin_hash is not a usable hash; it only has to
  // be distinguishable.
  static json other_record() { return json{{"pin_hash", "$2b$10$other"}, {"emergency_pin_hash", ""}}; }
};

// While off, the given record replaces the stored one wholesale. A non-object is rejected with the
// required-keys message, and restore writes the default text byte for byte.
TEST_F(SettingsCommands, WhileOffTheyWriteWhatTheUserAsks) {
  ASSERT_TRUE(finish(set_away_pin("2580")));
  EXPECT_EQ(save(edited(other_record())), json(nullptr));
  EXPECT_EQ(document()["gemini_api_key"], "typed-in-key");
  EXPECT_EQ(document()[kConfigMember], other_record());

  auto invalid = save(json::array());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(),
            "Settings must contain keys: version (number), restricted_paths (array), forbidden_commands (array)");

  auto defaults = reset();
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(*defaults, json::parse(settings::DEFAULT_SETTINGS));
  EXPECT_EQ(text(), settings::DEFAULT_SETTINGS);
}

TEST_F(SettingsCommands, WhileEngagedTheStoredPinHashesStayAsTheyWere) {
  ASSERT_TRUE(finish(set_away_pin("2580")));
  ASSERT_TRUE(finish(set_emergency_pin("135799")));
  // Captured before engaging, to compare against after each save.
  const json record = document()[kConfigMember];
  away_mode_active = true;

  const std::string before = text();
  // Restore is refused outright while engaged, leaving the file's text unchanged.
  auto refused = reset();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Cannot restore default settings while Away Mode is engaged");
  EXPECT_EQ(text(), before) << "nothing is written";

  // A different record and a null record are both ignored while engaged. The other edits are still
  // written.
  for (const json& given : {other_record(), json(nullptr)}) {
    EXPECT_EQ(save(edited(given)), json(nullptr));
    EXPECT_EQ(document()[kConfigMember], record) << "given " << given;
    EXPECT_EQ(document()["gemini_api_key"], "typed-in-key") << "the rest is saved";
  }
  // Removing the member entirely must not remove the stored record either.
  json without = edited(other_record());
  without.erase(kConfigMember);
  EXPECT_EQ(save(without), json(nullptr));
  EXPECT_EQ(document()[kConfigMember], record) << "a save without the record keeps it too";

  away_mode_active = false;
  EXPECT_TRUE(reset()) << "once lifted, the defaults can be restored";
  EXPECT_EQ(text(), settings::DEFAULT_SETTINGS);
}

// While engaged, no record is written even when none was stored before.
TEST_F(SettingsCommands, WhileEngagedWithoutAStoredRecordNoneIsSavedEither) {
  away_mode_active = true;  // engaged over HTTP before any PIN was set
  EXPECT_EQ(save(edited(other_record())), json(nullptr));
  EXPECT_FALSE(document().contains(kConfigMember));
  EXPECT_EQ(document()["gemini_api_key"], "typed-in-key");
}

// An engaged save must read the stored file to keep its record. If that file does not parse, the
// save fails and the file is not overwritten.
TEST_F(SettingsCommands, WhileEngagedAnUnreadableStoredFileFailsTheSave) {
  ASSERT_TRUE(finish(set_away_pin("2580")));
  away_mode_active = true;
  const json settings = edited(other_record());
  write_text("{ not json");
  auto failed = save(settings);
  ASSERT_FALSE(failed);
  // rfind with position 0 tests for a prefix, since the parser's message follows it.
  EXPECT_EQ(failed.error().rfind("JSON parse error: ", 0), 0u) << failed.error();
  EXPECT_EQ(text(), "{ not json") << "the file is left for the user to mend";
}

}  // namespace
}  // namespace kw::away::test
