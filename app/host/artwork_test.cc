#include "app/host/artwork.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace brindlex::host {
namespace {

constexpr const char* kIconFile = "windows/brindlex.ico";

// The icon file that the Windows build embeds is this artwork; BRINDLEX_WRITE_ICON=1 writes it
// afresh after the artwork changes.
TEST(ArtworkTest, TheProgramsIconFileIsTheArtwork) {
  const std::string encoded = EncodeIconFile();
  if (std::getenv("BRINDLEX_WRITE_ICON")) {
    std::ofstream(kIconFile, std::ios::binary | std::ios::trunc) << encoded;
  }
  std::ifstream in(kIconFile, std::ios::binary);
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_TRUE(kept.str() == encoded)
      << kIconFile << " differs from the artwork; run with BRINDLEX_WRITE_ICON=1";
}

TEST(ArtworkTest, TheIconFileListsEachSizeAtItsOffset) {
  const std::string file = EncodeIconFile();
  const auto little = [&](size_t at, int bytes) {
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | uint8_t(file[at + i]);
    return value;
  };
  ASSERT_EQ(little(2, 2), 1u);
  ASSERT_EQ(little(4, 2), std::size(kIconFileSizes));
  size_t expected_offset = 6 + 16 * std::size(kIconFileSizes);
  for (size_t i = 0; i < std::size(kIconFileSizes); ++i) {
    const size_t entry = 6 + 16 * i;
    const uint32_t size = uint32_t(kIconFileSizes[i]);
    EXPECT_EQ(little(entry, 1), size % 256) << size;
    EXPECT_EQ(little(entry + 6, 2), 32u) << size;
    const uint32_t length = little(entry + 8, 4);
    const uint32_t offset = little(entry + 12, 4);
    EXPECT_EQ(offset, expected_offset) << size;
    // The bitmap header: its width, twice its height for the mask, 32 bits.
    EXPECT_EQ(little(offset + 4, 4), size);
    EXPECT_EQ(little(offset + 8, 4), 2 * size);
    EXPECT_EQ(little(offset + 14, 2), 32u);
    EXPECT_EQ(length, 40 + size * size * 4 + (size + 31) / 32 * 4 * size);
    expected_offset += length;
  }
  EXPECT_EQ(expected_offset, file.size());
}

// Each image reads on a light and on a dark panel: it has both a dark rim and a bright body, and
// the four tray images differ from one another at the smallest size.
TEST(ArtworkTest, TheTrayImagesAreLegibleAndDistinctAt16Pixels) {
  const TrayImage kImages[] = {TrayImage::kIdle, TrayImage::kBusy, TrayImage::kConnected,
                               TrayImage::kBlocked};
  std::vector<std::vector<uint8_t>> drawn;
  for (const TrayImage image : kImages) {
    const std::vector<uint8_t> rgba = DrawTrayImage(image, 16);
    ASSERT_EQ(rgba.size(), 16u * 16 * 4);
    int dark = 0, bright = 0;
    for (size_t i = 0; i < rgba.size(); i += 4) {
      if (rgba[i + 3] < 200) continue;
      const int luma = (299 * rgba[i] + 587 * rgba[i + 1] + 114 * rgba[i + 2]) / 1000;
      dark += luma < 80;
      bright += luma > 150;
    }
    EXPECT_GE(dark, 8) << int(image);
    EXPECT_GE(bright, 8) << int(image);
    for (const auto& other : drawn) EXPECT_NE(other, rgba) << int(image);
    drawn.push_back(rgba);
  }
}

}  // namespace
}  // namespace brindlex::host
