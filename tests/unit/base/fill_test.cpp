// Filling the placeholders of text templates: each "{}" once, left to right,
// the inserted values never searched again.
#include "common/fill.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace kw::test {
namespace {

struct Case {
  std::string_view templ;
  std::vector<std::string_view> values;
  std::string_view filled;
};

// fill() takes its values as a braced list; the table holds them as a vector.
std::string fill_from(std::string_view templ, const std::vector<std::string_view>& values) {
  switch (values.size()) {
    case 0:
      return fill(templ, {});
    case 1:
      return fill(templ, {values[0]});
    case 2:
      return fill(templ, {values[0], values[1]});
    default:
      return fill(templ, {values[0], values[1], values[2]});
  }
}

TEST(Fill, EachPlaceholderTakesTheNextValueOnce) {
  for (const Case& c : std::initializer_list<Case>{
           {"{} not allowed on window \"{}\"", {"plugin:a|b", "main"}, "plugin:a|b not allowed on window \"main\""},
           // Values that hold placeholders go in as they are.
           {"{} not allowed on window \"{}\"", {"plugin:nope|{}", "{}"}, "plugin:nope|{} not allowed on window \"{}\""},
           {"{} not allowed on window \"{}\"", {"{}{}", "x"}, "{}{} not allowed on window \"x\""},
           {"argument `{}` must be {}", {"{}", "a text"}, "argument `{}` must be a text"},
           {"Command {} failed: {}", {"a{}", "{}b"}, "Command a{} failed: {}b"},
           {"{}{}{}", {"1", "2", "3"}, "123"},
           {"{}", {""}, ""},
           {"no placeholder", {"x"}, "no placeholder"},
           {"", {"x"}, ""},
           // Placeholders past the last value stay; values past the last placeholder are dropped.
           {"{} and {}", {"one"}, "one and {}"},
           {"{} and {}", {}, "{} and {}"},
           {"only {}", {"one", "two"}, "only one"},
           // A lone brace is no placeholder.
           {"{ {} }", {"v"}, "{ v }"},
           {"{{}}", {"v"}, "{v}"},
           {"}{} {", {"v"}, "}v {"},
       }) {
    EXPECT_EQ(fill_from(c.templ, c.values), c.filled) << c.templ;
  }
}

TEST(Fill, OneValueGoesIntoTheFirstPlaceholderOnly) {
  EXPECT_EQ(fill("missing argument `{}`", "path"), "missing argument `path`");
  EXPECT_EQ(fill("missing argument `{}`", "{}"), "missing argument `{}`");
  EXPECT_EQ(fill("{} then {}", "{}"), "{} then {}");
  EXPECT_EQ(fill("{} then {}", std::string("a")), "a then {}");
}

TEST(Fill, BinaryValuesAreCopiedWhole) {
  const std::string value("nul\0inside", 10);
  EXPECT_EQ(fill("[{}]", value), std::string("[nul\0inside]", 12));
}

}  // namespace
}  // namespace kw::test
