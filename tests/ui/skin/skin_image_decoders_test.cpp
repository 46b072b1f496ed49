// Skin images read from BMP and icon files: the files are decoded by the
// picture readers of image_stream (core and information headers, the icon
// entry chosen by its colour depth).
#include "ui/image_stream.h"
#include "ui/skin/skin.h"

#include "tests/testing/test_dir.h"
#include "tests/ui/skin/skin_pictures.h"

#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/user.h>

#include <string>

namespace skin_image_decoders_test {

using namespace skin_pictures;
using qorhs::testing::TestFile;

void Put(std::string* s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s->push_back(static_cast<char>(v >> (8 * i)));
}

// A 2 x 2 8-bit BMP whose colour i is blue i, red 255 - i, with a core (12)
// or an information (40) header, with or without the file header. The rows
// (bottom-up) hold the indexes 0xA0, 0xA1 and 0xA4, 0xA5.
std::string SmallBmp(bool core, bool fileHeader) {
  std::string dib;
  if (core) {
    Put(&dib, 12, 4);
    Put(&dib, 2, 2);
    Put(&dib, 2, 2);
    Put(&dib, 1, 2);
    Put(&dib, 8, 2);
    for (int i = 0; i < 256; ++i) Put(&dib, static_cast<uint32_t>(i) | (static_cast<uint32_t>(255 - i) << 16), 3);
  } else {
    Put(&dib, 40, 4);
    Put(&dib, 2, 4);
    Put(&dib, 2, 4);
    Put(&dib, 1, 2);
    Put(&dib, 8, 2);
    for (int i = 0; i < 6; ++i) Put(&dib, 0, 4);
    for (int i = 0; i < 256; ++i) Put(&dib, static_cast<uint32_t>(i) | (static_cast<uint32_t>(255 - i) << 16), 4);
  }
  const size_t bitsAt = dib.size();
  for (int i = 0; i < 8; ++i) dib.push_back(static_cast<char>(0xA0 + i));
  if (!fileHeader) return dib;
  std::string file = "BM";
  Put(&file, static_cast<uint32_t>(14 + dib.size()), 4);
  Put(&file, 0, 4);
  Put(&file, static_cast<uint32_t>(14 + bitsAt), 4);
  return file + dib;
}

// One 16 x 16 icon image of the bit count (4 or 8) whose every pixel is
// colour 1 of its table, with an empty AND mask.
std::string IconImage(int bits, uint32_t colour) {
  std::string image;
  Put(&image, 40, 4);
  Put(&image, 16, 4);
  Put(&image, 32, 4);  // colour rows and mask rows
  Put(&image, 1, 2);
  Put(&image, static_cast<uint32_t>(bits), 2);
  for (int i = 0; i < 6; ++i) Put(&image, 0, 4);
  for (int i = 0; i < (1 << bits); ++i) Put(&image, i == 1 ? colour : 0, 4);
  const BYTE fill = bits == 4 ? 0x11 : 0x01;
  image.append(static_cast<size_t>(16 * bits / 8 * 16), static_cast<char>(fill));
  image.append(4 * 16, '\0');
  return image;
}

// An icon file listing a red 16-colour entry first and a blue 256-colour
// entry (colour count 0) second, both 16 x 16.
std::string TwoEntryIco() {
  const std::string low = IconImage(4, 0xFF0000u);
  const std::string high = IconImage(8, 0x0000FFu);
  std::string file;
  Put(&file, 0, 2);
  Put(&file, 1, 2);
  Put(&file, 2, 2);
  const uint32_t first = 6 + 2 * 16;
  const struct {
    uint32_t colours, bits, size, offset;
  } entries[] = {{16, 4, static_cast<uint32_t>(low.size()), first},
                 {0, 8, static_cast<uint32_t>(high.size()), first + static_cast<uint32_t>(low.size())}};
  for (const auto& e : entries) {
    Put(&file, 16, 1);
    Put(&file, 16, 1);
    Put(&file, e.colours, 1);
    Put(&file, 0, 1);
    Put(&file, 1, 2);
    Put(&file, e.bits, 2);
    Put(&file, e.size, 4);
    Put(&file, e.offset, 4);
  }
  return file + low + high;
}

class SkinImageDecoders : public ::testing::Test {
 protected:
  void SetUp() override { SkinImageCacheClear(); }
  void TearDown() override { SkinImageCacheClear(); }
};

// Every header kind gives the same picture, also through the skin's image
// loader; a core-header file is loaded like the others.
TEST_F(SkinImageDecoders, BmpFilesOfEveryHeaderKind) {
  for (bool core : {true, false})
    for (bool fileHeader : {true, false}) {
      const std::string bytes = SmallBmp(core, fileHeader);
      HBITMAP bitmap = DecodeBMPFile(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
      ASSERT_NE(bitmap, nullptr) << core << fileHeader;
      EXPECT_EQ(PixelAt(bitmap, 0, 0) & 0xFFFFFFu, 0x5B00A4u) << core << fileHeader;  // top row: 0xA4
      EXPECT_EQ(PixelAt(bitmap, 1, 1) & 0xFFFFFFu, 0x5E00A1u) << core << fileHeader;  // bottom row: 0xA1
      DeleteObject(bitmap);
      if (!fileHeader) continue;
      const std::string path = TestFile(core ? "core.bmp" : "info.bmp");
      WriteFile(path, bytes);
      SharedHandle<SkinImage> image;
      SKINLoadImage(path.c_str(), &image, 0, nullptr, nullptr);
      ASSERT_TRUE(image.HasObject()) << core;
      EXPECT_EQ(image->type, kSkinBitmap);
      EXPECT_EQ(image->width, 2);
      EXPECT_EQ(PixelAt(image->handle, 0, 0) & 0xFFFFFFu, 0x5B00A4u) << core;
    }
}

// Rows the file does not hold, and compressed rows, give no picture.
TEST_F(SkinImageDecoders, BmpFilesCutShortOrCompressed) {
  std::string cut = SmallBmp(false, true);
  cut.resize(cut.size() - 1);
  std::string rle = SmallBmp(false, true);
  rle[14 + 16] = 1;  // BI_RLE8
  for (const std::string& bytes : {cut, rle})
    EXPECT_EQ(DecodeBMPFile(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size())), nullptr);
  EXPECT_EQ(DecodeBMPFile(nullptr, 10), nullptr);
}

// The 16-colour entry is passed over for the 256-colour one, whether a
// width is asked for or not; no entry has the width 32.
TEST_F(SkinImageDecoders, IconEntryChosenByColourDepth) {
  const std::string path = TestFile("two.ico");
  WriteFile(path, TwoEntryIco());
  const struct {
    int size;
    bool found;
  } cases[] = {{0, true}, {16, true}, {32, false}};
  for (const auto& c : cases) {
    SkinImageCacheClear();
    SharedHandle<SkinImage> image;
    SKINLoadImage(path.c_str(), &image, c.size, nullptr, nullptr);
    ASSERT_EQ(image.HasObject(), c.found) << c.size;
    if (!c.found) continue;
    EXPECT_EQ(image->type, kSkinIcon);
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(static_cast<HICON>(image->handle), &info));
    EXPECT_EQ(PixelAt(info.hbmColor, 3, 3) & 0xFFFFFFu, 0x0000FFu) << c.size;
    DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
  }
}

}  // namespace skin_image_decoders_test
