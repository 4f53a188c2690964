/*
 * Tests the PIN length and character rules, bcrypt hashing of PINs, and the unlock check.
 * valid_screen_pin accepts 4 to 12 ASCII digits and valid_emergency_pin accepts 6 to 12. hash_pin
 * produces salted "$2b$" hashes at cost 10. check_pin accepts only the exact PIN, and only against
 * well-formed bcrypt text. check_unlock_pin accepts a PIN that matches either stored hash.
 */
#include "away/pins.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace kw::away {
namespace {

// One candidate PIN with the expected answer of each validator.
struct PinCase {
  const char* pin;
  bool screen;
  bool emergency;
};

// The lengths 3, 4, 5, 6, 12 and 13 sit on each side of both ranges. The remaining rows have an
// accepted length but hold characters that are not ASCII digits.
const PinCase kPinCases[] = {
    {"", false, false},
    {"123", false, false},
    {"1234", true, false},
    {"12345", true, false},
    {"123456", true, true},
    {"123456789012", true, true},
    {"1234567890123", false, false},
    {"12a4", false, false},
    {"12 34", false, false},
    {"+1234", false, false},
    {"-123456", false, false},
    {"١٢٣٤", false, false},          // Arabic-Indic digits
    {"１２３４５６", false, false},  // full-width digits
};

TEST(PinRules, OnlyAsciiDigitsOfTheRightCountPass) {
  for (const PinCase& c : kPinCases) {
    EXPECT_EQ(valid_screen_pin(c.pin), c.screen) << c.pin;
    EXPECT_EQ(valid_emergency_pin(c.pin), c.emergency) << c.pin;
  }
  // The explicit length 5 keeps the trailing NUL, which a plain C string would drop, so a
  // validator that stopped at NUL would see the valid "1234".
  EXPECT_FALSE(valid_screen_pin(std::string_view("1234\0", 5))) << "a NUL byte is no digit";
}

TEST(PinHashing, TwoHashesOfOnePinDifferAndBothVerify) {
  auto first = hash_pin("4821");
  auto second = hash_pin("4821");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  // Each hash gets its own salt, so two hashes of the same PIN must differ.
  EXPECT_NE(*first, *second);
  // The "$2b$10$" prefix plus 53 bcrypt base64 characters (22 of salt, 31 of hash) gives exactly
  // 60 characters.
  const std::regex form(R"(\$2b\$10\$[./A-Za-z0-9]{53})");
  for (const std::string& hash : {*first, *second}) {
    EXPECT_TRUE(std::regex_match(hash, form)) << hash;
    EXPECT_TRUE(check_pin("4821", hash));
    EXPECT_FALSE(check_pin("4822", hash));
    EXPECT_FALSE(check_pin("", hash));
  }
}

TEST(PinHashing, TextsThatAreNotBcryptNeverVerify) {
  auto hash = hash_pin("4821");
  ASSERT_TRUE(hash);
  const std::string des = "ab01FAX.bQRSU";  // a valid classic crypt text, but not bcrypt
  // Rejected inputs: empty text, plain text, a real hash cut to 59 characters, a classic crypt
  // text and a "$6$" crypt text.
  for (const std::string& bad : {std::string(), std::string("garbage"), hash->substr(0, 59), des,
                                 std::string("$6$salt$") + std::string(86, 'a')}) {
    EXPECT_FALSE(check_pin("4821", bad)) << bad;
  }
  // Adjacent literals form the 7 characters "4821", NUL, "99". A check that stopped at the NUL
  // would compare "4821" and pass.
  EXPECT_FALSE(check_pin(std::string_view("4821\0"
                                          "99",
                                          7),
                         *hash))
      << "text after a NUL byte is not ignored";
}

TEST(PinHashing, HashesOfOtherBcryptVersionsVerify) {
  auto hash = hash_pin("777777");
  ASSERT_TRUE(hash);
  std::string as_2y = *hash;
  // Index 2 is the version letter after "$2", so this turns "$2b$" into "$2y$".
  as_2y[2] = 'y';
  EXPECT_TRUE(check_pin("777777", as_2y));
}

// One unlock attempt: the typed PIN, which stored hashes exist, and whether it should unlock.
struct UnlockCase {
  const char* name;
  const char* pin;
  bool screen_set;
  bool emergency_set;
  bool unlocks;
};

const UnlockCase kUnlockCases[] = {
    {"screen_pin", "1111", true, true, true},
    {"emergency_pin", "222222", true, true, true},
    {"wrong_pin", "3333", true, true, false},
    {"emergency_without_screen_pin", "222222", false, true, true},
    {"screen_pin_without_emergency", "1111", true, false, true},
    {"no_pins_at_all", "1111", false, false, false},
    {"empty_text", "", true, true, false},
};

TEST(UnlockPin, EitherStoredPinUnlocks) {
  auto screen = hash_pin("1111");
  auto emergency = hash_pin("222222");
  ASSERT_TRUE(screen && emergency);
  for (const UnlockCase& c : kUnlockCases) {
    // An empty string stands for a hash that was never stored.
    EXPECT_EQ(check_unlock_pin(c.pin, c.screen_set ? *screen : "", c.emergency_set ? *emergency : ""), c.unlocks)
        << c.name;
  }
  EXPECT_FALSE(check_unlock_pin("1111", "not bcrypt", "")) << "a malformed screen hash counts as no match";
}

}  // namespace
}  // namespace kw::away
