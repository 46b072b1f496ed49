// Image decoders: PNG files written here with zlib, BMP files of 8 and 24
// bits, icon and cursor files with AND masks or alpha, and damaged input.
#include <plat/gdi.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds PNG, BMP, icon and cursor files byte by byte in memory, hands them to the decoders, and
// compares the resulting bitmaps with exact pixel values. The builders write correct files, and
// the tests for damaged input then cut or overwrite bytes at fixed offsets, so a change in a
// builder's layout shifts what those tests hit. Decoded pixels are read in two ways: straight from
// the memory of a 32-bit DIB section, or through GetDIBits when the bitmap may have another depth.
// Bitmaps from GetIconInfo belong to the test, apart from the icon itself.
void Put32Be(std::string* s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s->push_back(static_cast<char>(v >> (8 * i)));
}
// The length field counts the data alone, while the CRC covers the type and the data, so the two
// are joined before the checksum is taken. The type must have four characters.
void Chunk(std::string* png, const char* type, const std::string& data) {
  Put32Be(png, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png->append(body);
  Put32Be(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}
// An 8-bit PNG of the colour type (2 RGB, 6 RGBA) from rows of samples.
std::string MakePng(int width, int height, int colorType, const std::vector<BYTE>& samples) {
  int channels = colorType == 6 ? 4 : 3;
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);  // filter: none
    // Row y starts at y * width * channels: in a 2-pixel-wide RGBA picture row 1 starts at byte 8.
    // The samples must hold width * height * channels bytes, which is not checked here.
    raw.append(reinterpret_cast<const char*>(samples.data()) + static_cast<size_t>(y) * width * channels,
               static_cast<size_t>(width) * channels);
  }
  // compress() takes the capacity in size and puts the real length back there, so the buffer
  // starts at the worst case and is cut afterwards.
  uLongf size = compressBound(raw.size());
  std::string z(size, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  z.resize(size);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  Put32Be(&ihdr, static_cast<uint32_t>(width));
  Put32Be(&ihdr, static_cast<uint32_t>(height));
  // Bit depth, colour type, then zeros for compression, filter and interlace, which brings IHDR to
  // 13 bytes. The explicit length 3 is needed because a plain "\0\0\0" would make an empty string.
  ihdr += std::string("\x08", 1) + static_cast<char>(colorType) + std::string("\0\0\0", 3);
  Chunk(&png, "IHDR", ihdr);
  Chunk(&png, "IDAT", z);
  Chunk(&png, "IEND", "");
  return png;
}

// The pointer holds only as long as the string lives and is not changed.
const BYTE* Bytes(const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); }

// Reads one pixel as 0xAARRGGBB, with y counted from the top. The bitmap must be a 32-bit DIB
// section: GetObjectA fills a whole DIBSECTION just for those, and the offset assumes 4 bytes a
// pixel.
uint32_t Pixel(HBITMAP b, int x, int y) {
  DIBSECTION ds{};
  EXPECT_EQ(GetObjectA(b, sizeof ds, &ds), static_cast<int>(sizeof ds));
  // A negative biHeight means the top row is stored first. Otherwise rows are flipped: with height
  // 2, y = 0 is stored row 1.
  size_t row = ds.dsBmih.biHeight < 0 ? static_cast<size_t>(y) : static_cast<size_t>(ds.dsBm.bmHeight - 1 - y);
  uint32_t v;
  std::memcpy(&v, static_cast<BYTE*>(ds.dsBm.bmBits) + row * ds.dsBm.bmWidthBytes + 4 * x, 4);
  return v;
}

