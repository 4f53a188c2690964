// Lexical operations on POSIX paths, as the pages' path commands answer them.
// Nothing here touches the file system.
//   normalize("a//b/./c/..")   "a/b"          (a trailing "/" is kept; nothing left is ".")
//   join({"a", "../b", "c/"})  "b/c/"         (empty parts are left out; none is ".")
//   resolve({"x", "/a", "b"}, "/cwd")  "/a/b" (from the right up to the first absolute part, else from cwd)
//   dirname("/a/b/")  "/a"    basename("/a/b.txt", ".txt")  "b"    extname("a/b.tar.gz")  ".gz"
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kw::shell::paths {

std::string normalize(std::string_view path);
std::string join(const std::vector<std::string>& parts);
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd);
std::string dirname(std::string_view path);
// The last part; `suffix` is taken off when the part ends with it and is longer.
std::string basename(std::string_view path, std::string_view suffix = {});
// The last part's extension from its last ".", dot included; "" for none and for dot-files.
std::string extname(std::string_view path);
bool is_absolute(std::string_view path);

}  // namespace kw::shell::paths
