/*
 * Performs path operations on strings alone, built around normalize. normalize splits on "/",
 * drops empty and "." parts and folds each ".." into the name before it. join and resolve first
 * assemble one path and then normalize it. dirname, basename and extname strip trailing slashes
 * first and then split at the last "/".
 */
#include "shell/path_ops.hpp"

namespace kw::shell::paths {

namespace {

std::string_view strip_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  bool absolute = is_absolute(path);
  std::vector<std::string_view> kept;
  // Using <= visits the part after the last slash; for "a/" that part is empty and is skipped.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." folds only over a real name, so "../../a" keeps both leading parts, while "/.."
      // becomes "/".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);  // above a relative start; above "/" is "/" itself
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  // Example: "a/.." leaves nothing and gives "."; "a/b/" keeps its trailing slash and gives
  // "a/b/".
  if (out.empty()) return ".";
  if (path.back() == '/' && out != "/") out += '/';
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return normalize(joined);
}

std::string resolve(const std::vector<std::string>& parts, std::string_view cwd) {
  std::string path;
  // The scan runs from the right and stops once the path is absolute: for {"x", "/a", "b"} it
  // builds "b", then "/a/b", and never reaches "x".
  for (auto it = parts.rbegin(); it != parts.rend() && !is_absolute(path); ++it) {
    if (it->empty()) continue;
    path = path.empty() ? *it : *it + "/" + path;
  }
  if (!is_absolute(path)) path = std::string(cwd) + (path.empty() ? "" : "/" + path);
  // Stripping means a resolved path never ends in "/" unless it is the root.
  return std::string(strip_trailing_slashes(normalize(path)));
}

std::string dirname(std::string_view path) {
  if (path.empty()) return ".";
  path = strip_trailing_slashes(path);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // A slash at index 0 keeps the root, so "/a" gives "/"; "a//b" cuts to "a/" and strips to "a".
  return std::string(strip_trailing_slashes(path.substr(0, slash == 0 ? 1 : slash)));
}

std::string basename(std::string_view path, std::string_view suffix) {
  path = strip_trailing_slashes(path);
  if (path == "/") return "";
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The name must be longer than the suffix, so basename(".txt", ".txt") stays ".txt".
  if (!suffix.empty() && name.size() > suffix.size() && name.ends_with(suffix)) name.remove_suffix(suffix.size());
  return std::string(name);
}

std::string extname(std::string_view path) {
  std::string name = basename(path);
  auto dot = name.rfind('.');
  // The dot == 0 test covers dot-files such as ".bashrc", and the all-dots test covers "..". A
  // name like "a." still gives ".".
  if (dot == std::string::npos || dot == 0 || name.find_first_not_of('.') == std::string::npos) return "";
  return name.substr(dot);
}

}  // namespace kw::shell::paths