TEST(GdiCodec, PngDecodesToPremultipliedTopDownPixels) {
  // RGBA: (200, 100, 50, 128) then opaque (1, 2, 3, 255); second row transparent.
  std::vector<BYTE> samples = {200, 100, 50, 128, 1, 2, 3, 255, 9, 9, 9, 0, 255, 255, 255, 255};
  std::string png = MakePng(2, 2, 6, samples);
  BOOL alpha = FALSE;
  HBITMAP b = DecodePNGToBitmap(Bytes(png), static_cast<DWORD>(png.size()), &alpha);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(alpha);
  DIBSECTION ds{};
  ASSERT_EQ(GetObjectA(b, sizeof ds, &ds), static_cast<int>(sizeof ds));
  EXPECT_LT(ds.dsBmih.biHeight, 0);  // top-down
  // The products are divided without rounding up: 200, 100, 50 at alpha 128 become 100, 50, 25, so
  // the pixel is 0x80643219.
  EXPECT_EQ(Pixel(b, 0, 0), (128u << 24) | ((50u * 128 / 255) << 0) | ((100u * 128 / 255) << 8) |
                                ((200u * 128 / 255) << 16));
  EXPECT_EQ(Pixel(b, 1, 0), 0xFF010203u);
  EXPECT_EQ(Pixel(b, 0, 1), 0u);
  DeleteObject(b);
  // RGB without alpha is opaque.
  std::string rgb = MakePng(1, 1, 2, {10, 20, 30});
  b = DecodePNGToBitmap(Bytes(rgb), static_cast<DWORD>(rgb.size()), &alpha);
  ASSERT_NE(b, nullptr);
  // The flag still holds TRUE from the first picture, so this also shows that the decoder clears
  // it.
  EXPECT_FALSE(alpha);
  EXPECT_EQ(Pixel(b, 0, 0), 0xFF0A141Eu);
  DeleteObject(b);
}

TEST(GdiCodec, DamagedPngsGiveNothing) {
  std::string png = MakePng(4, 4, 6, std::vector<BYTE>(64, 7));
  // 20 bytes are the signature (8), the chunk length (4), its type (4) and the width (4), so the
  // height is already lost.
  EXPECT_EQ(DecodePNGToBitmap(Bytes(png), 20, nullptr), nullptr);                // cut in the header
  // The last 20 bytes are the empty IEND chunk (12), the CRC of IDAT (4) and the final 4 bytes of
  // the zlib stream.
  EXPECT_EQ(DecodePNGToBitmap(Bytes(png), static_cast<DWORD>(png.size() - 20), nullptr), nullptr);  // cut data
  std::string wide = MakePng(1, 1, 2, {1, 2, 3});
  // Offset 16 is the most significant byte of the width, after the signature, chunk length and
  // type.
  wide[16] = 0x7F;  // width 0x7F000001: refused before any row is read
  EXPECT_EQ(DecodePNGToBitmap(Bytes(wide), static_cast<DWORD>(wide.size()), nullptr), nullptr);
  EXPECT_EQ(DecodePNGToBitmap(reinterpret_cast<const BYTE*>("GIF89a.."), 8, nullptr), nullptr);
}

// The rows are taken as they stand: the caller supplies them bottom row first and pads each to a
// multiple of 4 bytes.
std::string MakeBmp(int width, int height, int bits, const std::vector<RGBQUAD>& colors, const std::string& rows) {
  std::string f(14 + 40 + 4 * colors.size(), '\0');
  // 0x4D42 is "BM" in little-endian order. The last field is the offset of the pixels, 54 plus 4
  // per colour, so 62 with two colours.
  BITMAPFILEHEADER fh{0x4D42, static_cast<DWORD>(f.size() + rows.size()), 0, 0, static_cast<DWORD>(f.size())};
  std::memcpy(f.data(), &fh, 14);
  BITMAPINFOHEADER h{};
  h.biSize = 40;
  h.biWidth = width;
  h.biHeight = height;
  h.biPlanes = 1;
  h.biBitCount = static_cast<WORD>(bits);
  h.biClrUsed = static_cast<DWORD>(colors.size());
  std::memcpy(f.data() + 14, &h, 40);
  // With no colours data() may be null, which memcpy must not be given even for 0 bytes.
  if (!colors.empty()) std::memcpy(f.data() + 54, colors.data(), 4 * colors.size());
  return f + rows;
}

