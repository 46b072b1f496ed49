// Row fonts, colours, check boxes and images of painted list rows.
#include "ui/skin/list_paint.h"

#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/heap.h>
#include <plat/ole.h>

#include <cstdint>
#include <new>

#include "core/sharedhandle.h"
#include "tests/testing/dib.h"
#include "ui/skin/skin.h"

namespace list_paint_test {

// A row made here has to go back through FreeRow: it is constructed in place in a process heap
// block, so a plain delete would hand the block to the wrong allocator.
ListViewItem* NewRow() {
  void* block = HeapAlloc(GetProcessHeap(), 0, sizeof(ListViewItem));
  return new (block) ListViewItem();
}

// The destructor runs while the block is still allocated, because it gives up what the row holds,
// such as its image list reference; only then does the block go back to the heap.
void FreeRow(ListViewItem* row) {
  row->~ListViewItem();
  HeapFree(GetProcessHeap(), 0, row);
}

// An image list stand-in: a reference-counted object the record holds.
class FakeList final : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  // Only counts and never deletes, so a FakeList can live on the stack and its count can still be
  // read after the row is gone.
  ULONG Release() override { return --refs; }
  // Starts at 1 for the test's own reference.
  ULONG refs = 1;
};

TEST(ListRowPaint, RowFontSelectedForTheRowAndRestoredAfter) {
  ListViewItem* row = NewRow();
  qorhs::testing::DibCanvas canvas(64, 32, 0xFFFFFFFFu);
  HGDIOBJ controlFont = GetCurrentObject(canvas.dc, OBJ_FONT);
  COLORREF text = 0x111111, back = 0x222222;

  // No face: the control's font and colours stay.
  ASSERT_TRUE(ListRowBeforePaint(canvas.dc, row, &text, &back));
  EXPECT_EQ(GetCurrentObject(canvas.dc, OBJ_FONT), controlFont);
  EXPECT_EQ(row->font, nullptr);
  EXPECT_EQ(text, 0x111111u);
  // With no font selected beforehand, the after step has nothing to put back and must leave the
  // control's font alone.
  ASSERT_TRUE(ListRowAfterPaint(canvas.dc, row, ListRowAfter{}));
  EXPECT_EQ(GetCurrentObject(canvas.dc, OBJ_FONT), controlFont);

  SetListItemFont(row, "QORHS Test", 14, 700, false, false, false);
  // The hex digits are taken as a COLORREF number, whose low byte is red: "#0000ff" becomes
  // 0x0000FF, red text, and "#ff0000" becomes 0xFF0000, a blue background.
  SetListItemColors(row, "#0000ff", "#ff0000");
  ASSERT_TRUE(ListRowBeforePaint(canvas.dc, row, &text, &back));
  ASSERT_NE(row->font, nullptr);
  EXPECT_EQ(GetCurrentObject(canvas.dc, OBJ_FONT), row->font);
  EXPECT_EQ(text, 0x0000FFu);  // red in control order
  EXPECT_EQ(back, 0xFF0000u);
  ASSERT_TRUE(ListRowAfterPaint(canvas.dc, row, ListRowAfter{}));
  EXPECT_EQ(GetCurrentObject(canvas.dc, OBJ_FONT), controlFont);
  // Both handles are null again, so the row keeps no font between two paints.
  EXPECT_EQ(row->font, nullptr);
  EXPECT_EQ(row->previousFont, nullptr);
  FreeRow(row);
}

