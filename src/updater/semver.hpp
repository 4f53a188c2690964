// Semantic versions (SemVer 2.0.0): parsing and precedence.
#pragma once

#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kw::updater {

inline constexpr const char* kInvalidVersionText = "Invalid version \"{}\"";

// Numeric parts are kept as their digit text (no leading zeros), so versions
// with numbers of any length compare correctly.
struct SemVer {
  std::string major, minor, patch;
  std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
  std::string build;                     // after "+"; ignored for precedence
  std::string text;                      // as parsed
};

Result<SemVer> parse_semver(std::string_view text);

// Precedence: build metadata is ignored; a pre-release sorts before its release;
// pre-release identifiers compare numerically when both are numeric, numeric
// before alphanumeric, alphanumeric in ASCII order, and a longer list wins a tie.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace kw::updater