// Has GetDIBits convert the bitmap to 32 bits, so unlike Pixel it does not depend on how the
// bitmap is stored. The return value must equal the number of rows.
uint32_t DevicePixel(HBITMAP b, int width, int height, int x, int y) {
  std::vector<uint32_t> px(static_cast<size_t>(width) * height);
  std::vector<BYTE> info(sizeof(BITMAPINFOHEADER) + 4);
  BITMAPINFOHEADER h{};
  h.biSize = sizeof h;
  h.biWidth = width;
  // Negative for top-down rows, which lets the result be indexed by y * width + x.
  h.biHeight = -height;
  h.biPlanes = 1;
  h.biBitCount = 32;
  std::memcpy(info.data(), &h, sizeof h);
  EXPECT_EQ(GetDIBits(nullptr, b, 0, static_cast<UINT>(height), px.data(), reinterpret_cast<BITMAPINFO*>(info.data()),
                      DIB_RGB_COLORS),
            height);
  return px[static_cast<size_t>(y) * width + x];
}

TEST(GdiCodec, BmpFilesOfEightAnd24Bits) {
  // Two index bytes and two bytes of padding make a row. The first row, 01 00, is the bottom one
  // and the second, 00 01, the top one. Colours are stored blue first, so {4, 5, 6} reads as
  // 0xFF060504.
  std::string bmp8 = MakeBmp(2, 2, 8, {{1, 2, 3, 0}, {4, 5, 6, 0}}, std::string("\x01\x00\x00\x00\x00\x01\x00\x00", 8));
  HBITMAP b = LoadBMPFromBuffer(Bytes(bmp8), static_cast<DWORD>(bmp8.size()));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(DevicePixel(b, 2, 2, 0, 1), 0xFF060504u);  // bottom-left holds index 1
  EXPECT_EQ(DevicePixel(b, 2, 2, 1, 0), 0xFF060504u);
  EXPECT_EQ(DevicePixel(b, 2, 2, 0, 0), 0xFF030201u);
  DeleteObject(b);
  // Blue, green, red and one padding byte, since 3 bytes must be filled up to 4.
  std::string bmp24 = MakeBmp(1, 1, 24, {}, std::string("\x0A\x0B\x0C\x00", 4));
  b = LoadBMPFromBuffer(Bytes(bmp24), static_cast<DWORD>(bmp24.size()));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(DevicePixel(b, 1, 1, 0, 0), 0xFF0C0B0Au);
  DeleteObject(b);
}

