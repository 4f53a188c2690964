#include "updater/semver.hpp"

#include <algorithm>

#include "common/fill.hpp"

namespace kw::updater {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A numeric identifier: digits, and no leading zero unless it is "0".
bool is_number(std::string_view s) { return is_digits(s) && (s.size() == 1 || s.front() != '0'); }

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  bool a_num = is_digits(a), b_num = is_digits(b);
  if (a_num && b_num) return compare_numbers(a, b);
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  auto invalid = [&] { return fail(fill(kInvalidVersionText, {text})); };
  SemVer version;
  version.text = std::string(text);
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    for (auto part : split_dots(build))
      if (!is_identifier(part)) return invalid();
    version.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto part : split_dots(rest.substr(dash + 1))) {
      if (!is_identifier(part) || (is_digits(part) && !is_number(part))) return invalid();
      version.pre_release.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split_dots(rest);
  if (core.size() != 3 || !std::all_of(core.begin(), core.end(), is_number)) return invalid();
  version.major = std::string(core[0]);
  version.minor = std::string(core[1]);
  version.patch = std::string(core[2]);
  return version;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  for (auto part : {&SemVer::major, &SemVer::minor, &SemVer::patch}) {
    if (auto c = compare_numbers(a.*part, b.*part); c != 0) return c;
  }
  bool a_pre = !a.pre_release.empty(), b_pre = !b.pre_release.empty();
  if (a_pre != b_pre) return a_pre ? std::strong_ordering::less : std::strong_ordering::greater;
  std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto c = compare_identifiers(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace kw::updater
