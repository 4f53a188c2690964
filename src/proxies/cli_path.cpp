#include "proxies/cli_path.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"
#include "platform/process.hpp"
#include "platform/profile.hpp"

namespace kw::proxies {

namespace {

namespace fs = std::filesystem;

// An npm prefix written literally into PATH by some installers.
constexpr std::string_view kAppDataNpmLiteral = "%APPDATA%/npm";
constexpr std::string_view kAppDataNpmTemplate = "{}/npm";

// The variable's value; none when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool listed(std::string_view path, std::string_view dir) {
  std::size_t start = 0;
  for (;;) {
    auto end = path.find(kPathSeparator, start);
    if (equals_ignoring_ascii_case(path.substr(start, end - start), dir)) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace

std::string extended_cli_path() {
  std::string path = env_text("PATH").value_or("");
  auto home = platform::profile_dir();
  fs::path home_dir = home ? *home : fs::path();

  std::vector<fs::path> folders;
  if (auto app_data = env_text("APPDATA")) {
    std::string npm_dir = fill(kAppDataNpmTemplate, *app_data);
    replace_all(path, kAppDataNpmLiteral, npm_dir);
    folders.push_back(fs::path(*app_data) / "npm");
  }
  folders.push_back(home_dir / ".npm-global" / "bin");

  for (const auto& folder : folders) {
    // A relative folder (no profile directory, or a relative APPDATA) would
    // name a folder under whatever the working directory is: never added.
    if (folder.is_relative()) continue;
    std::error_code ec;
    if (!fs::exists(fs::status(folder, ec))) continue;
    const std::string& text = folder.native();
    if (listed(path, text)) continue;
    // An empty PATH gets no trailing separator: an empty entry would mean the working directory.
    path = path.empty() ? text : text + kPathSeparator + path;
  }
  return path;
}

bool find_cli_on_path(const std::string& name, const std::string& path) {
  return platform::find_on_path(name, path).has_value();
}

}  // namespace kw::proxies
