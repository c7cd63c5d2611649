/*
 * Checks the codecs against fixed texts, in both directions where the encoding allows it, and
 * checks that malformed input is refused.
 */
#include "base/codec.h"

#include <gtest/gtest.h>

#include "base/testing/results.h"

namespace brindlex {
namespace {

TEST(CodecTest, Base64MatchesKnownTextsBothWays) {
  // The lengths 1, 5 and 6 need two, one and no padding characters. FB FF splits into 62, 63 and
  // 60, so it reaches both digits on which the alphabets differ.
  const std::tuple<const char*, Base64, const char*> cases[] = {
      {"", Base64::kStandard, ""},
      {"f", Base64::kStandard, "Zg=="},
      {"fooba", Base64::kStandard, "Zm9vYmE="},
      {"foobar", Base64::kStandard, "Zm9vYmFy"},
      {"\xFB\xFF", Base64::kRawStandard, "+/8"},
      {"\xFB\xFF", Base64::kRawUrl, "-_8"},
  };
  for (const auto& [plain, variant, text] : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(plain), variant), text);
    EXPECT_EQ(AsText(Must(Base64Decode(text, variant))), plain);
  }
}

TEST(CodecTest, RefusesMalformedText) {
  // In order: no padding, too little, a lone digit, data after padding, the other alphabet, and a
  // space.
  for (const char* text : {"Zg", "Zg=", "Z===", "Zg==Zg==", "-_8=", "Zg =="}) {
    EXPECT_FALSE(Base64Decode(text)) << text;
  }
  EXPECT_FALSE(Base64Decode("Zg==", Base64::kRawUrl));
  for (const char* text : {"a", "0g", "-1"}) EXPECT_FALSE(HexDecode(text)) << text;
  for (const char* text : {"%", "%4", "%zz"}) EXPECT_FALSE(PathUnescape(text)) << text;
}

TEST(CodecTest, EscapingKeepsOutsideTextInItsPlace) {
  EXPECT_EQ(QueryEscape("a b&c=+/é"), "a+b%26c%3D%2B%2F%C3%A9");
  EXPECT_EQ(Must(QueryUnescape("a+b%26c%3D%2B%2F%C3%A9")), "a b&c=+/é");
  EXPECT_EQ(PathEscape("../a b?#"), "..%2Fa%20b%3F%23");
}

}  // namespace
}  // namespace brindlex