TEST(ListRowPaint, CheckBoxAtTheIconCornerWithoutImageList) {
  ListViewItem* row = NewRow();
  row->checkBox = 1;
  row->checked = 1;
  qorhs::testing::DibCanvas canvas(64, 32, 0xFFFFFFFFu);
  ListRowAfter paint;
  paint.icon = RECT{2, 4, 22, 20};  // the 20-pixel column an item with a check box reserves
  paint.background = 0x00C0C0C0;
  RECT drawn{};
  int calls = 0;
  bool state = false;
  // The callback records its arguments and draws nothing, so the pixels checked below come from
  // the clearing of the icon rectangle alone.
  paint.checkBox = [&](HDC, const RECT& box, bool checked) {
    drawn = box;
    state = checked;
    ++calls;
  };
  ASSERT_TRUE(ListRowAfterPaint(canvas.dc, row, paint));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(state);
  // The box is 16 pixels square from the icon's top left corner: 2 + 16 = 18 and 4 + 16 = 20,
  // which leaves x 18 to 21 of the column free.
  EXPECT_EQ(drawn.left, 2);
  EXPECT_EQ(drawn.top, 4);
  EXPECT_EQ(drawn.right, 18);
  EXPECT_EQ(drawn.bottom, 20);
  EXPECT_EQ(canvas.At(20, 10) & 0xFFFFFF, 0xC0C0C0u);  // icon rectangle cleared
  EXPECT_EQ(canvas.At(30, 10) & 0xFFFFFF, 0xFFFFFFu);
  // The row is still marked as checked, but without a check box the callback must not run again,
  // so the count stays at 1.
  row->checkBox = 0;
  ASSERT_TRUE(ListRowAfterPaint(canvas.dc, row, paint));
  EXPECT_EQ(calls, 1);
  FreeRow(row);
}

TEST(ListRowPaint, ImageFrameAgainstTheRightEdge) {
  uint32_t* p = nullptr;
  HBITMAP bitmap = qorhs::testing::Dib32(20, 10, &p);
  // Two frames of 10 by 10 side by side, green then blue. Every pixel is opaque, so its colour is
  // the same premultiplied or not.
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) p[y * 20 + x] = x < 10 ? 0xFF00FF00u : 0xFF0000FFu;
  SharedHandle<SkinImage> image(new SkinImage());
  ImageSlotSet(image.get(), bitmap, kSkinBitmap);
  image->premultiplied = 1;

  FakeList list;
  ListViewItem* row = NewRow();
  row->imageList = &list;
  // This is the reference the row owns and its destructor releases: the count goes from 1 to 2
  // here and back to 1 in FreeRow.
  list.AddRef();
  // Frames count from zero, so frame 1 starts at x 10 of the strip, in the blue half.
  row->imageIndex = 1;
  qorhs::testing::DibCanvas canvas(64, 40, 0xFFFFFFFFu);
  ListRowAfter paint;
  paint.icon = RECT{0, 0, 40, 30};
  paint.background = 0x00FFFFFF;
  paint.imageStrip = [&](IUnknown* l, TreeImageStrip* strip) {
    if (l != &list) return false;
    *strip = TreeImageStrip{image.get(), 10, 10};
    return true;
  };
  ASSERT_TRUE(ListRowAfterPaint(canvas.dc, row, paint));
  // Frame 1 (blue) at x 28..38, y 8..18.
  EXPECT_EQ(canvas.At(28, 8) & 0xFFFFFF, 0x0000FFu);
  // The far edges are exclusive: (37, 17) is the frame's last pixel, while x 38 and y 18 already
  // show the background. The frame thus ends 2 pixels short of the icon's right edge at 40.
  EXPECT_EQ(canvas.At(37, 17) & 0xFFFFFF, 0x0000FFu);
  EXPECT_EQ(canvas.At(38, 17) & 0xFFFFFF, 0xFFFFFFu);
  EXPECT_EQ(canvas.At(28, 18) & 0xFFFFFF, 0xFFFFFFu);
  FreeRow(row);  // releases the list once
  EXPECT_EQ(list.refs, 1u);
}

TEST(ListRowPaint, NoRecordLeavesTheRowToTheControl) {
  qorhs::testing::DibCanvas canvas(16, 16, 0xFFFFFFFFu);
  COLORREF text = 1;
  EXPECT_FALSE(ListRowBeforePaint(canvas.dc, nullptr, &text, nullptr));
  ListViewItem* row = NewRow();
  // Keeps the bare address, so that the call below can be given a row that has already been freed
  // and is expected to refuse it.
  void* gone = row;
  FreeRow(row);
  EXPECT_FALSE(ListRowBeforePaint(canvas.dc, static_cast<ListViewItem*>(gone), &text, nullptr));
  EXPECT_FALSE(ListRowAfterPaint(canvas.dc, nullptr, ListRowAfter{}));
  // None of the refused calls may have written to the colour.
  EXPECT_EQ(text, 1u);
}

}  // namespace list_paint_test
