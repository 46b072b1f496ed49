// A window skin from a class file on disk, read through the Skiff loader and
// the skin engine, with its pictures found through the loader protocol.
#include "ui/skin/skin.h"

#include "startup/dict.h"
#include "startup/protocol.h"
#include "startup/skiff.h"
#include "tests/testing/paths.h"
#include "tests/testing/test_dir.h"
#include "tests/ui/skin/skin_pictures.h"

#include <gtest/gtest.h>

#include <string>

namespace skin_fixture_test {

using namespace skin_pictures;

// Definitions, skin classes, the picture cache and the load procedure are process-wide, so the
// test clears them before it starts, and clears them again at the end so that later tests do not
// see its "#window" class or its pictures.
TEST(SkinFixtureTest, AWindowClassFromAFileFillsTheRecord) {
  ResetDefinitionState();
  ResetSkinClasses();
  SkinImageCacheClear();
  SkinLoadClassProc previous = SetSkinLoadClassProc(SkinLoadClass);
  const std::string folder = qorhs::testing::TestDir();
  // A 90-pixel strip of three 30-pixel frames with a transparent first column.
  WriteFile(folder + "/frame.png", MakePng(90, 30, [](int x, int) { return x == 0 ? 0u : 0xFF336699u; }));
  // Each pixel's low byte is its own column number, so a pixel read back after cropping tells
  // which source column it came from.
  WriteFile(folder + "/buttons.png", MakePng(64, 16, [](int x, int) { return 0xFF000000u | static_cast<uint32_t>(x); }));
  ASSERT_TRUE(RegisterProtocol(folder.c_str(), "loader", FALSE));
  const std::string file = std::string(QORHS_SOURCE_DIR) + "/tests/ui/skin/fixtures/window.hdc";
  ASSERT_EQ(1, ParseSkiffClasses(nullptr, file.c_str(), 0, nullptr));
  SkinClassHandle h;
  FindSkinClass("#window", &h, nullptr);
  ASSERT_TRUE(h.HasObject());
  // A borrowed pointer: h keeps the skin referenced while s and the layer references below are in
  // use.
  QORBASESKIN* s = h.get();
  SkinLoadImages(s);

  EXPECT_EQ(s->layerCount, 3);
  EXPECT_STREQ(s->titleFont.face.c_str(), "Tahoma");
  EXPECT_EQ(s->titleFont.weight, 700);
  EXPECT_EQ(s->titlePosition.right, -60);
  // The constant has its top bit set and does not fit a positive LONG, so it is cast to compare
  // equal as a signed value.
  EXPECT_EQ(s->titleAlignment, static_cast<LONG>(0x80900000u));
  EXPECT_EQ(s->titleActiveFore & 0xFFFFFF, 0xFFFFFFu);
  EXPECT_EQ(s->frame.menuHeight, 24);
  EXPECT_EQ(s->minTracking.x, 320);

  const SkinLayer& frame = s->layers[0];
  EXPECT_EQ(frame.hitAction, 0xBu << 28);
  EXPECT_EQ(frame.resizeSides, 15);
  EXPECT_EQ(frame.resizeBorder, 5);
  ASSERT_TRUE(frame.image.image.HasObject());
  // 90 pixels of strip / 30 per frame = 3.
  EXPECT_EQ(frame.stateFrames, 3);
  ASSERT_TRUE(frame.image.maskRegion.HasObject());
  // Column 0 was written with alpha 0 and falls outside the mask region, while column 1 is opaque
  // and inside. All rows are alike, so row 5 stands for any of them.
  EXPECT_FALSE(PtInRegion(static_cast<HRGN>(frame.image.maskRegion->handle), 0, 5));
  EXPECT_TRUE(PtInRegion(static_cast<HRGN>(frame.image.maskRegion->handle), 1, 5));

  const SkinLayer& close = s->layers[1];
  EXPECT_EQ(close.type, 1);
  EXPECT_EQ(close.staticAlignment, static_cast<LONG>(0x80C00000u));
  EXPECT_STREQ(close.onClick.c_str(), "window.close()");
  EXPECT_STREQ(close.tip.c_str(), "Fechar");
  ASSERT_TRUE(close.image.image.HasObject());
  EXPECT_EQ(close.image.image->width, 48);  // the crop
  EXPECT_EQ(close.stateFrames, 3);          // 48 / 16
  // Column 47 is the last of the crop and holds 47 = 0x2F, so the crop kept the strip's columns
  // from 0 on.
  EXPECT_EQ(PixelAt(close.image.image->handle, 47, 0), 0xFF00002Fu);

  const SkinLayer& caption = s->layers[2];
  EXPECT_EQ(caption.type, 3);
  EXPECT_EQ(caption.roundShadow, 1);
  EXPECT_EQ(caption.roundLineWidth, 2);
  EXPECT_EQ(caption.stateFrames, 1);
  EXPECT_FALSE(caption.image.image.HasObject());

  EXPECT_EQ(s->defaultSet.present, 1);
  EXPECT_EQ(s->defaultSet.listedCount, 3);
  EXPECT_EQ(s->defaultSet.flags[1], kSetHit);
  EXPECT_EQ(s->defaultSet.textLayer, 2);
  EXPECT_EQ(s->disabledSet.flags[2], kSetHidden | kSetListed);
  EXPECT_EQ(s->disabledSet.textLayer, 0);  // the one visible layer
  EXPECT_EQ(s->focusSet.present, 0);

  h.Release();
  // Puts back the procedure that was installed before the test.
  SetSkinLoadClassProc(previous);
  ResetSkinClasses();
  ResetDefinitionState();
  ClearProtocols();
  SkinImageCacheClear();
}

}  // namespace skin_fixture_test
