// Link items of marked-up text and the hover of the link under the cursor,
// with its 100 ms timer on the virtual clock.
#include "ui/text_out.h"

#include "core/wndtimer.h"

#include <gtest/gtest.h>
#include <plat/heap.h>
#include <plat/testing/clock.h>
#include <plat/testing/user.h>

namespace text_out_test {

bool Covers(const RECT& outer, const RECT& inner) {
  return outer.left <= inner.left && outer.top <= inner.top && outer.right >= inner.right &&
         outer.bottom >= inner.bottom;
}

bool Same(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

RECT g_painted{};

LRESULT PaintRecorder(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_PAINT) {
    PAINTSTRUCT ps{};
    BeginPaint(w, &ps);
    g_painted = ps.rcPaint;
    EndPaint(w, &ps);
    return 0;
  }
  return DefWindowProcA(w, m, wp, lp);
}

class TextOutHover : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = PaintRecorder;
    wc.lpszClassName = "TextOutHoverClass";
    RegisterClassExA(&wc);
    window = CreateWindowExA(0, "TextOutHoverClass", "", WS_POPUP | WS_VISIBLE, 100, 100, 300, 200, nullptr,
                             nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    TextOutRecordInit(&record, nullptr);
    // Link 0 in two boxes with a plain item between them that is not a link
    // box, then text, then link 1, then text.
    a1 = TextOutAddItem(&record, 1, 10, 10, 40, 12, kTextItemLinkBox, 0, "qor:a");
    TextOutAddItem(&record, kTextItemPlain, 52, 10, 2, 12, 0, 0, nullptr);
    a2 = TextOutAddItem(&record, 1, 55, 10, 20, 12, kTextItemLinkBox, 0, "qor:a");
    TextOutAddItem(&record, 1, 80, 10, 50, 12, 0, -1, nullptr);
    b1 = TextOutAddItem(&record, 1, 10, 40, 30, 12, kTextItemLinkBox, 1, "qor:b");
    TextOutAddItem(&record, 1, 45, 40, 50, 12, 0, -1, nullptr);
    manager = CreateTextOutManager(window);
    timersBefore = WindowTimerCount();
  }
  void TearDown() override {
    TimedItemFree(&record);
    DestroyTextOutManager(window);
    DestroyWindow(window);
    EXPECT_EQ(WindowTimerCount(), timersBefore);
  }
  RECT Update() {
    RECT r{};
    GetUpdateRect(window, &r, FALSE);
    return r;
  }

  HWND window = nullptr;
  QORTextOutRecord record{};
  QORTextOutManager* manager = nullptr;
  QORTextItem *a1 = nullptr, *a2 = nullptr, *b1 = nullptr;
  size_t timersBefore = 0;
};

TEST_F(TextOutHover, HitTestsAndLinkBoxes) {
  EXPECT_EQ(record.colour, 0xFF000000u);
  EXPECT_EQ(FindItemAtPoint(&record, POINT{10, 10}), a1);
  EXPECT_EQ(FindItemAtPoint(&record, POINT{51, 23}), a1);  // right and bottom edges one pixel further
  EXPECT_EQ(FindItemAtPoint(&record, POINT{53, 15}), nullptr);  // plain item without a link box
  record.scroll = 30;
  EXPECT_EQ(FindItemAtPoint(&record, POINT{12, 45}), a1);
  record.scroll = 0;
  EXPECT_EQ(GetTextOutManager(window), manager);
}

