/*
 * Tests the PIN commands against the settings file AwayTest provides, taking each command's result
 * through finish. Screen and emergency PINs are checked against their own digit rules before being
 * hashed into the away_mode member. get_away_mode_config reports only whether each PIN is set.
 * verify_away_pin checks only the screen PIN, and both setters are refused while away_mode_active
 * is set.
 */
#include "away/pin_commands.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "away/away_state.hpp"
#include "away/config.hpp"
#include "away/pins.hpp"
#include "away_test_support.hpp"

namespace kw::away::test {
namespace {

class PinCommands : public AwayTest {};

TEST_F(PinCommands, AFileWithoutTheMemberReadsAsDefaultsAndStaysUntouched) {
  const std::string before = text();
  auto config = get_away_mode_config();
  ASSERT_TRUE(config) << config.error();
  // With no away_mode member the defaults are: off, no PINs, 5 minutes, and the idle timeout on.
  // Reading does not write them back.
  EXPECT_EQ(*config, (json{{"enabled", false},
                           {"has_pin", false},
                           {"has_emergency_pin", false},
                           {"auto_engage_minutes", 5},
                           {"idle_timeout_enabled", true}}));
  EXPECT_EQ(has_away_pin(), false);
  EXPECT_EQ(text(), before);
}

TEST_F(PinCommands, TheConfigAnswerTellsWhichPinsAreSetButNeverTheHashes) {
  ASSERT_EQ(finish(set_emergency_pin("654321")), json(nullptr));
  auto config = get_away_mode_config();
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)["has_pin"], false);
  EXPECT_EQ((*config)["has_emergency_pin"], true);
  // Only five keys, and no hash field is among them.
  EXPECT_EQ(config->size(), 5u);
  // This test takes '$2b$' as the mark of hash text; it must appear nowhere in the answer.
  EXPECT_EQ(config->dump().find("$2b$"), std::string::npos);
  EXPECT_EQ(has_away_pin(), false) << "an emergency PIN alone is no screen PIN";
}

struct RuleCase {
  const char* pin;
  bool emergency;
  const char* error;  // nullptr: accepted
};

// The screen PIN rule fails at 3 and 13 digits, with a letter, and when empty. The emergency rule
// needs two more digits, so 5 digits fail there though a screen PIN of that length passes.
const RuleCase kRuleCases[] = {
    {"123", false, "PIN must be 4-12 digits"},
    {"1234567890123", false, "PIN must be 4-12 digits"},
    {"12a4", false, "PIN must be 4-12 digits"},
    {"", false, "PIN must be 4-12 digits"},
    {"4321", false, nullptr},
    {"12345", true, "Emergency PIN must be 6-12 digits"},
    {"123456", true, nullptr},
};

TEST_F(PinCommands, PinsAreCheckedAgainstTheirRuleBeforeAnythingIsHashedOrWritten) {
  for (const RuleCase& c : kRuleCases) {
    const std::string before = text();
    auto answer = finish(c.emergency ? set_emergency_pin(c.pin) : set_away_pin(c.pin));
    if (c.error) {
      ASSERT_FALSE(answer) << c.pin;
      EXPECT_EQ(answer.error(), c.error);
      // A refused PIN leaves the file byte for byte as it was.
      EXPECT_EQ(text(), before);
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, json(nullptr));
      const auto stored = *load_away_mode_config();
      // An accepted PIN is stored as a hash that check_pin matches.
      EXPECT_TRUE(check_pin(c.pin, c.emergency ? stored.emergency_pin_hash : stored.pin_hash));
    }
  }
}

TEST_F(PinCommands, SettingOnePinLeavesTheOtherAlone) {
  ASSERT_TRUE(finish(set_away_pin("1111")));
  ASSERT_TRUE(finish(set_emergency_pin("222222")));
  const auto first = *load_away_mode_config();
  ASSERT_TRUE(finish(set_away_pin("3333")));
  const auto second = *load_away_mode_config();
  EXPECT_EQ(second.emergency_pin_hash, first.emergency_pin_hash);
  EXPECT_NE(second.pin_hash, first.pin_hash);
  EXPECT_TRUE(check_pin("3333", second.pin_hash));
  EXPECT_FALSE(check_pin("1111", second.pin_hash)) << "the old screen PIN stops working";
}

