// GDI+ images against ImageMagick and file(1): pictures ImageMagick writes
// are read, scaled and saved, and file(1) names what was written with the
// right size; ImageMagick reads the scaled pixels back as they were drawn.
#include <gtest/gtest.h>
#include <plat/gdiplus.h>

#include <cstdio>
#include <string>

#include "testing/needs.h"
#include "testing/test_dir.h"

namespace gdiplus_image_peertest {

using namespace Gdiplus;
using qorhs::testing::TestFile;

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

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

CLSID EncoderFor(const char16_t* mime) {
  UINT count = 0, size = 0;
  GetImageEncodersSize(&count, &size);
  std::vector<ImageCodecInfo> list(count);
  GetImageEncoders(count, size, list.data());
  for (const auto& c : list)
    if (std::u16string(c.MimeType) == mime) return c.Clsid;
  return CLSID{};
}

class GdiplusImagePeer : public ::testing::Test {
 protected:
  void SetUp() override { QORHS_NEED_PROGRAMS("convert", "file"); }
};

TEST_F(GdiplusImagePeer, ScaledCopiesOfImageMagickPictures) {
  // A 200 x 100 picture: red on the left half, blue on the right.
  const std::string source = TestFile("source.png");
  Output("convert -size 100x100 xc:'#FF0000' -size 100x100 xc:'#0000FF' +append '" + source + "'");
  Bitmap picture(Wide(source).c_str());
  ASSERT_EQ(picture.GetLastStatus(), Ok);
  ASSERT_EQ(picture.GetWidth(), 200u);
  ASSERT_EQ(picture.GetHeight(), 100u);
  Bitmap scaled(50, 25, picture.GetPixelFormat());
  Graphics g(&scaled);
  g.SetPixelOffsetMode(PixelOffsetModeHighQuality);
  g.SetSmoothingMode(SmoothingModeAntiAlias);
  g.SetInterpolationMode(InterpolationModeHighQuality);
  ASSERT_EQ(g.DrawImage(&picture, 0, 0, 50, 25), Ok);
  struct Case {
    const char16_t* mime;
    const char* name;
    const char* description;
  } cases[] = {
      {u"image/png", "scaled.png", "PNG image data, 50 x 25"},
      {u"image/jpeg", "scaled.jpg", "JPEG image data"},
      {u"image/bmp", "scaled.bmp", "PC bitmap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = TestFile(c.name);
    const CLSID clsid = EncoderFor(c.mime);
    ASSERT_EQ(scaled.Save(Wide(path).c_str(), &clsid), Ok);
    const std::string kind = Output("file -b '" + path + "'");
    EXPECT_NE(kind.find(c.description), std::string::npos) << kind;
    EXPECT_EQ(Output("identify -format '%w %h' '" + path + "'"), "50 25");
    // ImageMagick's reading of the left and right quarter lines.
    const std::string left = Output("convert '" + path + "' -format '%[pixel:p{5,12}]' info:");
    const std::string right = Output("convert '" + path + "' -format '%[pixel:p{45,12}]' info:");
    EXPECT_TRUE(left.find("red") != std::string::npos || left.find("(25") != std::string::npos) << left;
    EXPECT_TRUE(right.find("blue") != std::string::npos || right.find(",25") != std::string::npos) << right;
  }
  // Area averaging keeps the edge between the halves sharp at a 4:1 shrink.
  Color edge;
  ASSERT_EQ(scaled.GetPixel(24, 12, &edge), Ok);
  EXPECT_EQ(edge.GetValue(), 0xFFFF0000u);
  ASSERT_EQ(scaled.GetPixel(25, 12, &edge), Ok);
  EXPECT_EQ(edge.GetValue(), 0xFF0000FFu);
}

}  // namespace gdiplus_image_peertest
