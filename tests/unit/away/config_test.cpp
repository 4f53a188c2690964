/*
 * Table-driven checks on how the away mode settings are read and written in a settings file under
 * a temporary HOME. ReadRule stores one document per case and expects either a record or the exact
 * parse error, with the file unchanged. The TEST_F cases check what writers create, keep and
 * reorder. WriteRefused checks that every writer fails, leaving the file as it was, when the
 * stored file cannot be used.
 */
#include "away/config.hpp"

#include <gtest/gtest.h>

#include "away_test_support.hpp"

namespace kw::away::test {
namespace {

const AwayModeConfig kDefaults{};
// Positional order, as array_of_five shows: enabled, pin_hash, emergency_pin_hash,
// auto_engage_minutes, idle_timeout_enabled.
const AwayModeConfig kSample{true, "h", "e", 7, false};

struct ReadCase {
  const char* name;
  const char* document;  // the whole settings document
  // nullopt means the read must fail, and then `error` is set.
  std::optional<AwayModeConfig> record;
  const char* error;  // the description after "Away mode config parse error: "
};

const ReadCase kReadCases[] = {
    {"absent", R"({"version":1})", kDefaults, nullptr},
    {"root_array", R"([1,2])", kDefaults, nullptr},
    {"root_text", R"("away_mode")", kDefaults, nullptr},
    {"null", R"({"away_mode":null})", std::nullopt, "invalid type: null, expected struct AwayModeConfig"},
    {"boolean", R"({"away_mode":true})", std::nullopt, "invalid type: boolean `true`, expected struct AwayModeConfig"},
    {"text", R"({"away_mode":"x"})", std::nullopt, R"(invalid type: string "x", expected struct AwayModeConfig)"},
    {"object",
     R"({"away_mode":{"enabled":true,"pin_hash":"h","emergency_pin_hash":"e","auto_engage_minutes":7,"idle_timeout_enabled":false}})",
     kSample, nullptr},
    {"extra_member",
     R"({"away_mode":{"note":"x","enabled":true,"pin_hash":"h","emergency_pin_hash":"e","auto_engage_minutes":7,"idle_timeout_enabled":false}})",
     kSample, nullptr},
    {"array_of_five", R"({"away_mode":[true,"h","e",7,false]})", kSample, nullptr},
    {"array_of_three", R"({"away_mode":[true,"h","e"]})", std::nullopt,
     "invalid length 3, expected struct AwayModeConfig with 5 elements"},
    {"array_of_six", R"({"away_mode":[true,"h","e",7,false,1]})", std::nullopt,
     "invalid length 6, expected fewer elements in array"},
    {"array_wrong_type", R"({"away_mode":[true,"h",null,7,false]})", std::nullopt,
     "invalid type: null, expected a string"},
    {"missing_emergency",
     R"({"away_mode":{"enabled":true,"pin_hash":"h","auto_engage_minutes":7,"idle_timeout_enabled":false}})",
     std::nullopt, "missing field `emergency_pin_hash`"},
    {"first_missing_reported", R"({"away_mode":{"enabled":true,"auto_engage_minutes":7}})", std::nullopt,
     "missing field `pin_hash`"},
    {"names_are_case_sensitive",
     R"({"away_mode":{"Enabled":true,"pin_hash":"h","emergency_pin_hash":"e","auto_engage_minutes":7,"idle_timeout_enabled":false}})",
     std::nullopt, "missing field `enabled`"},
    {"hash_null",
     R"({"away_mode":{"enabled":true,"pin_hash":null,"emergency_pin_hash":"e","auto_engage_minutes":7,"idle_timeout_enabled":false}})",
     std::nullopt, "invalid type: null, expected a string"},
    {"enabled_text",
     R"({"away_mode":{"enabled":"true","pin_hash":"h","emergency_pin_hash":"e","auto_engage_minutes":7,"idle_timeout_enabled":false}})",
     std::nullopt, R"(invalid type: string "true", expected a boolean)"},
    {"minutes_fraction", R"({"away_mode":[true,"h","e",2.5,false]})", std::nullopt,
     "invalid type: floating point `2.5`, expected u32"},
    {"minutes_negative", R"({"away_mode":[true,"h","e",-1,false]})", std::nullopt,
     "invalid value: integer `-1`, expected u32"},
    {"minutes_text", R"({"away_mode":[true,"h","e","5",false]})", std::nullopt,
     R"(invalid type: string "5", expected u32)"},
    {"minutes_two_to_the_32", R"({"away_mode":[true,"h","e",4294967296,false]})", std::nullopt,
     "invalid value: integer `4294967296`, expected u32"},
    {"minutes_largest", R"({"away_mode":[false,"","",4294967295,true]})",
     AwayModeConfig{false, "", "", 4294967295u, true}, nullptr},
};

class ReadRule : public AwayTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadRule, TheStoredMemberReadsAsTheRecordOrItsParseError) {
  const ReadCase& c = GetParam();
  write_text(c.document);
  auto config = load_away_mode_config();
  if (c.record) {
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(*config, *c.record);
  } else {
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error(), std::string("Away mode config parse error: ") + c.error);
  }
  // Reading, whether it succeeds or fails, must leave the file text exactly as written.
  EXPECT_EQ(text(), c.document) << "reading never writes";
}

