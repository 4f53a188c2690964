// The pages' lexical path operations, case by case.
#include "shell/path_ops.hpp"

#include <gtest/gtest.h>

namespace kw::shell::paths {
namespace {

TEST(PathOps, Normalize) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Empty and . segments are dropped and .. folds into its parent. A trailing slash is kept unless
  // the result is ., .. above the root of an absolute path vanishes while leading .. of a relative
  // path stays, and ... is an ordinary name.
  for (const Case& c :
       {Case{"", "."}, Case{".", "."}, Case{"./", "."}, Case{"/", "/"}, Case{"//", "/"}, Case{"a//b/./c/..", "a/b"},
        Case{"a/b/", "a/b/"}, Case{"/..", "/"}, Case{"/../a", "/a"}, Case{"../a/../..", "../.."}, Case{"a/..", "."},
        Case{"a/../", "."}, Case{"/a/b/../../..", "/"}, Case{"a/.../b", "a/.../b"}})
    EXPECT_EQ(normalize(c.in), c.out) << c.in;
}

TEST(PathOps, Join) {
  // No parts, or only empty ones, give .; a later absolute part is joined as relative, and ..
  // cannot climb above /.
  EXPECT_EQ(join({}), ".");
  EXPECT_EQ(join({"", ""}), ".");
  EXPECT_EQ(join({"a", "../b", "c/"}), "b/c/");
  EXPECT_EQ(join({"/home", "user", "file.txt"}), "/home/user/file.txt");
  EXPECT_EQ(join({"a", "/b"}), "a/b") << "a later absolute part is only joined";
  EXPECT_EQ(join({"/", "..", "etc"}), "/etc");
}

TEST(PathOps, Resolve) {
  // Parts are read from the right until one is absolute, and cwd is used only when none is. The
  // result is normalized without a trailing slash, so /cwd/ with a/ and ../b/ gives /cwd/b.
  EXPECT_EQ(resolve({}, "/cwd"), "/cwd");
  EXPECT_EQ(resolve({"x", "/a", "b"}, "/cwd"), "/a/b");
  EXPECT_EQ(resolve({"a/", "../b/"}, "/cwd/"), "/cwd/b");
  EXPECT_EQ(resolve({"/a", "", "/b/c/.."}, "/cwd"), "/b");
  EXPECT_EQ(resolve({"../../../.."}, "/cwd/d"), "/");
}

TEST(PathOps, SplitIntoDirectoryNameAndExtension) {
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
    const char* ext;
  };
  // Trailing slashes are ignored, and the extension starts at the last dot of the name unless that
  // dot begins the name; a lone final dot is the extension ".".
  for (const Case& c :
       {Case{"", ".", "", ""}, Case{"/", "/", "", ""}, Case{"a", ".", "a", ""}, Case{"/a", "/", "a", ""},
        Case{"/a/b/", "/a", "b", ""}, Case{"a//b", "a", "b", ""}, Case{"/a/b.txt", "/a", "b.txt", ".txt"},
        Case{"b.tar.gz", ".", "b.tar.gz", ".gz"}, Case{".bashrc", ".", ".bashrc", ""}, Case{"a/..", "a", "..", ""},
        Case{"file.", ".", "file.", "."}, Case{"//x//", "/", "x", ""}}) {
    EXPECT_EQ(dirname(c.path), c.dir) << c.path;
    EXPECT_EQ(basename(c.path), c.base) << c.path;
    EXPECT_EQ(extname(c.path), c.ext) << c.path;
  }
  EXPECT_EQ(basename("/a/b.txt", ".txt"), "b");
  // A suffix is removed only when some of the name is left before it.
  EXPECT_EQ(basename("/a/.txt", ".txt"), ".txt") << "the whole name is never taken off";
  EXPECT_EQ(basename("/a/b.txt", ".png"), "b.txt");
}

TEST(PathOps, IsAbsolute) {
  EXPECT_TRUE(is_absolute("/"));
  EXPECT_TRUE(is_absolute("/a/b"));
  EXPECT_FALSE(is_absolute(""));
  EXPECT_FALSE(is_absolute("a/b"));
  // Only a leading slash counts, and ~ is not expanded.
  EXPECT_FALSE(is_absolute("~/a"));
}

}  // namespace
}  // namespace kw::shell::paths
