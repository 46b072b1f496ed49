// GDI+ images: encoders read back through the decoders, scaling modes, the
// encoder list, bad sizes and files, and a failing write leaving the target
// as it was.
#include <gtest/gtest.h>
#include <plat/codepage.h>
#include <plat/gdiplus.h>

#include <tiffio.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "tests/testing/dib.h"
#include "tests/testing/fault_loop.h"
#include "tests/testing/test_dir.h"

namespace gdiplus_image_test {

using namespace Gdiplus;
using qorhs::testing::TestFile;

// Saves small pictures with known pixels through the encoders and checks them by loading them
// again, by reading the raw bytes or with libtiff. Other tests scale pictures of a few pixels
// whose results can be worked out by hand, and provoke error statuses. Encoders are looked up by
// MIME type, since Save wants their CLSID. Paths are widened byte by byte, which suits plain ASCII
// names. Bitmap constructors return no error, so a picture's last status has to be looked at
// before its pixels mean anything.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Asks for the count and byte size first, then for a list of that size. An unknown type records a
// test failure and returns a zeroed CLSID, so the caller carries on.
CLSID EncoderFor(const char16_t* mime) {
  UINT count = 0, size = 0;
  EXPECT_EQ(GetImageEncodersSize(&count, &size), Ok);
  std::vector<ImageCodecInfo> list(count);
  EXPECT_EQ(GetImageEncoders(count, size, list.data()), Ok);
  for (const auto& c : list)
    if (std::u16string(c.MimeType) == mime) return c.Clsid;
  ADD_FAILURE() << "no encoder";
  return CLSID{};
}

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string.
std::string FileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A 4 x 2 picture: left half red, right half blue, the bottom right pixel
// half-transparent green.
std::unique_ptr<Bitmap> Sample(PixelFormat format) {
  auto b = std::make_unique<Bitmap>(4, 2, format);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) b->SetPixel(x, y, Color(x < 2 ? 0xFFFF0000u : 0xFF0000FFu));
  // Overwrites one of the blue pixels. In a 24-bit bitmap the alpha has no place, so the pixel
  // ends up opaque green.
  b->SetPixel(3, 1, Color(0x8000FF00u));
  return b;
}

// The value is 0xAARRGGBB with straight colour, not multiplied by alpha.
ARGB PixelOf(const Bitmap& b, int x, int y) {
  Color c;
  EXPECT_EQ(b.GetPixel(x, y, &c), Ok);
  return c.GetValue();
}

TEST(GdiplusImage, EncodersReadBack) {
  struct Case {
    const char16_t* mime;
    const char* file;
    PixelFormat format;
    // False for JPEG, whose losses rule out comparing exact colours.
    bool exact;
    bool keepsAlpha;
  } cases[] = {
      {u"image/png", "a.png", PixelFormat32bppARGB, true, true},
      {u"image/png", "b.png", PixelFormat24bppRGB, true, false},
      {u"image/bmp", "c.bmp", PixelFormat24bppRGB, true, false},
      {u"image/jpeg", "d.jpg", PixelFormat24bppRGB, false, false},
      {u"image/gif", "e.gif", PixelFormat24bppRGB, true, false},
      {u"image/gif", "f.gif", PixelFormat32bppARGB, true, false},  // alpha dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto source = Sample(c.format);
    const std::string path = TestFile(c.file);
    const CLSID clsid = EncoderFor(c.mime);
    ASSERT_EQ(source->Save(Wide(path).c_str(), &clsid), Ok);
    Bitmap back(Wide(path).c_str());
    ASSERT_EQ(back.GetLastStatus(), Ok);
    EXPECT_EQ(back.GetWidth(), 4u);
    EXPECT_EQ(back.GetHeight(), 2u);
    // The loaded format depends on what the file could carry, not on the source: the GIF made from
    // an ARGB picture comes back as 24 bits.
    EXPECT_EQ(back.GetPixelFormat(), c.keepsAlpha ? PixelFormat32bppARGB : PixelFormat24bppRGB);
    if (c.exact) {
      EXPECT_EQ(PixelOf(back, 0, 0), 0xFFFF0000u);
      EXPECT_EQ(PixelOf(back, 2, 0), 0xFF0000FFu);
      if (c.keepsAlpha) {
        // Alpha and colour are checked apart. Full green beside alpha 0x80 shows that the colour
        // was not left multiplied.
        EXPECT_EQ(PixelOf(back, 3, 1) >> 24, 0x80u);
        EXPECT_EQ(PixelOf(back, 3, 1) & 0xFFFFFFu, 0x00FF00u);
      } else {
        EXPECT_EQ(PixelOf(back, 3, 1), 0xFF00FF00u);  // a format without alpha keeps it opaque
      }
    } else {
      // Red must stay high and blue low, which allows for JPEG's rounding and colour conversion.
      EXPECT_GT((PixelOf(back, 0, 0) >> 16) & 0xFF, 0xC0u);  // still mostly red
      EXPECT_LT(PixelOf(back, 0, 0) & 0xFF, 0x40u);
    }
  }
}

