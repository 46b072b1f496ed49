// Pixels of painted tree lines under the fixed-metric test font.
#include "ui/skin/tree_paint.h"

#include <gtest/gtest.h>
#include <plat/gdi.h>

#include <cstdint>

#include "core/sharedhandle.h"
#include "tests/testing/dib.h"
#include "ui/memory_dc.h"
#include "ui/skin/markup_layout.h"
#include "ui/skin/skin.h"

namespace tree_paint_test {

// Paints single tree lines into a memory bitmap and reads pixels back. A record from
// NewTreeViewItem carries the lasting settings, a TreePaintItem adds the text, rectangle and state
// for one paint, and the shared context supplies style, pictures and font. A line is laid out from
// the left as a 20-pixel button slot, a 20-pixel image slot and then the text, with a slot dropped
// when its record field is 0. Canvases start in kBlank, which differs from the style's kBack, so
// an unpainted pixel can be told from painted background.
constexpr uint32_t kBlank = 0xFF010203u;
constexpr uint32_t kBack = 0xFF202020u;

// Builds a w x h picture by calling fill for every pixel. The premultiplied flag holds because the
// fills used here are fully opaque. Since fill is a plain function pointer, the lambdas passed in
// cannot capture.
SharedHandle<SkinImage> Picture(int w, int h, uint32_t (*fill)(int, int)) {
  uint32_t* p = nullptr;
  HBITMAP b = qorhs::testing::Dib32(w, h, &p);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p[y * w + x] = fill(x, y);
  SharedHandle<SkinImage> image(new SkinImage());
  ImageSlotSet(image.get(), b, kSkinBitmap);
  image->premultiplied = 1;
  return image;
}

// The three readers take a channel out of 0xAARRGGBB: for 0xFF3080C0, red is 0x30, green 0x80 and
// blue 0xC0.
uint32_t Red(uint32_t c) { return (c >> 16) & 0xFF; }
uint32_t Green(uint32_t c) { return (c >> 8) & 0xFF; }
uint32_t Blue(uint32_t c) { return c & 0xFF; }

class TreePaintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ParseColorBlock("#202020", &style_.back);
    ParseColorBlock("#ffffff", &style_.fore);
    // Collapsed frame green, expanded frame blue, 10 x 10 each.
    buttons_ = Picture(20, 10, [](int x, int) { return x < 10 ? 0xFF00FF00u : 0xFF0000FFu; });
    icon_ = Picture(16, 16, [](int, int) { return 0xFFFF00FFu; });
    // The context keeps a pointer to style_, and raw pointers to the pictures below, so those
    // members must live as long as it is used.
    context_.style = &style_;
    context_.buttons = TreeImageStrip{buttons_.get(), 10, 10};
    context_.programIcon = icon_.get();
    context_.face = "QORHS Test";
    context_.size = 10;
  }
  // Makes a 20-pixel-high line across the full client width. The record is only borrowed; the test
  // frees it. Children and expansion stay at their defaults until the test sets them.
  TreePaintItem Line(TreeViewItem* record, LONG top, const char* text = "") {
    TreePaintItem item;
    item.record = record;
    item.text = text;
    item.line = RECT{0, top, 200, top + 20};
    return item;
  }
  TreeStyle style_;
  SharedHandle<SkinImage> buttons_;
  SharedHandle<SkinImage> icon_;
  TreePaintContext context_;
  const RECT client_{0, 0, 200, 100};
};

TEST_F(TreePaintTest, TwoColourItemGradientOnlyOnItemsAddedAfterwards) {
  ParseColorBlock("#ff0000", &style_.item);
  TreeViewItem* before = NewTreeViewItem(&style_);
  // A record takes its item colours when it is created, so this change reaches only the record
  // made next.
  ParseColorBlock("#ff0000 #0000ff", &style_.item);
  TreeViewItem* after = NewTreeViewItem(&style_);
  // Without the two slots, the probe at x = 2 lands on the item's own background.
  for (TreeViewItem* r : {before, after}) r->button = r->image = 0;
  qorhs::testing::DibCanvas canvas(200, 100, kBlank);
  TreePaintItem a = Line(before, 0), b = Line(after, 20);
  ASSERT_TRUE(PaintTreeLine(canvas.dc, client_, context_, a));
  ASSERT_TRUE(PaintTreeLine(canvas.dc, client_, context_, b));
  EXPECT_EQ(canvas.At(2, 10) & 0xFFFFFF, 0xFF0000u);
  EXPECT_EQ(canvas.At(197, 10) & 0xFFFFFF, 0xFF0000u);
  // Probes near the ends of a gradient are blended colours, so they are checked against
  // thresholds, not exact values.
  const uint32_t left = canvas.At(2, 30), right = canvas.At(197, 30);
  EXPECT_GT(Red(left), 200u);
  EXPECT_LT(Blue(left), 60u);
  EXPECT_GT(Blue(right), 200u);
  EXPECT_LT(Red(right), 60u);
  FreeTreeViewItem(before);
  FreeTreeViewItem(after);
}

