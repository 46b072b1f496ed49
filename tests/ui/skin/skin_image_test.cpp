// Skin images: image texts, crops, motion records, the image cache on the
// virtual clock, state frames, masks, pixel preparation and cached-image
// release.
#include "ui/skin/skin.h"

#include "core/list.h"
#include "startup/dict.h"
#include "startup/skiff.h"
#include "tests/package/vfs_fakes.h"
#include "tests/testing/test_dir.h"
#include "tests/ui/skin/skin_pictures.h"

#include <gtest/gtest.h>
#include <plat/heap.h>
#include <plat/testing/clock.h>
#include <plat/user.h>

#include <set>
#include <string>
#include <vector>

namespace skin_image_test {

using namespace skin_pictures;
using qorhs::testing::TestFile;

// Pixel (x, y) of the test pictures: opaque, red x, green y, blue x + y.
uint32_t Pattern(int x, int y) {
  return 0xFF000000u | (static_cast<uint32_t>(x) << 16) | (static_cast<uint32_t>(y) << 8) |
         static_cast<uint32_t>((x + y) & 0xFF);
}

class SkinImageTest : public ::testing::Test {
 protected:
  void SetUp() override { SkinImageCacheClear(); }
  void TearDown() override { SkinImageCacheClear(); }
  static void Pump() {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
  }
};

TEST_F(SkinImageTest, CropsTakePartOfThePicture) {
  std::string pic = TestFile("pic.png");
  WriteFile(pic, MakePng(32, 20, Pattern));
  struct Case {
    std::string text;
    LONG width, height;
    int x0, y0;  // source of the image's pixel (0, 0)
  } cases[] = {
      {pic + ", 0,0,16,16", 16, 16, 0, 0},
      {pic + ", 0,0,0,16", 32, 20, 0, 0},     // no width: the whole picture
      {pic + ", 4,2,8,8 center", 8, 8, 4, 2},
      {pic + ", 24,4,16,40", 8, 16, 24, 4},   // clipped to the picture
      {pic + ", 40,0,8,8", 32, 20, 0, 0},     // outside: the whole picture
  };
  for (const Case& c : cases) {
    SharedHandle<SkinImage> image;
    SKINLoadImage(c.text.c_str(), &image, 0, nullptr, nullptr);
    ASSERT_TRUE(image.HasObject()) << c.text;
    EXPECT_EQ(image->width, c.width) << c.text;
    EXPECT_EQ(image->height, c.height) << c.text;
    EXPECT_EQ(PixelAt(image->handle, 0, 0), Pattern(c.x0, c.y0)) << c.text;
    EXPECT_EQ(PixelAt(image->handle, 3, 5), Pattern(c.x0 + 3, c.y0 + 5)) << c.text;
    EXPECT_EQ(image->premultiplied, 1);
    EXPECT_EQ(image->hasAlpha, 0);
  }
  SharedHandle<SkinImage> centred;
  SKINLoadImage((pic + ", center").c_str(), &centred, 0, nullptr, nullptr);
  ASSERT_TRUE(centred.HasObject());
  EXPECT_EQ(centred->refFlags, 1);
}

TEST_F(SkinImageTest, MotionReferenceText) {
  char* file = nullptr;
  RECT crop{};
  LONG flags = 0;
  SharedHandle<QORMOTION> motion;
  ParseMotionImageRef(&file, "url(\"anim.png\"), motion vorient, 32,32,12,0", &crop, &flags, &motion);
  ASSERT_NE(file, nullptr);
  EXPECT_STREQ(file, "anim.png");
  HeapFree(GetProcessHeap(), 0, file);
  ASSERT_TRUE(motion.HasObject());
  EXPECT_EQ(motion->vertical, 1);
  EXPECT_EQ(motion->frameWidth, 32);
  EXPECT_EQ(motion->frameHeight, 32);
  EXPECT_DOUBLE_EQ(motion->frameRate, 12.0);
  EXPECT_EQ(motion->startFrame, 0);
  EXPECT_EQ(motion->stopOnLastFrame, 0);
  SharedHandle<QORMOTION> none;
  ParseMotionImageRef(nullptr, "\"a, b.png\", 1,2,3,4 inverseplay", &crop, &flags, &none);
  EXPECT_FALSE(none.HasObject());  // no "motion" word
  EXPECT_EQ(crop.left, 1);
  EXPECT_EQ(crop.bottom, 4);
}

TEST_F(SkinImageTest, CacheDecodesOnceAndSweepsAfterThirtySecondsUnused) {
  plat::testing::VirtualClock clock(1000);
  std::string pic = TestFile("shared.png");
  WriteFile(pic, MakePng(4, 4, [](int, int) { return 0xFFFF0000u; }));
  std::vector<SharedHandle<SkinImage>> images(50);
  std::set<HANDLE> handles;
  for (auto& image : images) {
    SKINLoadImage(pic.c_str(), &image, 0, nullptr, nullptr);
    ASSERT_TRUE(image.HasObject());
    handles.insert(image->handle);
  }
  EXPECT_EQ(handles.size(), 50u);
  EXPECT_EQ(SkinImageCacheCount(), 1);
  // Independent copies: changing one picture leaves the others.
  SetPixelAt(static_cast<HBITMAP>(images[0]->handle), 0, 0, 0u);
  EXPECT_EQ(PixelAt(images[1]->handle, 0, 0), 0xFFFF0000u);
  // Changing the file within 30 s changes nothing: the picture is not decoded again.
  WriteFile(pic, MakePng(4, 4, [](int, int) { return 0xFF0000FFu; }));
  clock.Advance(20000);
  Pump();
  SharedHandle<SkinImage> again;
  SKINLoadImage(pic.c_str(), &again, 0, nullptr, nullptr);  // refreshes the last use
  EXPECT_EQ(PixelAt(again->handle, 0, 0), 0xFFFF0000u);
  clock.Advance(10000);  // first sweep: used 10 s ago, kept
  Pump();
  EXPECT_EQ(SkinImageCacheCount(), 1);
  clock.Advance(30000);  // second sweep: 40 s unused
  Pump();
  EXPECT_EQ(SkinImageCacheCount(), 0);
  SKINLoadImage(pic.c_str(), &again, 0, nullptr, nullptr);
  EXPECT_EQ(PixelAt(again->handle, 0, 0), 0xFF0000FFu);
  // The images handed out live on after the cache let go.
  EXPECT_EQ(PixelAt(images[49]->handle, 0, 0), 0xFFFF0000u);
}

TEST_F(SkinImageTest, FilesThatCannotBeLoadedGiveNothing) {
  std::string bad = TestFile("bad.png");
  WriteFile(bad, "not a picture");
  std::string gif = TestFile("pic.gif");
  WriteFile(gif, MakePng(2, 2, Pattern));
  for (const std::string& text : {bad, gif, TestFile("missing.png"), std::string()}) {
    SharedHandle<SkinImage> image;
    SKINLoadImage(text.c_str(), &image, 0, nullptr, nullptr);
    EXPECT_FALSE(image.HasObject()) << text;
  }
  EXPECT_EQ(SkinImageCacheCount(), 0);
}

TEST_F(SkinImageTest, ImagesLoadFromThePackage) {
  FakeVirtualFileTable table;
  table.Put("C:\\vfs\\skin\\p.png", MakePng(3, 2, Pattern));
  SharedHandle<SkinImage> image;
  SKINLoadImage("qor:C:/vfs/skin/p.png", &image, 0, nullptr, nullptr);
  ASSERT_TRUE(image.HasObject());
  EXPECT_EQ(image->width, 3);
  EXPECT_EQ(PixelAt(image->handle, 2, 1), Pattern(2, 1));
}

// The width of an icon's colour bitmap, or -1 when it is no icon of the
// graphics object table.
LONG IconWidth(HANDLE icon) {
  ICONINFO ii{};
  if (!GetIconInfo(static_cast<HICON>(icon), &ii)) return -1;
  BITMAP bm{};
  GetObjectA(ii.hbmColor, sizeof bm, &bm);
  DeleteObject(ii.hbmColor);
  DeleteObject(ii.hbmMask);
  return bm.bmWidth;
}

TEST_F(SkinImageTest, IconsAndFileIcons) {
  std::string ico = TestFile("app.ico");
  WriteFile(ico, MakeIco(32, 0xFF204080u));
  for (int pass = 0; pass < 2; ++pass) {  // decoded, then from the cache
    SharedHandle<SkinImage> image;
    SKINLoadImage(ico.c_str(), &image, 32, nullptr, nullptr);
    ASSERT_TRUE(image.HasObject()) << pass;
    EXPECT_EQ(image->type, kSkinIcon);
    EXPECT_EQ(image->width, 32);
    EXPECT_EQ(image->premultiplied, 0);  // icons are prepared before their first blend
  }
  SharedHandle<SkinImage> wrongSize;
  SKINLoadImage(TestFile("other.ico").c_str(), &wrongSize, 16, nullptr, nullptr);
  EXPECT_FALSE(wrongSize.HasObject());
  // File icons: the icon file's own image at either size; the shell's generic
  // icon for other files.
  HICON small = GetFileIcon(TRUE, ico.c_str());
  HICON large = GetFileIcon(FALSE, ico.c_str());
  HICON doc = GetFileIcon(TRUE, TestFile("letter.txt").c_str());
  EXPECT_EQ(IconWidth(small), 16);
  EXPECT_EQ(IconWidth(large), 32);
  EXPECT_EQ(IconWidth(doc), 16);
  for (HICON i : {small, large, doc}) DestroyCursor(i);
  // "#system.ico" names the file whose shell icon is shown; nothing is read.
  SharedHandle<SkinImage> shell;
  SKINLoadImage((TestFile("letter.txt") + "#system.ico").c_str(), &shell, 16, nullptr, nullptr);
  ASSERT_TRUE(shell.HasObject());
  EXPECT_EQ(shell->type, kSkinIcon);
  EXPECT_EQ(shell->width, 16);
}

class SkinLoadImagesTest : public SkinImageTest {
 protected:
  void SetUp() override {
    SkinImageTest::SetUp();
    ResetDefinitionState();
    ResetSkinClasses();
    previous_ = SetSkinLoadClassProc(SkinLoadClass);
  }
  void TearDown() override {
    SetSkinLoadClassProc(previous_);
    ResetSkinClasses();
    ResetDefinitionState();
    SkinImageTest::TearDown();
  }
  SkinClassHandle Load(const std::string& body) {
    std::string text = "@define #skin as public\n" + body;
    EXPECT_EQ(1, ParseSkiffClasses(nullptr, text.c_str(), static_cast<DWORD>(text.size()), nullptr));
    SkinClassHandle h;
    FindSkinClass("#skin", &h, nullptr);
    if (h.HasObject()) SkinLoadImages(h.get());
    return h;
  }
  SkinLoadClassProc previous_ = nullptr;
};

TEST_F(SkinLoadImagesTest, StateFramesFollowTheImageWidth) {
  struct Case {
    int width;
    LONG frames;
  } cases[] = {{90, 3}, {150, 3}, {20, 0}, {60, 2}};
  for (const Case& c : cases) {
    std::string pic = TestFile("strip" + std::to_string(c.width) + ".png");
    WriteFile(pic, MakePng(c.width, 4, Pattern));
    SkinClassHandle h = Load("\tlayer1\n\t\ttype: mesh\n\t\tmesh\n\t\t\tvertex\n\t\t\t\thorizontal: 0,10,20,30\n"
                             "\t\timage\n\t\t\tfile: " + pic + "\n");
    ASSERT_TRUE(h.HasObject());
    ASSERT_TRUE(h->layers[0].image.image.HasObject()) << c.width;
    EXPECT_EQ(h->layers[0].stateFrames, c.frames) << c.width;
    EXPECT_EQ(h->layers[0].image.width, c.width);  // taken from the picture
    ResetSkinClasses();
  }
}

TEST_F(SkinLoadImagesTest, MaskFilesAndMaskPicturesGiveRegions) {
  // Region data: two rectangles.
  HRGN a = CreateRectRgn(0, 0, 4, 4);
  HRGN b = CreateRectRgn(10, 10, 12, 12);
  CombineRgn(a, a, b, RGN_OR);
  std::string data(GetRegionData(a, 0, nullptr), '\0');
  GetRegionData(a, static_cast<DWORD>(data.size()), reinterpret_cast<RGNDATA*>(data.data()));
  std::string maskFile = TestFile("shape.mask");
  WriteFile(maskFile, data);
  // A picture whose left column is transparent.
  std::string maskPng = TestFile("shape.png");
  WriteFile(maskPng, MakePng(4, 3, [](int x, int) { return x == 0 ? 0u : 0xFF000000u; }));
  std::string pic = TestFile("face.png");
  WriteFile(pic, MakePng(4, 3, Pattern));
  SkinClassHandle h = Load("\tlayer1\n\t\timage\n\t\t\tfile: " + pic + "\n\t\t\tmask\n\t\t\t\tfile: " + maskFile +
                           "\n\tlayer2\n\t\timage\n\t\t\tfile: " + pic + "\n\t\t\tmask\n\t\t\t\tfile: " + maskPng +
                           "\n\tlayer3\n\t\timage\n\t\t\tfile: " + pic + "\n\t\t\tmask\n\t\t\t\tfile: " +
                           TestFile("none.mask") + "\n");
  ASSERT_TRUE(h.HasObject());
  ASSERT_TRUE(h->layers[0].image.maskRegion.HasObject());
  HRGN fromData = static_cast<HRGN>(h->layers[0].image.maskRegion->handle);
  EXPECT_TRUE(EqualRgn(fromData, a));
  ASSERT_TRUE(h->layers[1].image.maskRegion.HasObject());
  HRGN fromPicture = static_cast<HRGN>(h->layers[1].image.maskRegion->handle);
  RECT box{};
  EXPECT_EQ(GetRgnBox(fromPicture, &box), SIMPLEREGION);
  EXPECT_EQ(box.left, 1);
  EXPECT_EQ(box.right, 4);
  EXPECT_EQ(box.bottom, 3);
  EXPECT_FALSE(h->layers[2].image.maskRegion.HasObject());  // unreadable mask: none
  DeleteObject(a);
  DeleteObject(b);
}

// ---- pixel preparation ----

struct Prepared {
  HBITMAP bitmap;
  SkinImage image;
};

TEST(SkinPrepareTest, GreyEffect) {
  void* bits = nullptr;
  HBITMAP b = MakeDib(1, -1, &bits);
  SetPixelAt(b, 0, 0, 0xFF64C80Au);  // blue 10, green 200, red 100
  SkinImage image;
  SkinEffect fx;
  fx.type = 1;
  ASSERT_EQ(SkinPrepareImagePixels(b, 1, 1, &image, &fx, 0), 1);
  EXPECT_EQ(PixelAt(b, 0, 0), 0xFF959595u);  // 149 in every channel
  EXPECT_EQ(image.prepared, 1);
  EXPECT_EQ(image.hasAlpha, 0);
  // Prepared once: a second call changes nothing.
  SetPixelAt(b, 0, 0, 0xFF64C80Au);
  EXPECT_EQ(SkinPrepareImagePixels(b, 1, 1, &image, &fx, 0), 1);
  EXPECT_EQ(PixelAt(b, 0, 0), 0xFF64C80Au);
  DeleteObject(b);
}

TEST(SkinPrepareTest, PremultiplyingAndConstantAlpha) {
  void* bits = nullptr;
  HBITMAP b = MakeDib(2, 1, &bits);
  SetPixelAt(b, 0, 0, 0x80C86432u);  // alpha 128
  SetPixelAt(b, 1, 0, 0xFF010203u);
  SkinImage image;
  ASSERT_EQ(SkinPrepareImagePixels(b, 2, 1, &image, nullptr, 0), 1);
  EXPECT_EQ(PixelAt(b, 0, 0), 0x80000000u | (200u * 128 / 255 << 16) | (100u * 128 / 255 << 8) | (50u * 128 / 255));
  EXPECT_EQ(PixelAt(b, 1, 0), 0xFF010203u);
  EXPECT_EQ(image.premultiplied, 1);
  EXPECT_EQ(image.hasAlpha, 1);
  // "acb" on an already premultiplied picture: pixels unchanged, alpha counted.
  SkinImage acb;
  acb.premultiplied = 1;
  SkinEffect fx;
  fx.type = 2;
  fx.alphaOrFore = 127;
  SetPixelAt(b, 1, 0, 0x10203040u);
  ASSERT_EQ(SkinPrepareImagePixels(b, 2, 1, &acb, &fx, 0), 1);
  EXPECT_EQ(PixelAt(b, 1, 0), 0x10203040u);
  EXPECT_EQ(acb.hasAlpha, 1);
  // Only 32-bit DIB sections are prepared.
  HBITMAP device = CreateCompatibleBitmap(nullptr, 2, 2);
  SkinImage other;
  EXPECT_EQ(SkinPrepareImagePixels(device, 2, 2, &other, nullptr, 0), 0);
  EXPECT_EQ(SkinPrepareImagePixels(b, 0, 1, &other, nullptr, 0), 0);
  DeleteObject(device);
  DeleteObject(b);
}

TEST(SkinPrepareTest, MultiplyEffectInsideItsArea) {
  void* bits = nullptr;
  HBITMAP b = MakeDib(2, -1, &bits);
  SetPixelAt(b, 0, 0, 0xFFC86405u);  // blue 5, green 100, red 200
  SetPixelAt(b, 1, 0, 0x80C86405u);  // outside the area: only premultiplied
  SkinImage image;
  SkinEffect fx;
  fx.type = 4;
  fx.alphaOrFore = static_cast<LONG>(0xFF204060u);
  fx.back = static_cast<LONG>(0xFF8090A0u);
  fx.area = RECT{0, 0, 1, -1};  // x 0, y 0, width 1, the whole height
  ASSERT_EQ(SkinPrepareImagePixels(b, 2, 1, &image, &fx, 0), 1);
  EXPECT_EQ(PixelAt(b, 0, 0), 0xFF495C71u);  // red 73, green 92, blue 113
  EXPECT_EQ(PixelAt(b, 1, 0), 0x80000000u | (200u * 128 / 255 << 16) | (100u * 128 / 255 << 8) | (5u * 128 / 255));
  EXPECT_EQ(image.hasAlpha, 1);
}

TEST(SkinPrepareTest, DualLayerBlendReadsFurtherRowsOnlyInsideThePicture) {
  for (int sign : {-1, 1}) {
    SkinEffect fx;
    fx.type = 8;
    fx.alphaOrFore = static_cast<LONG>(0xFF000000u);  // fore black
    fx.back = static_cast<LONG>(0xFFFFFFFFu);         // back white
    // Prepared height 1 of a 2-row picture: L is the green of the row below.
    void* bits = nullptr;
    HBITMAP b = MakeDib(1, 2 * sign, &bits);
    SetPixelAt(b, 0, 0, 0xFF006400u);  // green 100
    SetPixelAt(b, 0, 1, 0xFF00C800u);  // green 200
    SkinImage half;
    ASSERT_EQ(SkinPrepareImagePixels(b, 1, 1, &half, &fx, 0), 1);
    EXPECT_EQ(PixelAt(b, 0, 0), 0xFF787878u) << sign;  // (155 x 199) >> 8 = 120
    EXPECT_EQ(PixelAt(b, 0, 1), 0xFF00C800u) << sign;  // not prepared
    // The whole picture: no row lies further, each pixel's own green counts.
    SetPixelAt(b, 0, 0, 0xFF006400u);
    SkinImage whole;
    ASSERT_EQ(SkinPrepareImagePixels(b, 1, 2, &whole, &fx, 0), 1);
    EXPECT_EQ(PixelAt(b, 0, 0), 0xFF3B3B3Bu) << sign;  // (155 x 99) >> 8 = 59
    EXPECT_EQ(PixelAt(b, 0, 1), 0xFF2A2A2Au) << sign;  // (55 x 199) >> 8 = 42
    DeleteObject(b);
  }
}

// ---- release ----

TEST(ImageListItemFreeTest, ASecondReleaseDestroysNothing) {
  LLListHolder holder{nullptr};
  LLListCreate(&holder);
  HBITMAP b = CreateCompatibleBitmap(nullptr, 2, 2);
  LLITEM* item = LLListSetStringKey(holder.list, "k", LLITEM_TEXT, nullptr, b, LLCMP_CASE);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(ImageListItemFree(item, nullptr), 1);
  EXPECT_EQ(item->value, nullptr);
  EXPECT_EQ(GetObjectType(b), 0u);
  HBITMAP other = CreateCompatibleBitmap(nullptr, 2, 2);
  EXPECT_EQ(ImageListItemFree(item, nullptr), 1);
  EXPECT_EQ(GetObjectType(other), static_cast<DWORD>(OBJ_BITMAP));
  int notAnItem[32] = {};
  EXPECT_EQ(ImageListItemFree(reinterpret_cast<LLITEM*>(notAnItem), nullptr), 0);
  // Icons go with their bitmaps.
  ICONINFO ii{TRUE, 0, 0, nullptr, other};
  HICON icon = CreateIconIndirect(&ii);
  item->value = icon;
  EXPECT_EQ(ImageListItemFree(item, nullptr), 1);
  EXPECT_FALSE(IsGdiIcon(icon));
  DeleteObject(other);
  LLListDelete(holder.list);
}

}  // namespace skin_image_test