TEST(GdiplusImage, GifColoursGoToTheNearestPaletteEntry) {
  Bitmap source(3, 1, PixelFormat24bppRGB);
  // The palette steps are 51 apart. 26 is 25 away from 51 but 26 from 0, so it goes up, and 128
  // goes to 153 rather than 102 in the same way. The next pixel's 25 is nearer to 0.
  source.SetPixel(0, 0, Color(0xFF1A3380u));  // 26, 51, 128 -> 51, 51, 153
  source.SetPixel(1, 0, Color(0xFF191919u));  // 25 -> 0
  source.SetPixel(2, 0, Color(0xFFFFFFFFu));
  const std::string path = TestFile("palette.gif");
  const CLSID gif = EncoderFor(u"image/gif");
  ASSERT_EQ(source.Save(Wide(path).c_str(), &gif), Ok);
  EXPECT_EQ(FileBytes(path).substr(0, 6), "GIF87a");
  Bitmap back(Wide(path).c_str());
  ASSERT_EQ(back.GetLastStatus(), Ok);
  EXPECT_EQ(PixelOf(back, 0, 0), 0xFF333399u);
  EXPECT_EQ(PixelOf(back, 1, 0), 0xFF000000u);
  EXPECT_EQ(PixelOf(back, 2, 0), 0xFFFFFFFFu);
}

TEST(GdiplusImage, TiffKeepsTheRowsAndAlpha) {
  for (PixelFormat format : {PixelFormat24bppRGB, PixelFormat32bppARGB}) {
    const bool alpha = format == PixelFormat32bppARGB;
    auto source = Sample(format);
    const std::string path = TestFile(alpha ? "rgba.tif" : "rgb.tif");
    const CLSID tif = EncoderFor(u"image/tiff");
    ASSERT_EQ(source->Save(Wide(path).c_str(), &tif), Ok);
    // libtiff reads the file here, so the check does not rest on the Bitmap loader.
    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint32_t w = 0, h = 0;
    uint16_t samples = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    EXPECT_EQ(w, 4u);
    EXPECT_EQ(h, 2u);
    EXPECT_EQ(samples, alpha ? 4 : 3);
    std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(t)));
    ASSERT_EQ(TIFFReadScanline(t, row.data(), 1, 0), 1);
    // The fourth pixel of the bottom row, at byte 9 with three samples and byte 12 with four.
    const uint8_t* last = row.data() + 3 * samples;
    EXPECT_EQ(last[0], 0);
    EXPECT_EQ(last[1], 0xFF);
    EXPECT_EQ(last[2], 0);
    if (alpha) {
      EXPECT_EQ(last[3], 0x80);
    }
    ASSERT_EQ(TIFFReadScanline(t, row.data(), 0, 0), 1);
    EXPECT_EQ(row[0], 0xFF);  // top left red
    EXPECT_EQ(row[2], 0);
    TIFFClose(t);
  }
}

TEST(GdiplusImage, BmpHeaderDescribesTheRows) {
  auto source = Sample(PixelFormat32bppARGB);
  const std::string path = TestFile("alpha.bmp");
  const CLSID bmp = EncoderFor(u"image/bmp");
  ASSERT_EQ(source->Save(Wide(path).c_str(), &bmp), Ok);
  const std::string bytes = FileBytes(path);
  // File header, info header and 4 x 2 pixels of 4 bytes, 86 bytes in all. Rows of 32-bit pixels
  // need no padding.
  ASSERT_EQ(bytes.size(), 14u + 40u + 4u * 2u * 4u);
  EXPECT_EQ(bytes.substr(0, 2), "BM");
  // The bit count sits 14 bytes into the info header, which itself follows the 14-byte file
  // header.
  EXPECT_EQ(static_cast<unsigned char>(bytes[28]), 32u);  // bits per pixel
  // Bottom-up: the first row written is the picture's bottom row, whose last
  // pixel is the half-transparent green one (straight colour, alpha 0x80).
  EXPECT_EQ(static_cast<unsigned char>(bytes[54 + 12 + 1]), 0xFFu);
  EXPECT_EQ(static_cast<unsigned char>(bytes[54 + 12 + 3]), 0x80u);
}

