/*
 * Finds the running program's file and folder through /proc, derives the installed resource
 * directory from them, and builds the text reported for a missing resource.
 */
#include "platform/paths.hpp"

#include "program_identity.hpp"

namespace kw::platform {

namespace {

namespace fs = std::filesystem;

constexpr const char* kSelfExe = "/proc/self/exe";
constexpr std::string_view kDeletedSuffix = " (deleted)";

}  // namespace

Result<fs::path> running_program() {
  std::error_code ec;
  auto link = fs::read_symlink(kSelfExe, ec);
  if (ec) return fail(ec.message());
  std::string text = link.string();
  // The " (deleted)" suffix is cut only when no file bears the full name, so a file really named
  // that way keeps its name.
  if (text.ends_with(kDeletedSuffix) && !fs::exists(link, ec)) text.resize(text.size() - kDeletedSuffix.size());
  return fs::path(text);
}

std::optional<fs::path> program_dir() {
  auto program = running_program();
  if (!program || !program->has_parent_path()) return std::nullopt;
  return program->parent_path();
}

Result<fs::path> installed_resource_dir() {
  auto dir = program_dir();
  if (!dir) return fail("cannot read the running program's path");
  // For a program in /opt/x/bin this gives /opt/x/share/ followed by the package name.
  auto resources = dir->parent_path() / "share" / identity::kPackageName;
  std::error_code ec;
  // Both the folder name bin and an existing directory are required; an error while checking
  // counts as no directory.
  if (dir->filename() != "bin" || !fs::is_directory(resources, ec))
    return fail("no resource directory: the program does not run from an installed tree");
  return resources;
}

std::optional<fs::path> app_source_dir() {
#ifdef KW_APP_SOURCE_DIR
  return fs::path(KW_APP_SOURCE_DIR);
#else
  return std::nullopt;
#endif
}

std::string missing_resource_text(std::string_view name, const std::vector<fs::path>& candidates) {
  std::string text(name);
  text += " is missing from the program's resources (looked for ";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) text += ", ";
    text += candidates[i].string();
  }
  // With no candidates the text ends "(looked for nothing: the program's folder is unknown)".
  text += candidates.empty() ? "nothing: the program's folder is unknown)" : ")";
  return text;
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  // The error_code overload does not throw, and any status it cannot read counts as absent.
  return fs::exists(fs::status(path, ec));
}

}  // namespace kw::platform