TEST_F(TextOutHover, MovingToTheNextLinkRepaintsTheOldOneAndRestartsTheTimer) {
  plat::testing::VirtualClock clock;
  ValidateRect(window, nullptr);
  ASSERT_EQ(StartHoverTracking(&record, manager, 15, 15, 0), 1);
  const RECT linkA{10, 10, 76, 23};
  EXPECT_TRUE(Same(manager->hoverRect, linkA));
  EXPECT_TRUE(a1->data->hovered && a2->data->hovered);
  EXPECT_FALSE(b1->data->hovered);
  EXPECT_NE(GetPropA(window, "HANDCURSOR"), nullptr);
  EXPECT_TRUE(Same(Update(), linkA));
  ASSERT_NE(record.hover, nullptr);
  const UINT_PTR firstTimer = record.hover->timer;
  EXPECT_NE(firstTimer, 0u);

  ValidateRect(window, nullptr);
  ASSERT_EQ(StartHoverTracking(&record, manager, 15, 45, 0), 1);
  const RECT linkB{10, 40, 41, 53};
  EXPECT_TRUE(Same(manager->hoverRect, linkB));
  EXPECT_TRUE(Covers(Update(), linkA));  // the old link is repainted
  EXPECT_TRUE(Covers(Update(), linkB));
  EXPECT_FALSE(a1->data->hovered);
  EXPECT_TRUE(b1->data->hovered);
  ASSERT_NE(record.hover, nullptr);
  EXPECT_NE(record.hover->timer, firstTimer);
  EXPECT_EQ(WindowTimerCount(), timersBefore + 1);  // the first timer is gone

  // The cursor stays on link 1: the tick leaves the hover alone.
  SetCursorPos(100 + 20, 100 + 45);
  clock.Advance(100);
  plat::testing::PumpUntilIdle();
  EXPECT_TRUE(b1->data->hovered);
  ASSERT_NE(record.hover, nullptr);

  // The cursor leaves: the next tick ends the hover.
  ValidateRect(window, nullptr);
  g_painted = RECT{};
  SetCursorPos(100 + 200, 100 + 150);
  clock.Advance(100);
  plat::testing::PumpUntilIdle();
  EXPECT_FALSE(b1->data->hovered);
  EXPECT_EQ(record.hover, nullptr);
  EXPECT_EQ(WindowTimerCount(), timersBefore);
  EXPECT_TRUE(Covers(g_painted, linkB));  // repainted at the end of the hover
  EXPECT_EQ(GetPropA(window, "HANDCURSOR"), nullptr);
}

TEST_F(TextOutHover, OffLinksNothingIsHovered) {
  EXPECT_EQ(StartHoverTracking(nullptr, manager, 15, 15, 0), 0);
  EXPECT_EQ(StartHoverTracking(&record, manager, 200, 150, 0), 0);
  EXPECT_EQ(manager->hoverRect.right, 0);
  EXPECT_EQ(GetPropA(window, "HANDCURSOR"), nullptr);
  // The y offset moves the link's rectangle.
  EXPECT_EQ(StartHoverTracking(&record, manager, 15, 15, 7), 1);
  EXPECT_EQ(manager->hoverRect.top, 17);
}

// Two texts in one window (the items of a menu list) share its manager:
// when the first text's hover ends on its timer while a link of the second
// is hovered, the second keeps the manager's rectangle and the hand cursor.
TEST_F(TextOutHover, AnEndingHoverOfOneTextLeavesTheOtherTextsHover) {
  plat::testing::VirtualClock clock;
  QORTextOutRecord second{};
  TextOutRecordInit(&second, nullptr);
  QORTextItem* c1 = TextOutAddItem(&second, 1, 10, 0, 30, 12, kTextItemLinkBox, 0, "qor:c");
  ASSERT_EQ(StartHoverTracking(&record, manager, 15, 15, 0), 1);
  // The second text lies 100 pixels down the window.
  ASSERT_EQ(StartHoverTracking(&second, manager, 15, 5, 100), 1);
  const RECT linkC{10, 100, 41, 113};
  EXPECT_TRUE(Same(manager->hoverRect, linkC));
  SetCursorPos(100 + 20, 100 + 105);
  clock.Advance(100);
  plat::testing::PumpUntilIdle();
  EXPECT_FALSE(a1->data->hovered);  // the first text's hover ended
  EXPECT_EQ(record.hover, nullptr);
  EXPECT_TRUE(c1->data->hovered);
  EXPECT_TRUE(Same(manager->hoverRect, linkC));
  EXPECT_NE(GetPropA(window, "HANDCURSOR"), nullptr);
  TimedItemFree(&second);
}

TEST(TextOutRecord, RemovedWithItsWindow) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "TextOutRecordClass";
  RegisterClassExA(&wc);
  HWND w = CreateWindowExA(0, "TextOutRecordClass", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  auto* r = static_cast<QORTextOutRecord*>(HeapAlloc(GetProcessHeap(), 0, sizeof(QORTextOutRecord)));
  TextOutRecordInit(r, nullptr);
  QORTextItem* item = TextOutAddItem(r, 1, 0, 0, 5, 5, kTextItemLinkBox, 0, "qor:x");
  TextItemSetData(item, QORTextItemData{1, 1, 2, 2, kTextItemLinkBox, FALSE, 3, nullptr}, "qor:y");
  EXPECT_STREQ(item->data->link, "qor:y");
  EXPECT_EQ(item->data->linkIndex, 3);
  SetPropA(w, "WINDOW::QORTEXTOUT", r);
  RemoveTextOutRecord(w);  // frees the record, its items and their texts (ASan checks)
  EXPECT_EQ(GetPropA(w, "WINDOW::QORTEXTOUT"), nullptr);
  RemoveTextOutRecord(w);
  DestroyWindow(w);
}

}  // namespace text_out_test