TEST(GdiplusImage, ScalingModes) {
  // A 2 x 1 picture, black then white, drawn 4 pixels wide.
  Bitmap source(2, 1, PixelFormat24bppRGB);
  source.SetPixel(0, 0, Color(0xFF000000u));
  source.SetPixel(1, 0, Color(0xFFFFFFFFu));
  // With the half offset, target pixel x samples the source at (x + 0.5) / 2 - 0.5: -0.25, 0.25,
  // 0.75 and 1.25. The outer two are held at the edge pixels, and the inner two give 0.25 * 255 =
  // 64 (0x40) and 0.75 * 255 = 191 (0xBF).
  struct Case {
    InterpolationMode mode;
    PixelOffsetMode offset;
    ARGB expected[4];
  } cases[] = {
      {InterpolationModeNearestNeighbor, PixelOffsetModeHalf, {0xFF000000u, 0xFF000000u, 0xFFFFFFFFu, 0xFFFFFFFFu}},
      // Bilinear between the centres: a quarter and three quarters of the way.
      {InterpolationModeBilinear, PixelOffsetModeHalf, {0xFF000000u, 0xFF404040u, 0xFFBFBFBFu, 0xFFFFFFFFu}},
      // Without the half-pixel offset the image moves left by half a pixel.
      {InterpolationModeBilinear, PixelOffsetModeNone, {0xFF000000u, 0xFF000000u, 0xFF808080u, 0xFFFFFFFFu}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode) * 10 + static_cast<int>(c.offset));
    // A new target for each mode, so no pixel is left over from the one before.
    Bitmap target(4, 1, PixelFormat24bppRGB);
    Graphics g(&target);
    g.SetInterpolationMode(c.mode);
    g.SetPixelOffsetMode(c.offset);
    ASSERT_EQ(g.DrawImage(&source, 0, 0, 4, 1), Ok);
    for (int x = 0; x < 4; ++x) EXPECT_EQ(PixelOf(target, x, 0), c.expected[x]) << x;
  }
}

TEST(GdiplusImage, HighQualityShrinkAveragesTheArea) {
  // Stripes one pixel wide shrink to an even grey, not to one of the stripes.
  Bitmap source(8, 2, PixelFormat24bppRGB);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 8; ++x) source.SetPixel(x, y, Color(x % 2 ? 0xFFFFFFFFu : 0xFF000000u));
  Bitmap target(2, 1, PixelFormat24bppRGB);
  Graphics g(&target);
  g.SetInterpolationMode(InterpolationModeHighQuality);
  g.SetPixelOffsetMode(PixelOffsetModeHighQuality);
  g.SetSmoothingMode(SmoothingModeAntiAlias);
  ASSERT_EQ(g.DrawImage(&source, 0, 0, 2, 1), Ok);
  // Each target pixel covers 4 x 2 source pixels, half of them white: 127.5 rounds to 0x80.
  EXPECT_EQ(PixelOf(target, 0, 0), 0xFF808080u);
  EXPECT_EQ(PixelOf(target, 1, 0), 0xFF808080u);
  // The counterpart: picking a single source pixel can only yield black or white, so the grey
  // above must come from averaging.
  Bitmap nearest(2, 1, PixelFormat24bppRGB);
  Graphics n(&nearest);
  n.SetInterpolationMode(InterpolationModeNearestNeighbor);
  ASSERT_EQ(n.DrawImage(&source, 0, 0, 2, 1), Ok);
  EXPECT_NE(PixelOf(nearest, 0, 0), 0xFF808080u);
}

