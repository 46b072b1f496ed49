// File icons and scaled icon drawing, checked by pixels: the icon in a
// program's resources, the shell's icon for other files, and icons and
// bitmaps drawn at their own or a given size.
#include "ui/skin/skin.h"

#include "tests/testing/test_dir.h"
#include "tests/ui/skin/skin_pictures.h"

#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/resource.h>
#include <plat/user.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace file_icons_test {

using namespace skin_pictures;
using qorhs::testing::TestFile;

constexpr uint32_t kWhite = 0xFFFFFFu;

// A program file whose resources hold one 32 x 32 icon of the colour as its
// main icon group.
std::string MakeProgram(const std::string& name, uint32_t color) {
  const std::string path = TestFile(name);
  WriteFile(path, "program bytes");
  const std::string image = MakeIco(32, color).substr(22);  // the image after the directory
  std::vector<BYTE> group = {0, 0, 1, 0, 1, 0, 32, 32, 0, 0, 1, 0, 32, 0, 0, 0, 0, 0, 1, 0};
  const DWORD size = static_cast<DWORD>(image.size());
  std::memcpy(&group[8 + 6], &size, 4);
  HANDLE h = BeginUpdateResourceA(path.c_str(), TRUE);
  if (h == nullptr) return "";
  UpdateResourceA(h, RT_GROUP_ICON, "QORHS_MAIN", 0, group.data(), static_cast<DWORD>(group.size()));
  UpdateResourceA(h, RT_ICON, MAKEINTRESOURCEA(1), 0, const_cast<char*>(image.data()), size);
  if (!EndUpdateResourceA(h, FALSE)) return "";
  return path;
}

// The width of an icon's colour bitmap; -1 for no icon.
LONG IconSide(HICON icon) {
  ICONINFO ii{};
  if (!GetIconInfo(icon, &ii)) return -1;
  BITMAP bm{};
  GetObjectA(ii.hbmColor, sizeof bm, &bm);
  DeleteObject(ii.hbmColor);
  DeleteObject(ii.hbmMask);
  return bm.bmWidth;
}

TEST(GetFileIcon, ProgramsGiveTheirResourceIconAtEitherSize) {
  const std::string program = MakeProgram("tool.exe", 0xFF2060A0u);
  ASSERT_FALSE(program.empty());
  struct Case {
    BOOL small;
    LONG side;
  } cases[] = {{FALSE, 32}, {TRUE, 16}};
  for (const Case& k : cases) {
    HICON icon = GetFileIcon(k.small, program.c_str());
    ASSERT_NE(icon, nullptr) << k.small;
    EXPECT_EQ(IconSide(icon), k.side);
    WhiteCanvas c(40, 40);
    EXPECT_EQ(DrawIconScaled(c.dc(), icon, 2, 2, -1, -1), 1);
    EXPECT_EQ(c.At(2, 2), 0x2060A0u) << k.small;
    EXPECT_EQ(c.At(1 + k.side, 1 + k.side), 0x2060A0u) << k.small;
    EXPECT_EQ(c.At(2 + k.side, 2 + k.side), kWhite) << k.small;
    DestroyCursor(icon);
  }
}

TEST(GetFileIcon, ProgramsWithoutIconsAndOtherFilesTakeTheShellIcon) {
  // A program that cannot be read has no icon image of its own: the shell's
  // icon for its type is taken, at the size asked for.
  for (const std::string& path : {TestFile("missing.exe"), TestFile("missing.dll"), TestFile("notes.txt")}) {
    HICON small = GetFileIcon(TRUE, path.c_str());
    HICON large = GetFileIcon(FALSE, path.c_str());
    EXPECT_EQ(IconSide(small), 16) << path;
    EXPECT_EQ(IconSide(large), 32) << path;
    DestroyCursor(small);
    DestroyCursor(large);
  }
  EXPECT_EQ(GetFileIcon(TRUE, nullptr), nullptr);
}

// A top-down 32-bit DIB of one premultiplied colour.
HBITMAP SolidDib(int width, int height, uint32_t premultiplied) {
  void* bits = nullptr;
  HBITMAP dib = MakeDib(width, -height, &bits);
  auto* px = static_cast<uint32_t*>(bits);
  for (int i = 0; i < width * height; ++i) px[i] = premultiplied;
  return dib;
}

TEST(DrawIconScaled, IconsAndBitmapsCoverExactlyTheirRectangle) {
  const std::string ico = MakeIco(32, 0xFF0000FFu);
  HICON icon = CreateIconFromResourceEx(reinterpret_cast<const BYTE*>(ico.data() + 22),
                                        static_cast<DWORD>(ico.size() - 22), TRUE, 0x30000, 32, 32, 0);
  ASSERT_NE(icon, nullptr);
  HBITMAP bitmap = SolidDib(8, 8, 0xFF00FF00u);
  struct Case {
    HANDLE image;
    int x, y, width, height;
    int right, bottom;  // the covered area ends here
    uint32_t color;
  } cases[] = {
      {icon, 3, 4, -1, -1, 35, 36, 0x0000FFu},   // its own size
      {icon, 3, 4, 10, 6, 13, 10, 0x0000FFu},    // scaled down
      {bitmap, 0, 0, -1, -1, 8, 8, 0x00FF00u},  // a bitmap at its own size
      {bitmap, 5, 5, 20, 12, 25, 17, 0x00FF00u},  // scaled up
  };
  for (const Case& k : cases) {
    WhiteCanvas c(40, 40);
    EXPECT_EQ(DrawIconScaled(c.dc(), k.image, k.x, k.y, k.width, k.height), 1);
    EXPECT_EQ(c.At(k.x, k.y), k.color);
    EXPECT_EQ(c.At(k.right - 1, k.bottom - 1), k.color);
    EXPECT_EQ(c.At(k.right, k.bottom - 1), kWhite);
    EXPECT_EQ(c.At(k.right - 1, k.bottom), kWhite);
    if (k.x > 0) {
      EXPECT_EQ(c.At(k.x - 1, k.y), kWhite);
    }
  }
  DestroyCursor(icon);
  DeleteObject(bitmap);
}

TEST(DrawIconScaled, HalfAlphaBlendsAndBadHandlesDrawNothing) {
  HBITMAP half = SolidDib(4, 4, 0x80000000u);  // half-transparent black
  WhiteCanvas c(10, 10);
  EXPECT_EQ(DrawIconScaled(c.dc(), half, 0, 0, -1, -1), 1);
  const uint32_t p = c.At(1, 1);
  EXPECT_NEAR(static_cast<int>(p & 0xFF), 0x7F, 2);
  DeleteObject(half);
  WhiteCanvas untouched(10, 10);
  EXPECT_EQ(DrawIconScaled(untouched.dc(), nullptr, 0, 0, 5, 5), 0);
  EXPECT_EQ(DrawIconScaled(untouched.dc(), reinterpret_cast<HANDLE>(0x7777), 0, 0, 5, 5), 0);
  EXPECT_EQ(untouched.At(2, 2), kWhite);
}

}  // namespace file_icons_test
