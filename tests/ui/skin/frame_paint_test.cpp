// The frame steps of skin painting checked by pixels on a memory DC: the
// frame colours under the layers, the borders around the content, the
// caption frames of a layer, the state record's label, the frame part faded
// on an inactive window and the overlay drawn last.
#include "ui/skin/window_paint.h"

#include "startup/skinrecord.h"
#include "tests/ui/skin/skin_pictures.h"

#include <gtest/gtest.h>
#include <plat/gdi.h>

#include <cstdint>

namespace frame_paint_test {

using skin_pictures::MakeDib;
using skin_pictures::PixelAt;
using skin_pictures::SetPixelAt;

constexpr uint32_t kWhite = 0xFFFFFFu;
constexpr DWORD kRed = 0xFFFF0000u, kGreen = 0xFF00FF00u, kBlue = 0xFF0000FFu, kBlack = 0xFF000000u;

using Canvas = skin_pictures::WhiteCanvas;

// An opaque picture of one colour in an image record that covers (0, 0).
void GiveImage(SkinImageRef* ref, int width, int height, uint32_t argb) {
  void* bits = nullptr;
  HBITMAP dib = MakeDib(width, -height, &bits);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) SetPixelAt(dib, x, y, argb);
  ref->image = SharedHandle<SkinImage>(new SkinImage);
  ImageSlotSet(ref->image.get(), dib, kSkinBitmap);
  ref->image->hasAlpha = 1;
  ref->width = width;
  ref->height = height;
}

// One vector layer painting the middle of a 60 x 40 window red, inside 10
// pixel paddings.
class FramePaint : public ::testing::Test {
 protected:
  void SetUp() override {
    skin_.layerCount = 1;
    SkinLayer& l = skin_.layers[0];
    l.present = 1;
    l.type = 3;
    l.stateFrames = 1;
    skin_.Colors(0, 0).back = kRed;
    skin_.defaultSet.flags[0] = kSetListed;
    skin_.defaultSet.paddings[0] = RECT{10, 10, 10, 10};
  }
  LONG Paint(const Canvas& c, bool active = true, const char* title = "") {
    SkinPaintWindow w;
    w.active = active;
    return SkinPaintLayers(&skin_, c.dc(), 0, 0, c.width(), c.height(), w, title);
  }
  QORBASESKIN skin_;
};

TEST_F(FramePaint, FrameColoursFillTheWholeAreaUnderTheLayers) {
  skin_.framePresent = 1;
  skin_.frame.colorBack = kGreen;
  skin_.frame.colorLine = kBlue;
  Canvas c(60, 40);
  EXPECT_EQ(Paint(c), 1);
  EXPECT_EQ(c.At(0, 20), 0x0000FFu);  // the line on the edge
  EXPECT_EQ(c.At(5, 20), 0x00FF00u);  // the back colour inside it
  EXPECT_EQ(c.At(30, 20), 0xFF0000u);  // the layer over it
  // Without the frame group the colours are not used.
  skin_.framePresent = 0;
  Canvas plain(60, 40);
  Paint(plain);
  EXPECT_EQ(plain.At(5, 20), kWhite);
}

TEST_F(FramePaint, BordersRingTheContentMargins) {
  skin_.framePresent = 1;
  skin_.frame.colorFore = kBlue;
  skin_.frame.work.area = RECT{2, 3, 4, 5};
  const RECT margins = SkinContentMargins(&skin_);
  EXPECT_EQ(margins.left, 2);
  EXPECT_EQ(margins.bottom, 5);
  Canvas c(60, 40);
  EXPECT_EQ(Paint(c), 1);
  struct Probe {
    int x, y;
    uint32_t color;
  };
  for (const Probe& p : {Probe{1, 20, 0x0000FFu}, Probe{2, 20, kWhite}, Probe{30, 2, 0x0000FFu}, Probe{30, 3, kWhite},
                         Probe{56, 20, 0x0000FFu}, Probe{55, 20, kWhite}, Probe{30, 35, 0x0000FFu},
                         Probe{30, 34, kWhite}, Probe{30, 20, 0xFF0000u}})
    EXPECT_EQ(c.At(p.x, p.y), p.color) << p.x << "," << p.y;
}

TEST(FrameBorders, NoBordersWithoutMarginsColourOrFromTheFarEdge) {
  struct Case {
    LONG framePresent;
    RECT work;
    DWORD fore;
  };
  for (const Case& k : {Case{0, RECT{2, 2, 2, 2}, kBlue}, Case{1, RECT{0, 0, 0, 0}, kBlue},
                        Case{1, RECT{2, 2, 2, 2}, 0x000000FFu}, Case{1, RECT{2, 2, -2, 2}, kBlue}}) {
    QORBASESKIN skin;
    skin.framePresent = k.framePresent;
    skin.frame.work.area = k.work;
    skin.frame.colorFore = k.fore;
    Canvas c(20, 20);
    const RECT all{0, 0, 20, 20};
    EXPECT_EQ(SkinFillBackgroundRect(&skin, &all, c.dc(), nullptr, 0), 0);
    EXPECT_EQ(c.At(0, 0), kWhite);
  }
}

