/*
 * Tests the semantic version parser and its precedence comparison: ordering, build metadata, the
 * parts it keeps, and the texts it rejects. v parses a text and records any failure, returning a
 * default SemVer so that loops keep going.
 */
#include "updater/semver.hpp"

#include <gtest/gtest.h>

namespace kw::updater {
namespace {

SemVer v(const char* text) {
  auto parsed = parse_semver(text);
  EXPECT_TRUE(parsed) << text << ": " << parsed.error();
  return parsed.value_or(SemVer{});
}

// Every pair i < j is checked in both directions. Numeric identifiers compare by value (alpha.4 <
// alpha.10) and sort before alphanumeric ones (alpha.1 < alpha.beta, 1.0.0-10 < 1.0.0--).
// Alphanumeric identifiers compare in ASCII order ("-" < "A" < "a"). A longer identifier list wins
// when its prefix is equal, and a release follows its pre-releases. Parts are kept as text, so
// majors beyond the 64-bit range still order correctly.
TEST(SemVer, VersionsInAscendingPrecedence) {
  // Each version sorts strictly after the one before it.
  const char* ascending[] = {
      "0.0.1",
      "0.1.0-alpha",
      "0.1.0-alpha.1",
      "0.1.0-alpha.4",
      "0.1.0-alpha.10",
      "0.1.0-alpha.beta",
      "0.1.0-beta",
      "0.1.0-beta.2",
      "0.1.0-beta.11",
      "0.1.0-rc.1",
      "0.1.0",
      "0.1.1",
      "0.2.0",
      "0.10.0",
      "1.0.0-0",
      "1.0.0-0.0",
      "1.0.0-1",
      "1.0.0-9",
      "1.0.0-10",
      "1.0.0--",
      "1.0.0-A",
      "1.0.0-a",
      "1.0.0",
      "2.0.0",
      "2.1.0",
      "2.1.1",
      "18446744073709551616.0.0",
      "18446744073709551617.0.0",
  };
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    for (std::size_t j = i + 1; j < std::size(ascending); ++j) {
      EXPECT_TRUE(compare_precedence(v(ascending[i]), v(ascending[j])) < 0) << ascending[i] << " < " << ascending[j];
      EXPECT_TRUE(compare_precedence(v(ascending[j]), v(ascending[i])) > 0) << ascending[j] << " > " << ascending[i];
    }
  }
}

// Anything after "+" is ignored, so each pair compares equal.
TEST(SemVer, BuildMetadataDoesNotChangePrecedence) {
  struct Case {
    const char* a;
    const char* b;
  } cases[] = {
      {"1.0.0+build.1", "1.0.0+build.2"},
      {"1.0.0", "1.0.0+20130313144700"},
      {"1.0.0-beta+exp.sha.5114f85", "1.0.0-beta"},
      {"0.1.0-alpha.4", "0.1.0-alpha.4"},
  };
  for (const auto& c : cases) EXPECT_TRUE(compare_precedence(v(c.a), v(c.b)) == 0) << c.a << " == " << c.b;
}

// Numeric parts stay as strings, the pre-release splits on dots, the build stays whole, and text
// keeps the input unchanged.
TEST(SemVer, KeepsItsPartsAndText) {
  auto version = v("1.22.333-rc.1.x-y+sha.00ab");
  EXPECT_EQ(version.major, "1");
  EXPECT_EQ(version.minor, "22");
  EXPECT_EQ(version.patch, "333");
  EXPECT_EQ(version.pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(version.build, "sha.00ab");
  EXPECT_EQ(version.text, "1.22.333-rc.1.x-y+sha.00ab");
}

// Rejects missing or extra parts, leading zeros in numeric parts and numeric pre-release
// identifiers, empty identifiers, characters outside ASCII letters, digits and "-", a "v" prefix
// and surrounding spaces. Every rejection uses the same message.
TEST(SemVer, RejectsTextsThatAreNotVersions) {
  const char* invalid[] = {
      "",       "1",      "1.0",    "1.0.0.0",        "01.0.0",   "1.02.0",    "1.0.03",
      "v1.0.0", "1.0.0-", "1.0.0+", "1.0.0-alpha..1", "1.0.0-01", "1.0.0-a_b", "1.0.0+a..b",
      " 1.0.0", "1.0.0 ", "1.-1.0", "a.b.c",          "1.0.0-α",
  };
  for (const char* text : invalid) {
    auto parsed = parse_semver(text);
    ASSERT_FALSE(parsed) << '"' << text << '"';
    EXPECT_EQ(parsed.error(), std::string("Invalid version \"") + text + "\"");
  }
}

}  // namespace
}  // namespace kw::updater