TEST(GdiplusImage, DrawsIntoAMemoryDcWithItsClip) {
  qorhs::testing::DibCanvas c(4, 4, 0xFF000000u);
  // The clip is set on the DC before the Graphics is made from it, and the drawing has to respect
  // it: columns 0 and 1 stay open.
  IntersectClipRect(c.dc, 0, 0, 2, 4);
  Bitmap white(1, 1, PixelFormat24bppRGB);
  white.SetPixel(0, 0, Color(0xFFFFFFFFu));
  Graphics g(c.dc);
  ASSERT_EQ(g.DrawImage(&white, 0, 0, 4, 4), Ok);
  EXPECT_EQ(c.At(1, 3), 0xFFFFFFFFu);
  EXPECT_EQ(c.At(2, 0), 0xFF000000u);  // clipped
}

TEST(GdiplusImage, BadSizesFilesAndEncoders) {
  EXPECT_EQ(Bitmap(0, 5).GetLastStatus(), InvalidParameter);
  EXPECT_EQ(Bitmap(5, -1).GetLastStatus(), InvalidParameter);
  EXPECT_EQ(Bitmap(5, 5, 0x30101).GetLastStatus(), InvalidParameter);  // 1-bit indexed: not made
  // 400 million pixels. Both sides are positive, so the size is reported as a lack of memory and
  // not as a bad parameter.
  EXPECT_EQ(Bitmap(20000, 20000).GetLastStatus(), OutOfMemory);
  EXPECT_EQ(Bitmap(Wide(TestFile("missing.png")).c_str()).GetLastStatus(), FileNotFound);
  const std::string junk = TestFile("junk.png");
  // The temporary stream closes at the end of the statement, so the file is complete when the
  // Bitmap opens it.
  std::ofstream(junk) << "not a picture";
  EXPECT_EQ(Bitmap(Wide(junk).c_str()).GetLastStatus(), UnknownImageFormat);
  const std::string cut = TestFile("cut.png");
  // The explicit length of 16 keeps the zero bytes. The file stops after the signature, the chunk
  // length and the type, before any header data.
  std::ofstream(cut, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  EXPECT_EQ(Bitmap(Wide(cut).c_str()).GetLastStatus(), UnknownImageFormat);
  Bitmap fine(2, 2);
  const CLSID unknown{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(fine.Save(Wide(TestFile("x.bin")).c_str(), &unknown), UnknownImageFormat);
  Graphics g(&fine);
  EXPECT_EQ(g.DrawImage(&fine, 0, 0, 2, 2), InvalidParameter);  // onto itself
  Bitmap bad(0, 0);
  EXPECT_EQ(g.DrawImage(&bad, 0, 0, 2, 2), InvalidParameter);
  UINT count = 0, size = 0;
  ASSERT_EQ(GetImageEncodersSize(&count, &size), Ok);
  std::vector<ImageCodecInfo> list(count);
  // One byte less than the size just reported must be refused.
  EXPECT_EQ(GetImageEncoders(count, size - 1, list.data()), InvalidParameter);
}

TEST(GdiplusImage, FailedWriteLeavesTheTargetAsItWas) {
  const std::string path = TestFile("kept.png");
  auto picture = Sample(PixelFormat32bppARGB);
  const CLSID png = EncoderFor(u"image/png");
  // The lambdas capture by reference, so the path, the picture and the CLSID have to live until
  // the loop has run.
  qorhs_testing::FaultCase c;
  c.setup = [&] { std::ofstream(path, std::ios::binary | std::ios::trunc) << "previous"; };
  // Passes on whether Save reported success.
  c.run = [&] { return picture->Save(Wide(path).c_str(), &png) == Ok; };
  // Loads the file afresh, so what is judged is the file on disk and not the picture in memory.
  c.verify = [&] {
    Bitmap back(Wide(path).c_str());
    return back.GetLastStatus() == Ok && back.GetWidth() == 4 && back.GetHeight() == 2;
  };
  c.unchangedFiles = {path};
  // The folder is listed too, so a leftover temporary file beside the target would count as a
  // change.
  c.unchangedFolders = {qorhs::testing::TestDir()};
  c.failAllocations = false;
  const auto report = qorhs_testing::RunFaultLoop(c);
  // Guards against an empty run: file calls must have been seen and at least one failure reported
  // by Save.
  EXPECT_GT(report.TotalFileCalls(), 0);
  EXPECT_GT(report.reportedFailure, 0);
}

}  // namespace gdiplus_image_test