TEST(GdiCodec, BmpSizesAreCheckedAgainstTheBuffer) {
  std::string good = MakeBmp(4, 4, 24, {}, std::string(48, '\x11'));
  // The good file has 54 header bytes and four 12-byte rows, 102 in all. The changes give a pixel
  // offset of 0x7F7F, a height of 64 that would need 768 bytes, and compression 1. The 8-bit file
  // names no colour count, which stands for 256 entries or 1024 bytes, yet ends after its headers.
  struct Case {
    const char* what;
    std::string data;
  } cases[] = {
      {"rows cut short", good.substr(0, good.size() - 1)},
      {"pixel offset past the end", [&] { std::string s = good; s[10] = '\x7F'; s[11] = '\x7F'; return s; }()},
      {"height beyond the rows", [&] { std::string s = good; s[22] = '\x40'; return s; }()},
      {"colour table beyond the file", MakeBmp(1, 1, 8, {}, "")},
      {"not a BMP", "XX" + good.substr(2)},
      {"compressed", [&] { std::string s = good; s[30] = 1; return s; }()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LoadBMPFromBuffer(Bytes(c.data), static_cast<DWORD>(c.data.size())), nullptr) << c.what;
}

// An icon file with one 2x2 image: 32-bit colours (alpha given or all 0) and
// an AND mask marking the top-left pixel transparent.
std::string MakeIco(int type, bool withAlpha, int width = 2) {
  std::string image(40, '\0');
  BITMAPINFOHEADER h{};
  h.biSize = 40;
  h.biWidth = width;
  // The height in an icon's header counts the colour rows and the mask rows together, hence twice
  // the real one.
  h.biHeight = 2 * width;
  h.biPlanes = 1;
  h.biBitCount = 32;
  std::memcpy(image.data(), &h, 40);
  for (int y = 0; y < width; ++y)
    for (int x = 0; x < width; ++x) {
      // Blue, green, red, alpha. All pixels are alike, so the row order matters only for the mask.
      BYTE px[4] = {10, 20, 30, static_cast<BYTE>(withAlpha ? 128 : 0)};
      image.append(reinterpret_cast<char*>(px), 4);
    }
  // AND mask rows bottom-up, 4 bytes each: top row (the last) has bit 7 set.
  for (int y = 0; y < width; ++y) image.append(y == width - 1 ? std::string("\x80\0\0\0", 4) : std::string(4, '\0'));
  std::string file;
  // Icon directories are little-endian, unlike the PNG fields above.
  auto put16 = [&](uint16_t v) { file.push_back(static_cast<char>(v)); file.push_back(static_cast<char>(v >> 8)); };
  auto put32 = [&](uint32_t v) { put16(static_cast<uint16_t>(v)); put16(static_cast<uint16_t>(v >> 16)); };
  put16(0);
  put16(static_cast<uint16_t>(type));
  put16(1);
  file.push_back(static_cast<char>(width));
  file.push_back(static_cast<char>(width));
  file.push_back(0);
  file.push_back(0);
  put16(type == 2 ? 1 : 1);   // planes, or the hot spot x of a cursor
  put16(type == 2 ? 1 : 32);  // bit count, or the hot spot y
  put32(static_cast<uint32_t>(image.size()));
  // The image follows the 6-byte directory header and one 16-byte entry, so it starts at 22.
  put32(22);
  return file + image;
}

TEST(GdiCodec, IconsTakeAlphaFromTheMaskOrTheImage) {
  for (bool withAlpha : {false, true}) {
    std::string ico = MakeIco(1, withAlpha);
    HICON icon = DecodeIconResource(Bytes(ico), static_cast<DWORD>(ico.size()), 2);
    ASSERT_NE(icon, nullptr);
    ICONINFO ii{};
    ASSERT_TRUE(GetIconInfo(icon, &ii));
    EXPECT_TRUE(ii.fIcon);
    // The image's own alpha wins over the mask: the top-left pixel is marked transparent there and
    // still comes out as 0x800F0A05. With alpha 0 throughout, the mask decides, and unmarked
    // pixels become opaque.
    if (withAlpha) {
      EXPECT_EQ(Pixel(ii.hbmColor, 0, 0), (128u << 24) | (30u * 128 / 255 << 16) | (20u * 128 / 255 << 8) |
                                              (10u * 128 / 255));
    } else {
      EXPECT_EQ(Pixel(ii.hbmColor, 0, 0), 0u);  // masked out
      EXPECT_EQ(Pixel(ii.hbmColor, 1, 1), 0xFF1E140Au);
    }
    DeleteObject(ii.hbmColor);
    DeleteObject(ii.hbmMask);
    HICON copy = static_cast<HICON>(CopyImage(icon, IMAGE_ICON, 0, 0, LR_CREATEDIBSECTION));
    EXPECT_TRUE(IsGdiIcon(copy));
    // The copy must outlive its source: it is destroyed last and that must still succeed.
    // Destroying the source twice has to fail the second time.
    EXPECT_TRUE(DestroyCursor(icon));
    EXPECT_FALSE(DestroyCursor(icon));
    EXPECT_TRUE(DestroyCursor(copy));
  }
  std::string ico = MakeIco(1, false);
  EXPECT_EQ(DecodeIconResource(Bytes(ico), static_cast<DWORD>(ico.size()), 16), nullptr);  // no 16-pixel entry
}

TEST(GdiCodec, CursorsKeepTheirHotSpot) {
  // For type 2 the fields that hold planes and bit count in an icon carry the hot spot, here (1,
  // 1).
  std::string cur = MakeIco(2, true, 32);
  HICON c = DecodeIconResource(Bytes(cur), static_cast<DWORD>(cur.size()), 32);
  ASSERT_NE(c, nullptr);
  ICONINFO ii{};
  ASSERT_TRUE(GetIconInfo(c, &ii));
  EXPECT_FALSE(ii.fIcon);
  EXPECT_EQ(ii.xHotspot, 1u);
  EXPECT_EQ(ii.yHotspot, 1u);
  DeleteObject(ii.hbmColor);
  DeleteObject(ii.hbmMask);
  DestroyCursor(c);
  HCURSOR arrow = LoadCursorA(nullptr, IDC_ARROW);
  ASSERT_NE(arrow, nullptr);
  // Loading a system cursor again returns the same handle, and destroying it is refused.
  EXPECT_EQ(LoadCursorA(nullptr, IDC_ARROW), arrow);
  EXPECT_FALSE(DestroyCursor(arrow));  // shared
  // The cross is a cursor of its own whose hot spot is its middle.
  HCURSOR cross = LoadCursorA(nullptr, IDC_CROSS);
  ASSERT_NE(cross, nullptr);
  EXPECT_NE(cross, arrow);
  EXPECT_EQ(LoadCursorA(nullptr, IDC_CROSS), cross);
  ASSERT_TRUE(GetIconInfo(cross, &ii));
  EXPECT_EQ(ii.xHotspot, 15u);
  EXPECT_EQ(ii.yHotspot, 15u);
  DeleteObject(ii.hbmColor);
  EXPECT_FALSE(DestroyCursor(cross));
}

TEST(GdiCodec, IconEntriesMayHoldPngImages) {
  std::string png = MakePng(2, 2, 6, {1, 2, 3, 255, 4, 5, 6, 0, 7, 8, 9, 255, 10, 11, 12, 255});
  std::string file;
  auto put16 = [&](uint16_t v) { file.push_back(static_cast<char>(v)); file.push_back(static_cast<char>(v >> 8)); };
  auto put32 = [&](uint32_t v) { put16(static_cast<uint16_t>(v)); put16(static_cast<uint16_t>(v >> 16)); };
  put16(0);
  put16(1);
  put16(1);
  file += std::string("\x02\x02\x00\x00", 4);
  put16(1);
  put16(32);
  // The entry gives the size of the whole PNG file, signature included, in place of a bitmap
  // header with its rows.
  put32(static_cast<uint32_t>(png.size()));
  put32(22);
  file += png;
  HICON icon = DecodeIconResource(Bytes(file), static_cast<DWORD>(file.size()), 2);
  ASSERT_NE(icon, nullptr);
  ICONINFO ii{};
  ASSERT_TRUE(GetIconInfo(icon, &ii));
  EXPECT_EQ(Pixel(ii.hbmColor, 0, 0), 0xFF010203u);
  EXPECT_EQ(Pixel(ii.hbmColor, 1, 0), 0u);  // transparent
  DeleteObject(ii.hbmColor);
  DeleteObject(ii.hbmMask);
  // Scaled when another size is asked for.
  HICON big = CreateIconFromResourceEx(Bytes(png), static_cast<DWORD>(png.size()), TRUE, 0x30000, 8, 8, 0);
  // This call received the bare PNG without a directory, and the 2-pixel image has to come out 8
  // wide.
  ASSERT_NE(big, nullptr);
  ASSERT_TRUE(GetIconInfo(big, &ii));
  BITMAP bm{};
  GetObjectA(ii.hbmColor, sizeof bm, &bm);
  EXPECT_EQ(bm.bmWidth, 8);
  DeleteObject(ii.hbmColor);
  DeleteObject(ii.hbmMask);
  DestroyCursor(big);
  DestroyCursor(icon);
}

TEST(GdiCodec, IconDirectoriesAreCheckedAgainstTheBuffer) {
  std::string ico = MakeIco(1, true);
  // The intact file has 86 bytes. Nine entries would need a directory of 6 + 9 * 16 = 150 bytes.
  // Byte 21 is the top byte of the image offset, byte 2 the type. Byte 22 + 8 is the low byte of
  // the image's height: 1 halves to no colour rows at all.
  struct Case {
    const char* what;
    std::string data;
  } cases[] = {
      {"entry past the end", ico.substr(0, ico.size() - 1)},
      {"count beyond the directory", [&] { std::string s = ico; s[4] = 9; return s; }()},
      {"offset past the end", [&] { std::string s = ico; s[21] = '\x7F'; return s; }()},
      {"wrong type", [&] { std::string s = ico; s[2] = 3; return s; }()},
      {"image height odd and tiny", [&] { std::string s = ico; s[22 + 8] = 1; return s; }()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DecodeIconResource(Bytes(c.data), static_cast<DWORD>(c.data.size()), 0), nullptr) << c.what;
}

}  // namespace
