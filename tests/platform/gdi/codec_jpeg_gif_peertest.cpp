// JPEG and GIF pictures written by ImageMagick decode to the pixels
// ImageMagick itself reads from them (JPEG within 2 per channel, GIF
// exactly, premultiplied); the first frame of an animation is taken; cut
// files give nothing.
#include <gtest/gtest.h>
#include <plat/gdi.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/needs.h"
#include "testing/test_dir.h"

namespace codec_jpeg_gif_peertest {

using qorhs::testing::TestFile;

// Runs a shell command and returns what it prints, NUL bytes included. Error output is dropped and
// the exit status is not looked at, so a failure shows only as missing text. The time limit covers
// the first program of the command, not what follows an "&&".
std::string Output(const std::string& command) {
  std::string out;
  FILE* p = popen(("timeout 60 " + command + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<BYTE> Bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<BYTE>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// ImageMagick's RGBA pixels of the file's first frame, premultiplied BGRA.
std::vector<uint32_t> Reference(const std::string& path) {
  // "[0]" picks the first frame, and "rgba:-" prints bare pixels with no header, four bytes each,
  // top row first.
  const std::string raw = Output("convert '" + path + "[0]' -depth 8 rgba:-");
  std::vector<uint32_t> out;
  for (size_t i = 0; i + 3 < raw.size(); i += 4) {
    // The casts to BYTE matter where char is signed: 0xFF would otherwise widen to 0xFFFFFFFF and
    // spill into the other channels.
    const uint32_t r = static_cast<BYTE>(raw[i]), g = static_cast<BYTE>(raw[i + 1]), b = static_cast<BYTE>(raw[i + 2]),
                   a = static_cast<BYTE>(raw[i + 3]);
    // The division cuts off the fraction: red 100 at alpha 128 gives 12800 / 255 = 50. GIF pixels
    // are compared exactly, so the decoder must round the same way.
    out.push_back(a << 24 | (r * a / 255) << 16 | (g * a / 255) << 8 | (b * a / 255));
  }
  return out;
}

// Copies the pixels out, so the result outlives the bitmap. A bitmap that is not a DIB section
// gives an empty vector and leaves w and h alone. Rows come in memory order, which has to be
// top-down to line up with Reference.
std::vector<uint32_t> Pixels(HBITMAP b, int* w, int* h) {
  DIBSECTION ds{};
  if (GetObjectA(b, sizeof ds, &ds) != static_cast<int>(sizeof ds)) return {};
  *w = ds.dsBm.bmWidth;
  *h = ds.dsBm.bmHeight;
  const auto* p = static_cast<const uint32_t*>(ds.dsBm.bmBits);
  return std::vector<uint32_t>(p, p + static_cast<size_t>(*w) * *h);
}

int MaxChannelDifference(uint32_t a, uint32_t b) {
  int worst = 0;
  // Compares all four bytes, alpha included, and keeps the largest gap instead of the sum:
  // 0xFF102030 against 0xFF122130 gives 2.
  for (int s = 0; s < 32; s += 8) worst = std::max(worst, std::abs(static_cast<int>((a >> s) & 0xFF) - static_cast<int>((b >> s) & 0xFF)));
  return worst;
}

TEST(JpegGifPeer, ImageMagickJpegs) {
  QORHS_NEED_PROGRAMS("convert");
  // The 17x9 and 9x7 pictures are not multiples of the 8x8 JPEG block, so cut-off blocks at the
  // right and bottom edges are decoded as well.
  const char* makes[] = {"-size 24x16 gradient:'#ff2010-#1030f0' -quality 92",
                         "-size 17x9 plasma:fractal -seed 3 -interlace JPEG -quality 80",  // progressive
                         "-size 9x7 gradient:gray10-gray90 -colorspace Gray"};
  int n = 0;
  for (const char* make : makes) {
    const std::string path = TestFile("p" + std::to_string(n++) + ".jpg");
    // The echo runs only if convert succeeded, which makes "made" stand in for the exit status
    // that Output ignores.
    ASSERT_EQ(Output("convert " + std::string(make) + " '" + path + "' && echo made"), "made\n") << make;
    const auto want = Reference(path);
    const auto bytes = Bytes(path);
    HBITMAP b = DecodeJPEGToBitmap(bytes.data(), static_cast<DWORD>(bytes.size()));
    ASSERT_NE(b, nullptr) << make;
    int w = 0, h = 0;
    const auto got = Pixels(b, &w, &h);
    // Equal sizes are required before the loop, which indexes both vectors with the same i.
    ASSERT_EQ(got.size(), want.size()) << make;
    int worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, MaxChannelDifference(got[i], want[i]));
    EXPECT_LE(worst, 2) << make;
    DeleteObject(b);
    // Half a file must give no bitmap at all, not a partly filled picture.
    EXPECT_EQ(DecodeJPEGToBitmap(bytes.data(), static_cast<DWORD>(bytes.size() / 2)), nullptr) << make;
  }
}

TEST(JpegGifPeer, ImageMagickGifs) {
  QORHS_NEED_PROGRAMS("convert");
  const struct {
    const char* make;
    bool alpha;
  } cases[] = {
      {"-size 8x6 xc:red -fill blue -draw 'point 2,2' -fill lime -draw 'point 7,5'", false},
      {"-size 8x6 xc:red -fill blue -draw 'rectangle 1,1 3,3' -transparent red", true},
      {"-size 13x11 gradient:yellow-navy -colors 16 -interlace GIF", false},
      {"-size 5x4 xc:green xc:yellow", false},  // two frames: the first is taken
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = TestFile("p" + std::to_string(n++) + ".gif");
    ASSERT_EQ(Output("convert " + std::string(c.make) + " '" + path + "' && echo made"), "made\n") << c.make;
    const auto want = Reference(path);
    const auto bytes = Bytes(path);
    // Neither TRUE nor FALSE: a decoder that never set the flag would leave -1, count as
    // transparent and fail the opaque cases.
    BOOL alpha = -1;
    HBITMAP b = DecodeGIFToBitmap(bytes.data(), static_cast<DWORD>(bytes.size()), &alpha);
    ASSERT_NE(b, nullptr) << c.make;
    EXPECT_EQ(alpha != FALSE, c.alpha) << c.make;
    int w = 0, h = 0;
    const auto got = Pixels(b, &w, &h);
    ASSERT_EQ(got.size(), want.size()) << c.make;
    // GIF stores its palette colours without loss, so unlike JPEG no tolerance is needed.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << c.make << " pixel " << i;
    DeleteObject(b);
    // The alpha flag is optional; null is passed here as only the refusal matters.
    EXPECT_EQ(DecodeGIFToBitmap(bytes.data(), static_cast<DWORD>(bytes.size() / 2), nullptr), nullptr) << c.make;
  }
}

}  // namespace codec_jpeg_gif_peertest
