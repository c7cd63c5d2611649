/*
 * Checks the textual forms and prefix arithmetic of the IP types. Accepted text goes through
 * MustParse and back through String, so a case that fails to parse stops the whole run. Refused
 * text goes through Parse.
 */
#include "base/ip.h"

#include <gtest/gtest.h>

namespace brindlex {
namespace {

TEST(IpTest, WritesWhatItReadsInCanonicalForm) {
  // Among the cases are two equal zero runs, a lone zero group, and dotted input, which stays
  // dotted only in the mapped range.
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::", "::"},
      {"2001:0DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"::ffff:c000:201", "::ffff:192.0.2.1"},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
      {"fe80::%7", "fe80::%7"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(IpAddr::MustParse(in).String(), out);
  EXPECT_EQ(AddrPort::MustParse("[::1]:53").String(), "[::1]:53");
}

TEST(IpTest, RefusesAmbiguousAndMalformedText) {
  for (const char* text : {"", "1.2.3", "1.2.3.04", "1.2.3.256", "1.2.3.4%1", " 1.2.3.4",
                           ":::", "1::2::3", "1:2:3:4:5:6:7::8", "1.2.3.4::", "00001::", "::1%"}) {
    EXPECT_FALSE(IpAddr::Parse(text)) << text;
  }
  for (const char* text : {"1.2.3.4", "::1:53", "[1.2.3.4]:53", "1.2.3.4:65536", "host:53"}) {
    EXPECT_FALSE(AddrPort::Parse(text)) << text;
  }
  // 33 exceeds the 32 bits of IPv4, and "08" has a leading zero.
  for (const char* text : {"1.2.3.4", "1.2.3.4/33", "1.2.3.4/08", "fe80::%1/64", "::/-1"}) {
    EXPECT_FALSE(Prefix::Parse(text)) << text;
  }
}

TEST(IpTest, PrefixesCutAtTheBitAndNeverCrossFamilies) {
  const Prefix prefix = Prefix::MustParse("172.20.1.1/12");
  EXPECT_EQ(prefix.Masked().String(), "172.16.0.0/12");
  EXPECT_TRUE(prefix.Contains(IpAddr::MustParse("172.31.255.255")));
  EXPECT_FALSE(prefix.Contains(IpAddr::MustParse("172.32.0.0")));
  EXPECT_FALSE(prefix.Contains(IpAddr::MustParse("::ffff:172.16.0.1")));
  EXPECT_FALSE(prefix.Overlaps(Prefix::MustParse("::/0")));
  EXPECT_TRUE(IpAddr::MustParse("::ffff:172.16.0.1").IsPrivate());
}

}  // namespace
}  // namespace brindlex
