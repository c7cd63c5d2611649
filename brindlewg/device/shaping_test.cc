#include "brindlewg/device/shaping.h"

#include <gtest/gtest.h>

#include <set>

#include "base/codec.h"
#include "base/testing/results.h"

namespace brindlex::device {
namespace {

TEST(UintRangeTest, DrawsFromEndToEndEvenInTheWidestRange) {
  std::set<uint32_t> narrow;
  std::set<uint32_t> quarters;
  for (int i = 0; i < 1000; ++i) {
    narrow.insert(UintRange{1, 4}.PickOne());
    quarters.insert(UintRange{0, UINT32_MAX}.PickOne() >> 30);
  }
  EXPECT_EQ(narrow, (std::set<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(quarters, (std::set<uint32_t>{0, 1, 2, 3}));
}

TEST(ShapingTest, PadsToSixteenBytesOrByTheRangeWithinTheWindow) {
  const Shaping standard;
  const Shaping ranged{.content_padding = {10, 10}};
  struct Case {
    const Shaping& shaping;
    size_t content;
    size_t padding;
  };
  const Case cases[] = {{standard, 0, 0},  {standard, 1, 15}, {standard, 1419, 1},
                        {ranged, 100, 10}, {ranged, 463, 5},  {ranged, 469, 0}};
  for (const Case& row : cases) {
    EXPECT_EQ(row.shaping.ContentPadding(row.content, 500, 1420), row.padding) << row.content;
  }
}

// The output in hex, or the error.
std::string Expand(std::string_view spec, std::string_view data) {
  const auto chain = ObfChain::Parse(spec);
  if (!chain) return chain.error().text();
  if (!*chain) return "no chain";
  return HexEncode((*chain)->Obfuscate(AsBytes(data), FromUnixSeconds(0x01020304)));
}

TEST(ObfChainTest, ExpandsEachTagAndReportsEveryFault) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain words", "no chain"},
      {"a<b 0x01AB 02>b< t ><r 0>", "01ab01020304"},
      {"<dz 2><d><ds>", "0002686961476b"},
      {"<b abc>", "failed to build <b>: odd amount of symbols"},
      {"<b 0x>", "failed to build <b>: empty argument"},
      {"<r 3><x>< >", "unknown tag <x>\nempty tag"},
      {"<x><b 01", "missing enclosing >"},
      {"<r -1>", "failed to build <r>: \"-1\" is not a count"},
  };
  for (const auto& [spec, expected] : cases) EXPECT_EQ(Expand(spec, "hi"), expected) << spec;
}

}  // namespace
}  // namespace brindlex::device
