// The program's icon: PNG files a reader takes (checked here against the
// drawing's own pixels, and by ImageMagick in the desktop's session test),
// and a drawing that reads on light and dark panels: a dark badge with a
// light rim and light lines.
#include "desktopapp/app_icon.h"

#include <zlib.h>

#include <gtest/gtest.h>

namespace desktopapp {
namespace {

uint32_t U32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
         uint32_t(uint8_t(s[at + 3]));
}

// The chunks of a PNG file by type, each checked against its CRC.
std::map<std::string, std::string> Chunks(const std::string& png) {
  std::map<std::string, std::string> out;
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  for (size_t at = 8; at + 12 <= png.size();) {
    uint32_t n = U32(png, at);
    std::string type = png.substr(at + 4, 4), body = png.substr(at + 8, n);
    uint32_t crc = ::crc32(0, reinterpret_cast<const Bytef*>(png.data() + at + 4), n + 4);
    EXPECT_EQ(U32(png, at + 8 + n), crc) << type;
    out[type] += body;
    at += 12 + n;
  }
  return out;
}

TEST(AppIcon, PNGHoldsTheDrawingsPixels) {
  for (int size : kIconSizes) {
    SCOPED_TRACE(size);
    auto chunks = Chunks(IconPNG(size));
    ASSERT_EQ(chunks["IHDR"].size(), 13u);
    EXPECT_EQ(U32(chunks["IHDR"], 0), uint32_t(size));
    EXPECT_EQ(U32(chunks["IHDR"], 4), uint32_t(size));
    EXPECT_EQ(chunks["IHDR"].substr(8), std::string("\x08\x06\x00\x00\x00", 5));
    EXPECT_TRUE(chunks.count("IEND"));
    std::string rows(size * (size * 4 + 1), '\0');
    uLongf n = rows.size();
    ASSERT_EQ(::uncompress(reinterpret_cast<Bytef*>(rows.data()), &n,
                           reinterpret_cast<const Bytef*>(chunks["IDAT"].data()), chunks["IDAT"].size()),
              Z_OK);
    ASSERT_EQ(n, rows.size());
    std::vector<uint8_t> rgba = IconRGBA(size);
    for (int y = 0; y < size; ++y) {
      ASSERT_EQ(rows[y * (size * 4 + 1)], '\0');  // no filter
      ASSERT_EQ(rows.compare(y * (size * 4 + 1) + 1, size * 4, reinterpret_cast<const char*>(rgba.data()) + y * size * 4,
                             size * 4),
                0);
    }
  }
}

TEST(AppIcon, ReadsOnLightAndDarkPanels) {
  const int size = 256;
  std::vector<uint8_t> px = IconRGBA(size);
  ASSERT_EQ(px.size(), size_t(size * size * 4));
  auto at = [&](int x, int y) { return &px[(y * size + x) * 4]; };
  EXPECT_EQ(at(0, 0)[3], 0);        // outside the rounded corner
  EXPECT_EQ(at(128, 40)[3], 255);   // the badge: opaque and dark
  EXPECT_LT(at(128, 40)[0], 0x20);
  EXPECT_GT(at(128, 6)[0], 0x60);   // its rim: lighter, so the edge shows on a dark panel
  EXPECT_EQ(at(100, 120)[0], 255);  // the mark's cursor line: white
  EXPECT_EQ(at(180, 150)[0], at(128, 40)[0]);  // inside the screen: the badge again
  EXPECT_NE(IconSVG().find("viewBox=\"0 0 256 256\""), std::string::npos);
}

}  // namespace
}  // namespace desktopapp
