#include "proxies/utf8_text.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace kw::test {
namespace {

using proxies::is_valid_utf8;

TEST(IsValidUtf8, AcceptsWellFormedText) {
  for (const std::string& text :
       std::initializer_list<std::string>{"", "plain", "caf\xc3\xa9", "\xe2\x82\xac", "\xed\x9f\xbf",
                                          "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", std::string("nul\0inside", 10)})
    EXPECT_TRUE(is_valid_utf8(text)) << text;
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
    EXPECT_FALSE(is_valid_utf8(text)) << testing::PrintToString(text);
}

}  // namespace
}  // namespace kw::test
