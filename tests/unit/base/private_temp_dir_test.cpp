/*
 * Tests PrivateTempDir::open and write_private_file with TMPDIR redirected into a test home. An
 * owner-only runtime directory is used as it is and kept. Otherwise each open makes a distinct
 * 0700 folder under TMPDIR that is removed, with its contents, when the object is destroyed.
 * write_private_file creates 0600 files, replaces a link instead of writing through it, and fails
 * on a directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/temp_dir.hpp"
#include "support/temp_dirs_env.hpp"
#include "support/temp_home.hpp"

namespace kw::platform {
namespace {

namespace fs = std::filesystem;

// A view of the text's bytes without copying. It is valid only while the text lives.
std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Used to show that nothing was left behind in TMPDIR.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path());
  return found;
}

// A temporary directory of our own as TMPDIR, with XDG_RUNTIME_DIR as each case sets it.
class PrivateTempDirTest : public ::testing::Test {
 protected:
  // nullopt unsets XDG_RUNTIME_DIR.
  void use_runtime_dir(std::optional<std::string> value) { dirs_.set_runtime_dir(std::move(value)); }

  test::TempHome home_;
  // Declared after home_, so home_'s path exists when dirs_ is built.
  test::TempDirsEnv dirs_{home_.path() / "tmp"};
  // A reference into dirs_, valid for the fixture's whole life.
  const fs::path& tmp_ = dirs_.tmp();
};

TEST_F(PrivateTempDirTest, APrivateRuntimeDirectoryIsUsedAndKept) {
  auto runtime = home_.path() / "run";
  fs::create_directory(runtime);
  // Owner-only permissions, which is what qualifies the directory for use.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  use_runtime_dir(runtime.string());
  {
    auto dir = PrivateTempDir::open();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(dir->path(), runtime);
  }
  // The runtime directory outlives the PrivateTempDir, and TMPDIR stayed empty.
  EXPECT_TRUE(fs::is_directory(runtime));
  EXPECT_TRUE(entries(tmp_).empty());
}

// Without a usable runtime directory: a fresh folder of mode 0700 under TMPDIR,
// removed with what it holds when done with.
TEST_F(PrivateTempDirTest, OtherwiseAFreshOwnerOnlyFolderIsMadeAndRemoved) {
  auto shared = home_.path() / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all, fs::perm_options::replace);
  auto owned = home_.path() / "owned";
  fs::create_directory(owned);
  fs::permissions(owned, fs::perms::owner_all, fs::perm_options::replace);
  auto link = home_.path() / "link-to-owned";
  fs::create_directory_symlink(owned, link);
  auto file = home_.path() / "file";
  test::write_bytes(file, "x");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

  // Unusable values: unset, empty, a missing path, a world-writable folder, a link to a private
  // folder, and a regular file.
  const std::vector<std::optional<std::string>> unusable = {
      std::nullopt, "", (home_.path() / "missing").string(), shared.string(), link.string(), file.string()};
  for (const auto& value : unusable) {
    SCOPED_TRACE(value.value_or("(unset)"));
    use_runtime_dir(value);
    fs::path made;
    {
      auto first = PrivateTempDir::open();
      auto second = PrivateTempDir::open();
      ASSERT_TRUE(first) << first.error();
      ASSERT_TRUE(second) << second.error();
      made = first->path();
      EXPECT_EQ(made.parent_path(), tmp_);
      EXPECT_NE(made, second->path());
      EXPECT_EQ(mode_of(made), 0700u);
      // A file inside shows that removal takes the folder's contents too.
      ASSERT_TRUE(write_private_file(made / "left", bytes_of("left behind")));
    }
    EXPECT_FALSE(fs::exists(made));
    EXPECT_TRUE(entries(tmp_).empty());
  }
}

TEST_F(PrivateTempDirTest, WritingCreatesAnOwnerOnlyFileAndReplacesWhatWasThere) {
  auto dir = PrivateTempDir::open();
  ASSERT_TRUE(dir) << dir.error();
  auto file = dir->path() / "name";
  ASSERT_TRUE(write_private_file(file, bytes_of("first")));
  EXPECT_EQ(test::read_bytes(file), "first");
  // A new file gets owner read and write only.
  EXPECT_EQ(mode_of(file), 0600u);
  ASSERT_TRUE(write_private_file(file, bytes_of("second")));
  EXPECT_EQ(test::read_bytes(file), "second");

  // A link at the name is replaced, never followed.
  auto target = home_.path() / "target";
  test::write_bytes(target, "the user's own file");
  fs::remove(file);
  // A link at the name pointing at a file outside the temporary folder.
  fs::create_symlink(target, file);
  ASSERT_TRUE(write_private_file(file, bytes_of("third")));
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(test::read_bytes(file), "third");
  EXPECT_EQ(test::read_bytes(target), "the user's own file");

  // A name that cannot be replaced: the error, and nothing written.
  fs::remove(file);
  // A directory at the name cannot be replaced by a file.
  fs::create_directory(file);
  auto refused = write_private_file(file, bytes_of("fourth"));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
  EXPECT_TRUE(fs::is_directory(file));
}

}  // namespace
}  // namespace kw::platform
