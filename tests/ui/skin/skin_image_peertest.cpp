// Skin images against outside programs: PNG files written by python3 (zlib
// and struct) and passed by pngcheck decode to the premultiplied pixels
// computed here; BMP files written by the skin code are named by file and
// listed pixel by pixel by ImageMagick's convert.
#include "ui/skin/skin.h"

#include "tests/testing/needs.h"
#include "tests/testing/paths.h"
#include "tests/testing/test_dir.h"
#include "tests/ui/skin/skin_pictures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace skin_image_peertest {

using namespace skin_pictures;
using qorhs::testing::TestDir;
using qorhs::testing::TestFile;

std::string RunProgram(const std::string& command) {
  std::string out;
  FILE* p = popen(("timeout 60 " + command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, p)) out += buffer;
  pclose(p);
  return out;
}

// The pattern of png_peer.py, premultiplied as the decoder gives it.
uint32_t Expected(int x, int y, bool alpha) {
  unsigned r = 40 * x, g = 30 * y + 5, b = 200 - 10 * x, a = alpha ? 255 - 60 * x : 255;
  return a << 24 | (r * a / 255) << 16 | (g * a / 255) << 8 | (b * a / 255);
}

TEST(SkinImagePeer, PythonWrittenPngsDecodeToPremultipliedPixels) {
  QORHS_NEED_PROGRAMS("python3", "pngcheck");
  SkinImageCacheClear();
  std::string script = std::string(QORHS_SOURCE_DIR) + "/tests/ui/skin/png_peer.py";
  ASSERT_EQ(std::system(("timeout 60 python3 '" + script + "' '" + TestDir() + "'").c_str()), 0);
  struct Case {
    const char* name;
    bool alpha;
  } cases[] = {{"rgba.png", true}, {"rgb.png", false}, {"palette.png", true}};
  for (const Case& c : cases) {
    std::string path = TestFile(c.name);
    std::string check = RunProgram("pngcheck '" + path + "'");
    ASSERT_NE(check.find("OK:"), std::string::npos) << check;
    SharedHandle<SkinImage> image;
    SKINLoadImage(path.c_str(), &image, 0, nullptr, nullptr);
    ASSERT_TRUE(image.HasObject()) << c.name;
    EXPECT_EQ(image->hasAlpha, c.alpha ? 1 : 0) << c.name;
    EXPECT_EQ(image->premultiplied, 1);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) EXPECT_EQ(PixelAt(image->handle, x, y), Expected(x, y, c.alpha)) << c.name << " " << x << "," << y;
  }
  SkinImageCacheClear();
}

TEST(SkinImagePeer, WrittenBmpFilesAreReadByFileAndConvert) {
  QORHS_NEED_PROGRAMS("file", "convert");
  void* bits = nullptr;
  HBITMAP b = MakeDib(2, -2, &bits);
  SetPixelAt(b, 0, 0, 0xFF112233u);
  SetPixelAt(b, 1, 1, 0xFFA0B0C0u);
  std::string path = TestFile("out.bmp");
  ASSERT_TRUE(SaveBitmapFile(b, path.c_str()));
  DeleteObject(b);
  std::string kind = RunProgram("file -b '" + path + "'");
  EXPECT_NE(kind.find("PC bitmap, Windows 3.x format"), std::string::npos) << kind;
  std::string txt = RunProgram("convert '" + path + "' txt:");
  EXPECT_NE(txt.find("0,0: "), std::string::npos) << txt;
  EXPECT_NE(txt.find("#112233"), std::string::npos) << txt;
  EXPECT_NE(txt.find("#A0B0C0"), std::string::npos) << txt;
  // The bottom-right pixel is listed where it belongs.
  size_t at = txt.find("1,1: ");
  ASSERT_NE(at, std::string::npos) << txt;
  EXPECT_NE(txt.substr(at, txt.find('\n', at) - at).find("#A0B0C0"), std::string::npos) << txt;
}

}  // namespace skin_image_peertest
