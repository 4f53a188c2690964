// The bundle type: "deb" only when the Debian package's file list names the
// running executable.
#include "shell/bundle_type.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_home.hpp"

namespace kw::shell {
namespace {

namespace fs = std::filesystem;

// Builds a fake package info directory. The result is "deb" only when a list named after the
// package, plain or with a colon and architecture suffix, contains the canonical path of the given
// executable. A missing list, another executable, another package name or a missing info directory
// all give nullopt.
TEST(BundleType, DebWhenThePackageListsTheExecutable) {
  test::TempHome home;
  fs::create_directories(home.path() / "info");
  fs::create_directories(home.path() / "usr/bin");
  fs::path exe = home.path() / "usr/bin/kestrelway-ai-desktop";
  std::ofstream(exe) << "program";
  fs::path other = home.path() / "usr/bin/other";
  std::ofstream(other) << "program";
  fs::path canonical = fs::canonical(exe);

  EXPECT_EQ(bundle_type(exe, "kestrelway-ai-desktop", home.path() / "info"), std::nullopt) << "no list at all";
  // Directory entries share the list with the executable's path, one path per line.
  std::ofstream(home.path() / "info/kestrelway-ai-desktop.list") << "/.\n/usr\n" << canonical.string() << "\n";
  EXPECT_EQ(bundle_type(exe, "kestrelway-ai-desktop", home.path() / "info"), "deb");
  EXPECT_EQ(bundle_type(other, "kestrelway-ai-desktop", home.path() / "info"), std::nullopt);
  EXPECT_EQ(bundle_type(exe, "another-package", home.path() / "info"), std::nullopt);
  EXPECT_EQ(bundle_type(exe, "kestrelway-ai-desktop", home.path() / "missing"), std::nullopt);

  fs::remove(home.path() / "info/kestrelway-ai-desktop.list");
  std::ofstream(home.path() / "info/kestrelway-ai-desktop:amd64.list") << canonical.string() << "\n";
  EXPECT_EQ(bundle_type(exe, "kestrelway-ai-desktop", home.path() / "info"), "deb") << "multi-arch list name";
}

TEST(BundleType, ThisTestProgramIsNotFromThePackage) {
  // With the default info directory, the running test binary is not listed by the package.
  EXPECT_EQ(bundle_type("/proc/self/exe", "kestrelway-ai-desktop"), std::nullopt);
}

}  // namespace
}  // namespace kw::shell