INSTANTIATE_TEST_SUITE_P(Table, ReadRule, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AwayTest, AWriteCreatesTheMemberWithDefaultsAndKeepsEveryOtherMember) {
  // `b` is stored with z before y so the rewrite can show that nested names come out sorted.
  write_settings(json{{"version", 1}, {"b", json{{"z", 1}, {"y", 2}}}, {"a", "keep"}});
  ASSERT_TRUE(update_away_mode_settings({}));
  const json doc = document();
  EXPECT_EQ(doc["away_mode"], away_mode_config_to_json(kDefaults));
  EXPECT_EQ(doc["a"], "keep");
  // nlohmann::json keeps object members sorted by name, so comparing the text with the parsed
  // document's dump(2) fixes the file's exact layout.
  EXPECT_EQ(doc["b"], (json{{"y", 2}, {"z", 1}}));
  EXPECT_EQ(text(), doc.dump(2)) << "pretty, two-space indent, names in byte order, no final line feed";
}

TEST_F(AwayTest, TheWrittenMemberListsItsFiveMembersInByteOrder) {
  // Only the minutes are given; the other fields come out as {false, "", "", ..., true}.
  ASSERT_TRUE(update_away_mode_settings({.auto_engage_minutes = 0}));
  const std::string written = text();
  std::size_t last = 0;
  for (const char* name :
       {"auto_engage_minutes", "emergency_pin_hash", "enabled", "idle_timeout_enabled", "pin_hash"}) {
    // Each name must appear after the one before it. `last` starts at 0, which works because the
    // document opens with '{'.
    auto at = written.find(std::string("\"") + name + "\"");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
  auto config = load_away_mode_config();
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, (AwayModeConfig{false, "", "", 0, true})) << "0 minutes is stored as 0, the rest kept";
}

TEST_F(AwayTest, TheArrayFormAndExtraMembersAreReplacedByTheObjectForm) {
  // Both the array form and an object with an extra member must be rewritten as the plain
  // five-member object, keeping h, e, 7 and false.
  for (json stored : {json::array({true, "h", "e", 7, false}), json{{"note", "x"},
                                                                    {"enabled", true},
                                                                    {"pin_hash", "h"},
                                                                    {"emergency_pin_hash", "e"},
                                                                    {"auto_engage_minutes", 7},
                                                                    {"idle_timeout_enabled", false}}}) {
    write_settings(json{{"version", 1}, {"away_mode", stored}});
    ASSERT_TRUE(update_away_mode_settings({.enabled = false}));
    EXPECT_EQ(document()["away_mode"], away_mode_config_to_json(AwayModeConfig{false, "h", "e", 7, false}));
  }
}

TEST_F(AwayTest, EachSaverReplacesOnlyItsOwnField) {
  // The steps build on one another: each expectation includes the changes made by the savers
  // before it.
  write_settings(json{{"version", 1}, {"away_mode", away_mode_config_to_json(kSample)}});
  ASSERT_TRUE(save_away_pin_hash("new-screen"));
  EXPECT_EQ(*load_away_mode_config(), (AwayModeConfig{true, "new-screen", "e", 7, false}));
  ASSERT_TRUE(save_emergency_pin_hash("new-emergency"));
  EXPECT_EQ(*load_away_mode_config(), (AwayModeConfig{true, "new-screen", "new-emergency", 7, false}));
  ASSERT_TRUE(update_away_mode_settings({.enabled = false, .auto_engage_minutes = 9, .idle_timeout_enabled = true}));
  EXPECT_EQ(*load_away_mode_config(), (AwayModeConfig{false, "new-screen", "new-emergency", 9, true}));
}

struct WriteFailure {
  const char* name;
  // nullptr: the test removes the file before writing.
  const char* stored;  // file text; nullptr: no file at all
  const char* error_start;
};

const WriteFailure kWriteFailures[] = {
    {"no_file", nullptr, "Failed to read settings: "},
    {"not_json", "{not json", "JSON parse error: "},
    {"latin1", "{\"away_mode\":null,\"note\":\"caf\xE9\"}", "Failed to read settings: invalid UTF-8"},
    {"root_is_array", "[1,2,3]", "Settings is not an object"},
    {"malformed_member", R"({"away_mode":{"enabled":true}})", "Away mode config parse error: missing field `pin_hash`"},
    {"member_is_null", R"({"away_mode":null})", "Away mode config parse error: invalid type: null"},
};

class WriteRefused : public AwayTest, public ::testing::WithParamInterface<WriteFailure> {};

TEST_P(WriteRefused, EveryWriterFailsWithTheTextAndLeavesTheFileAsItWas) {
  const WriteFailure& c = GetParam();
  if (c.stored) {
    write_text(c.stored);
  } else {
    std::filesystem::remove(file());
  }
  // Unary + turns each captureless lambda into a plain function pointer, so the braced list has
  // one element type to loop over.
  for (auto write : {+[] { return save_away_pin_hash("x"); }, +[] { return save_emergency_pin_hash("x"); },
                     +[] { return update_away_mode_settings({.enabled = true}); }}) {
    auto written = write();
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with(c.error_start)) << written.error();
    if (c.stored) {
      // The file is checked after every writer, so a change made by one writer would also fail the
      // checks on the writers after it.
      EXPECT_EQ(text(), c.stored);
    } else {
      EXPECT_FALSE(std::filesystem::exists(file())) << "nothing here creates the file";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WriteRefused, ::testing::ValuesIn(kWriteFailures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kw::away::test