TEST(FrameBorders, OnlyThePartInsideTheClipIsFilled) {
  QORBASESKIN skin;
  skin.framePresent = 1;
  skin.frame.work.area = RECT{3, 3, 3, 3};
  skin.frame.colorFore = kGreen;
  Canvas c(20, 20);
  const RECT all{0, 0, 20, 20}, clip{0, 0, 10, 20};
  EXPECT_EQ(SkinFillBackgroundRect(&skin, &all, c.dc(), &clip, 0), 1);
  EXPECT_EQ(c.At(1, 1), 0x00FF00u);
  EXPECT_EQ(c.At(15, 1), kWhite);
  EXPECT_EQ(c.At(5, 10), kWhite);
}

TEST_F(FramePaint, CaptionFramesCountNegativeEdgesFromTheFarSide) {
  skin_.defaultSet.paddings[0] = RECT{0, 0, 0, 0};
  skin_.Colors(0, 0).back = 0;  // the layer itself shows nothing
  SkinShape& button = skin_.layers[0].shapes[0];
  button.present = 1;
  button.area = RECT{-12, 2, -2, 12};  // 10 x 10 in the top right corner
  button.fillColor = kBlue;
  SkinShape& client = skin_.layers[0].shapes[3];
  client.present = 1;
  client.relativeToClient = 1;
  client.area = RECT{0, 0, 5, 5};
  client.fillColor = kGreen;
  SkinShape& clear = skin_.layers[0].shapes[4];  // no colour: not drawn
  clear.present = 1;
  clear.area = RECT{0, 0, 60, 40};
  skin_.framePresent = 1;
  skin_.frame.work.area = RECT{20, 20, 0, 0};
  Canvas c(60, 40);
  EXPECT_EQ(Paint(c), 1);
  EXPECT_EQ(c.At(53, 7), 0x0000FFu);
  EXPECT_EQ(c.At(46, 7), kWhite);
  EXPECT_EQ(c.At(59, 7), kWhite);
  EXPECT_EQ(c.At(22, 22), 0x00FF00u);
  EXPECT_EQ(c.At(2, 2), kWhite);
  const RECT area{0, 0, 60, 40};
  Canvas direct(60, 40);
  EXPECT_EQ(SkinDrawCaptionFrames(&area, &skin_, direct.dc(), 0, 0), 2);
  EXPECT_EQ(SkinDrawCaptionFrames(&area, &skin_, direct.dc(), 1, 0), 0);
}

TEST_F(FramePaint, StateLabelShowsOnTheTextLayer) {
  skin_.Colors(0, 0).back = 0xFFFFFFFFu;
  skin_.defaultSet.label.present = 1;
  skin_.defaultSet.label.text.Assign("WWW");
  skin_.defaultSet.label.hasColor = 1;
  skin_.defaultSet.label.color = kBlack;
  const RECT inside{10, 10, 50, 30};
  Canvas none(60, 40);
  Paint(none);
  EXPECT_FALSE(none.HasDark(inside));  // no text layer
  skin_.defaultSet.textLayer = 0;
  Canvas shown(60, 40);
  Paint(shown);
  EXPECT_TRUE(shown.HasDark(inside));
  EXPECT_FALSE(shown.HasDark(RECT{0, 0, 60, 10}));
}

TEST_F(FramePaint, FramePartFadesOnAnInactiveWindow) {
  GiveImage(&skin_.mainImage, 60, 40, kBlue);
  Canvas active(60, 40);
  EXPECT_EQ(Paint(active, true), 1);
  EXPECT_EQ(active.At(5, 5), 0x0000FFu);
  Canvas inactive(60, 40);
  Paint(inactive, false);
  // Blue at 75 per cent over white.
  const uint32_t p = inactive.At(5, 5);
  EXPECT_EQ(p & 0xFF, 0xFFu);
  EXPECT_NEAR(static_cast<int>((p >> 16) & 0xFF), 64, 2);
  // The state record's own image replaces the skin's.
  GiveImage(&skin_.defaultSet.image, 60, 40, kGreen);
  Canvas own(60, 40);
  Paint(own, true);
  EXPECT_EQ(own.At(5, 5), 0x00FF00u);
}

TEST_F(FramePaint, OverlayComesLastAndOnlyWithADrawnLayer) {
  GiveImage(&skin_.overlayImage, 20, 20, kGreen);
  Canvas c(60, 40);
  EXPECT_EQ(Paint(c), 1);
  EXPECT_EQ(c.At(15, 15), 0x00FF00u);  // over the red layer
  EXPECT_EQ(c.At(30, 25), 0xFF0000u);
  skin_.defaultSet.flags[0] = kSetListed | kSetHidden;  // state flag 2: not drawn
  skin_.layerCount = 2;  // more than one layer, so the record's flags decide
  Canvas none(60, 40);
  EXPECT_EQ(Paint(none), 0);
  EXPECT_EQ(none.At(15, 15), kWhite);
}

}  // namespace frame_paint_test