TEST_F(TreePaintTest, ButtonShownForChildrenYesByExpansion) {
  TreeViewItem* record = NewTreeViewItem(&style_);
  ApplyTreeItemOptions(record, ParseTreeItemOptions("children:yes"));
  qorhs::testing::DibCanvas canvas(200, 100, kBlank);
  TreePaintItem item = Line(record, 0);
  // The painter goes by item.hasChildren, so the caller must derive it from the record. The last
  // step clears it while the record still says children:yes, and the button disappears.
  item.hasChildren = record->children == kTreeChildrenAlways;
  ASSERT_TRUE(PaintTreeLine(canvas.dc, client_, context_, item));
  EXPECT_EQ(canvas.At(10, 10) & 0xFFFFFF, 0x00FF00u);  // collapsed frame, centred in 0..20
  // Moving to a fresh line keeps pixels of the earlier paint from satisfying the check.
  item.line = RECT{0, 20, 200, 40};
  item.state.expanded = true;
  ASSERT_TRUE(PaintTreeLine(canvas.dc, client_, context_, item));
  EXPECT_EQ(canvas.At(10, 30) & 0xFFFFFF, 0x0000FFu);
  // Without children the button place shows the background.
  item.line = RECT{0, 40, 200, 60};
  item.hasChildren = false;
  ASSERT_TRUE(PaintTreeLine(canvas.dc, client_, context_, item));
  EXPECT_EQ(canvas.At(10, 50), kBack);
  FreeTreeViewItem(record);
}

TEST_F(TreePaintTest, ImageIndex10000DrawsTheProgramIconWithoutImageList) {
  TreeViewItem* record = NewTreeViewItem(&style_);
  record->imageIndex = kTreeProgramIconIndex;
  qorhs::testing::DibCanvas canvas(200, 100, kBlank);
  TreePaintItem item = Line(record, 0);
  ASSERT_TRUE(PaintTreeLine(canvas.dc, client_, context_, item));
  // Image slot 20..40 after the button slot; the icon is 16 x 16 centred in it.
  EXPECT_EQ(canvas.At(30, 10) & 0xFFFFFF, 0xFF00FFu);
  // The centred icon covers x = 22 to 37 of the slot, so 21 is still background while 30 is inside
  // it.
  EXPECT_EQ(canvas.At(21, 10), kBack);
  record->imageIndex = 0;
  // Repainting the same line must also erase the icon drawn before.
  ASSERT_TRUE(PaintTreeLine(canvas.dc, client_, context_, item));
  EXPECT_EQ(canvas.At(30, 10), kBack);
  FreeTreeViewItem(record);
}

TEST_F(TreePaintTest, RootAndSpacerGetOnlyTheBackground) {
  ParseColorBlock("#ff0000", &style_.item);
  TreeViewItem* root = NewTreeViewItem(&style_);
  root->isRoot = 1;
  qorhs::testing::DibCanvas canvas(200, 100, kBlank);
  // The red item colour and the text are there to show up if the painter treated the root as an
  // ordinary item.
  TreePaintItem item = Line(root, 0, "text");
  ASSERT_TRUE(PaintTreeLine(canvas.dc, client_, context_, item));
  for (int x : {0, 50, 199}) EXPECT_EQ(canvas.At(x, 10), kBack);
  FreeTreeViewItem(root);
}

TEST_F(TreePaintTest, TextInForeColourAndLayoutCached) {
  TreeViewItem* record = NewTreeViewItem(&style_);
  record->button = record->image = 0;
  qorhs::testing::DibCanvas canvas(200, 100, kBlank);
  TreePaintItem item = Line(record, 0, "WWWW");
  ASSERT_TRUE(PaintTreeLine(canvas.dc, client_, context_, item));
  int lit = 0;
  // The scan starts at x = 2 and counts pixels bright in red and green; the dark background stays
  // far below 0xC0.
  for (int y = 0; y < 20; ++y)
    for (int x = 2; x < 60; ++x)
      if (Red(canvas.At(x, y)) > 0xC0 && Green(canvas.At(x, y)) > 0xC0) ++lit;
  EXPECT_GT(lit, 0);
  ASSERT_NE(record->textLayout, nullptr);
  // The pass counter must stand still during the second paint, which proves that the layout kept
  // in the record was reused.
  const LONG passes = MarkupLayoutPasses();
  ASSERT_TRUE(PaintTreeLine(canvas.dc, client_, context_, item));
  EXPECT_EQ(MarkupLayoutPasses(), passes);
  FreeTreeViewItem(record);  // frees the cached layout (ASan checks)
}

TEST_F(TreePaintTest, ItemsBelowTheClientOrWithoutRecordAreSkipped) {
  TreeViewItem* record = NewTreeViewItem(&style_);
  // The canvas is 200 high but the client only 100, so a line at 120 would be visible if painted;
  // the skip comes from the client check.
  qorhs::testing::DibCanvas canvas(200, 200, kBlank);
  TreePaintItem item = Line(record, 120);
  EXPECT_FALSE(PaintTreeLine(canvas.dc, client_, context_, item));
  EXPECT_EQ(canvas.At(10, 130), kBlank);
  // An item shown as an image is refused even on a visible line.
  record->itemAsImage = 1;
  item = Line(record, 0);
  EXPECT_FALSE(PaintTreeLine(canvas.dc, client_, context_, item));
  FreeTreeViewItem(record);
  EXPECT_FALSE(PaintTreeLine(canvas.dc, client_, context_, item));  // freed record
  EXPECT_EQ(canvas.At(10, 10), kBlank);
}

}  // namespace tree_paint_test
