/*
 * Tests that user_temp_base is XDG_RUNTIME_DIR when set and non-empty, and otherwise the system
 * temporary directory. Also tests that make_private_dir creates a new prefixed folder, mode 0700,
 * inside an existing parent.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/temp_dir.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace kw::platform {
namespace {

namespace fs = std::filesystem;

// lstat reports a link as itself. Masking with 07777 keeps the permission and special bits.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(UserTempBase, IsTheRuntimeDirectoryWhenSet) {
  {
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/4242");
    EXPECT_EQ(user_temp_base(), fs::path("/run/user/4242"));
  }
  // An empty value counts as unset.
  test::ScopedEnv empty("XDG_RUNTIME_DIR", "");
  EXPECT_EQ(user_temp_base(), fs::temp_directory_path());
}

TEST(PrivateDir, IsFreshAndOnlyOurs) {
  test::TempHome parent;
  ::umask(0);  // even a permissive umask leaves the folder private
  // Two calls with the same prefix must yield two distinct folders.
  auto first = make_private_dir(parent.path(), "tray-");
  auto second = make_private_dir(parent.path(), "tray-");
  ::umask(022);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->parent_path(), parent.path());
  EXPECT_TRUE(first->filename().string().starts_with("tray-"));
  EXPECT_EQ(mode_of(*first), 0700u);
  // Creation fails when the parent folder does not exist.
  EXPECT_FALSE(make_private_dir(parent.path() / "missing", "tray-"));
}

}  // namespace
}  // namespace kw::platform
