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
  auto resources = dir->parent_path() / "share" / identity::kPackageName;
  std::error_code ec;
  if (dir->filename() != "bin" || !fs::is_directory(resources, ec))
    return fail("no resource directory: the program does not run from an installed tree");
  return resources;
}

fs::path app_source_dir() { return KW_APP_SOURCE_DIR; }

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

}  // namespace kw::platform
