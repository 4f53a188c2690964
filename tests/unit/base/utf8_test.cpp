#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace kw::test {
namespace {

TEST(IsValidUtf8, AcceptsWellFormedText) {
  for (const std::string& text :
       std::initializer_list<std::string>{"", "plain", "caf\xc3\xa9", "\xe2\x82\xac", "\xed\x9f\xbf",
                                          "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", std::string("nul\0inside", 10)})
    EXPECT_TRUE(valid_utf8(text)) << text;
}

TEST(IsValidUtf8, RefusesMalformedText) {
  for (const std::string& text : std::initializer_list<std::string>{
           "\x80",              // lone continuation byte
           "\xc3",              // cut short
           "\xe2\x82",          // cut short
           "\xc0\xaf",          // overlong
           "\xe0\x80\xaf",      // overlong
           "\xf0\x80\x80\xaf",  // overlong
           "\xed\xa0\x80",      // surrogate
           "\xf4\x90\x80\x80",  // above U+10FFFF
           "\xf5\x80\x80\x80",  // no such lead byte
           "\xff",              // no such lead byte
           "ok\xe2\x28\xa1",    // bad continuation
       })
    EXPECT_FALSE(valid_utf8(text)) << testing::PrintToString(text);
}

TEST(IsValidUtf8, NamesTheFirstBadByte) {
  EXPECT_EQ(invalid_utf8_offset("ok\xe2\x28\xa1"), 2u);
  EXPECT_EQ(invalid_utf8_offset("caf\xc3\xa9"), std::nullopt);
  EXPECT_EQ(invalid_utf8_text(2), "invalid UTF-8 sequence at byte 2");
}

}  // namespace
}  // namespace kw::test
