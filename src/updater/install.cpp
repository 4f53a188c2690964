/*
 * Replaces the program's file in place, at its symlink-resolved location, and looks up the running
 * program's path.
 */
#include "updater/install.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/fill.hpp"
#include "platform/file_io.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace kw::updater {

Status replace_program(const std::filesystem::path& target, std::string_view bytes) {
  auto failed = [&](std::string_view why) { return fail(fill(kInstallFailedText, {target.string(), why})); };
  std::error_code ec;
  // Resolving symlinks makes the real file the one replaced, not a link to it; a missing target
  // fails here.
  auto real = std::filesystem::canonical(target, ec);
  if (ec) return failed(ec.message());
  struct stat info {};
  if (::stat(real.c_str(), &info) != 0) return failed(platform::os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return failed("not a regular file");

  // The permission bits, setuid, setgid and sticky included, are handed on so the new file keeps
  // the old mode.
  auto replaced = platform::replace_file_atomically(real, bytes, info.st_mode & 07777);
  if (!replaced) return failed(replaced.error());
  return {};
}

Result<std::filesystem::path> running_program_path() {
  auto program = platform::running_program();
  if (!program) return fail(fill(kNoProgramPathText, program.error()));
  return program;
}

}  // namespace kw::updater
