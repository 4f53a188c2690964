#include "platform/paths.hpp"

#include "config/identity.hpp"

namespace kw::platform {

Result<std::filesystem::path> installed_resource_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  auto dir = exe.parent_path().parent_path() / "share" / identity::kPackageName;
  if (exe.parent_path().filename() != "bin" || !std::filesystem::is_directory(dir, ec))
    return fail("no resource directory: the program does not run from an installed tree");
  return dir;
}

}  // namespace kw::platform