TEST_F(PinCommands, ARootThatIsNoObjectReadsAsDefaultsButRefusesTheWrite) {
  // An array is valid JSON but not an object. Reading falls back to defaults, while the write is
  // refused and the text is kept.
  write_text("[1,2,3]");
  EXPECT_EQ(has_away_pin(), false);
  auto answer = finish(set_away_pin("1234"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Settings is not an object");
  EXPECT_EQ(text(), "[1,2,3]");
}

TEST_F(PinCommands, AMalformedMemberBlocksPinSetting) {
  // The member lacks emergency_pin_hash, so it fails to parse. Setting and reading report the same
  // error, and the file is not touched.
  write_settings(
      json{{"version", 1},
           {"away_mode",
            {{"enabled", true}, {"pin_hash", ""}, {"auto_engage_minutes", 5}, {"idle_timeout_enabled", true}}}});
  const std::string before = text();
  auto answer = finish(set_away_pin("1234"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Away mode config parse error: missing field `emergency_pin_hash`");
  EXPECT_EQ(text(), before);
  EXPECT_EQ(get_away_mode_config().error(), answer.error());
}

TEST_F(PinCommands, VerifyChecksTheScreenPinOnly) {
  auto none = finish(verify_away_pin("1234"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No PIN configured");

  ASSERT_TRUE(finish(set_emergency_pin("222222")));
  // An emergency PIN alone still counts as no PIN for verify.
  EXPECT_EQ(finish(verify_away_pin("222222")).error(), "No PIN configured");

  ASSERT_TRUE(finish(set_away_pin("1111")));
  EXPECT_EQ(finish(verify_away_pin("1111")), json(true));
  EXPECT_EQ(finish(verify_away_pin("222222")), json(false)) << "the emergency PIN is not consulted";
  // Text that breaks the digit rule is not rejected here; it just fails to match.
  EXPECT_EQ(finish(verify_away_pin("x")), json(false)) << "any text is simply verified";
}

TEST_F(PinCommands, NeitherPinCanBeChangedWhileAwayModeIsEngaged) {
  ASSERT_TRUE(finish(set_away_pin("1111")));
  ASSERT_TRUE(finish(set_emergency_pin("222222")));
  const std::string before = text();
  // Setting only the flag engages; both setters check it before writing anything.
  away_mode_active.store(true);
  for (bool emergency : {false, true}) {
    auto answer = finish(emergency ? set_emergency_pin("987654") : set_away_pin("9876"));
    ASSERT_FALSE(answer) << "emergency: " << emergency;
    EXPECT_EQ(answer.error(), "Cannot change a PIN while Away Mode is engaged");
  }
  away_mode_active.store(false);
  EXPECT_EQ(text(), before) << "nothing is written";
  EXPECT_TRUE(finish(set_away_pin("9876"))) << "once lifted, the PIN can be changed again";
  EXPECT_TRUE(check_pin("9876", load_away_mode_config()->pin_hash));
}

TEST_F(PinCommands, TwoRacingPinSettersLeaveOneWholeHash) {
  // The setters race. Afterwards exactly one of the two PINs matches the stored hash, and the file
  // is still valid JSON.
  std::thread other([] { EXPECT_TRUE(finish(set_away_pin("5555"))); });
  EXPECT_TRUE(finish(set_away_pin("6666")));
  other.join();
  const auto stored = *load_away_mode_config();
  EXPECT_NE(check_pin("5555", stored.pin_hash), check_pin("6666", stored.pin_hash));
  EXPECT_TRUE(json::accept(text()));
}

}  // namespace
}  // namespace kw::away::test
