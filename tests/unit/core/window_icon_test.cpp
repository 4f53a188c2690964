// The window icon goes through a temporary file that only our user can reach:
// links planted under the file's name, in the shared temporary folder or in
// the private one, leave their targets untouched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/app.hpp"
#include "support/temp_dirs_env.hpp"
#include "support/temp_home.hpp"

namespace kw::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIconName = "kestrelway-ai-icon.ico";
const std::string kIcon = std::string("\0\0\1\0icon bytes", 14);

// What the window saw at each icon load.
struct Load {
  fs::path file;
  unsigned pixels;
  IconSize which;
  std::string bytes;
  bool link;
  unsigned folder_mode;
};

class RecordingWindow final : public NativeWindow {
 public:
  explicit RecordingWindow(unsigned dpi) : dpi_(dpi) {}
  unsigned dpi() override { return dpi_; }
  bool set_icon_from_file(const fs::path& ico, unsigned pixels, IconSize which) override {
    struct stat folder {};
    ::stat(ico.parent_path().c_str(), &folder);
    loads.push_back({ico, pixels, which, read_bytes(ico), fs::is_symlink(ico), folder.st_mode & 07777u});
    return true;
  }
  bool exclude_from_capture() override { return false; }
  Status ignore_cursor_events() override { return {}; }

  std::vector<Load> loads;

 private:
  unsigned dpi_;
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

void set_icon(RecordingWindow& window) {
  app::set_window_icon(window, {reinterpret_cast<const unsigned char*>(kIcon.data()), kIcon.size()});
}

class WindowIcon : public ::testing::Test {
 protected:
  void SetUp() override {
    // Another user's plant at the fixed name in the shared folder: a link to one of our files.
    victim_ = home_.path() / "notes.txt";
    write_bytes(victim_, "the user's notes");
    fs::create_symlink(victim_, tmp_ / kIconName);
  }

  TempHome home_;
  TempDirsEnv dirs_{home_.path() / "tmp"};
  const fs::path& tmp_ = dirs_.tmp();
  fs::path victim_;
};

TEST_F(WindowIcon, WithoutARuntimeDirectoryAFreshPrivateFolderIsUsedAndRemoved) {
  RecordingWindow window(96);
  set_icon(window);
  EXPECT_EQ(read_bytes(victim_), "the user's notes");
  ASSERT_EQ(window.loads.size(), 2u);
  for (const auto& load : window.loads) {
    EXPECT_EQ(load.file.filename(), kIconName);
    EXPECT_EQ(load.file.parent_path().parent_path(), tmp_);
    EXPECT_EQ(load.folder_mode, 0700u);
    EXPECT_FALSE(load.link);
    EXPECT_EQ(load.bytes, kIcon);
  }
  // Only the plant is left; its target is untouched.
  EXPECT_EQ(names_in(tmp_), std::vector<std::string>{kIconName});
  EXPECT_EQ(fs::read_symlink(tmp_ / kIconName), victim_);
}

TEST_F(WindowIcon, TheRuntimeDirectoryIsUsedAndALinkThereIsReplacedNotFollowed) {
  auto runtime = home_.path() / "run";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  dirs_.set_runtime_dir(runtime.string());
  auto other_victim = home_.path() / "keys.txt";
  write_bytes(other_victim, "the user's keys");
  fs::create_symlink(other_victim, runtime / kIconName);

  RecordingWindow window(96);
  set_icon(window);
  EXPECT_EQ(read_bytes(victim_), "the user's notes");
  EXPECT_EQ(read_bytes(other_victim), "the user's keys");
  ASSERT_EQ(window.loads.size(), 2u);
  for (const auto& load : window.loads) {
    EXPECT_EQ(load.file, runtime / kIconName);
    EXPECT_FALSE(load.link);
    EXPECT_EQ(load.bytes, kIcon);
  }
  // The file is deleted afterwards; the runtime directory stays.
  EXPECT_TRUE(names_in(runtime).empty());
  EXPECT_EQ(names_in(tmp_), std::vector<std::string>{kIconName});
}

TEST_F(WindowIcon, LoadsTheSmallAndBigSizesForTheWindowsDpi) {
  struct Case {
    unsigned dpi, small, big;
  };
  for (const Case& c : {Case{0, 16, 32}, Case{96, 16, 32}, Case{144, 24, 48}, Case{192, 32, 64}, Case{120, 20, 40}}) {
    SCOPED_TRACE(c.dpi);
    RecordingWindow window(c.dpi);
    set_icon(window);
    ASSERT_EQ(window.loads.size(), 2u);
    EXPECT_EQ(window.loads[0].which, IconSize::Small);
    EXPECT_EQ(window.loads[0].pixels, c.small);
    EXPECT_EQ(window.loads[1].which, IconSize::Big);
    EXPECT_EQ(window.loads[1].pixels, c.big);
  }
}

// No private folder can be made (the temporary folder is missing): no icon, nothing reported.
TEST_F(WindowIcon, NoPrivateFolderMeansNoIcon) {
  dirs_.set_tmpdir(home_.path() / "missing");
  RecordingWindow window(96);
  set_icon(window);
  EXPECT_TRUE(window.loads.empty());
}

}  // namespace
}  // namespace kw::test
