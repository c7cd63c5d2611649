/*
 * Exercises decoding, UTF-16 conversion, trimming and word splitting at their Unicode edges.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace brindlex {
namespace {

TEST(TextTest, KnowsValidUnicodeAndCarriesItThroughUtf16) {
  // In turn: a stray continuation byte, an overlong form, a surrogate, a value above 0x10FFFF and
  // a sequence cut short.
  for (const char* text : {"\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
    EXPECT_FALSE(IsValidUtf8(text)) << Quote(text);
  }
  EXPECT_EQ(ToUtf16("aé€😀"), u"aé€😀");
  EXPECT_EQ(FromUtf16(u"aé€😀\xD800"), "aé€😀\uFFFD");
}

TEST(TextTest, SplitsAndTrimsAtUnicodeSpace) {
  EXPECT_EQ(TrimSpace("\u00A0 a b\u3000\n"), "a b");
  EXPECT_EQ(TrimSpace(" \t"), "");
  EXPECT_EQ(Join(Words(" é1\u2003b  c"), "|"), "é1|b|c");
}

}  // namespace
}  // namespace brindlex
