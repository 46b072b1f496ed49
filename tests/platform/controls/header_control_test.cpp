// The header control window: items, hit testing, layout, the user's drags
// and clicks with their notices (and the parent's vetoes), painting.
#include <gtest/gtest.h>
#include <plat/header.h>
#include <plat/testing/gdi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/testing/dib.h"

namespace header_control_test {

// One WM_NOTIFY as the parent received it. ParentProc reduces the control's structures to these
// values while the message is being handled, since the pointers in it are not good for use
// afterwards. An item of -1 stands for a notice that carries none, as with NM_RCLICK.
struct Notice {
  UINT code;
  int item;
  int width;  // -1 without a width
};

// What the parent window saw, together with how it should answer. A test sets the veto fields
// before sending mouse messages and reads the two lists afterwards.
struct ParentLog {
  std::vector<Notice> notices;
  std::vector<DRAWITEMSTRUCT> draws;
  UINT vetoCode = 0;   // notice answered 1
  int vetoAfter = 0;   // answered 0 this many times first
};
// Gives the window procedure access to the running test's log. SetUp sets it before the parent is
// created, and TearDown clears it after the parent is destroyed, so messages from both steps still
// find a valid log.
ParentLog* g_parent = nullptr;

LRESULT ParentProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_NOTIFY && g_parent != nullptr) {
    const auto* hdr = reinterpret_cast<const NMHDR*>(l);
    Notice n{hdr->code, -1, -1};
    // NM_RCLICK comes with a bare NMHDR, so reading it as the larger NMHEADERA would run past the
    // structure.
    if (hdr->code != NM_RCLICK) {
      const auto* nm = reinterpret_cast<const NMHEADERA*>(l);
      n.item = nm->iItem;
      // The item pointer may be null, and cxy has meaning only if the mask names it; otherwise the
      // width stays -1.
      if (nm->pitem != nullptr && (nm->pitem->mask & HDI_WIDTH)) n.width = nm->pitem->cxy;
    }
    g_parent->notices.push_back(n);
    // With vetoAfter at 1, the first matching notice is answered 0 and lowers the counter, and the
    // second is answered 1. From then on the counter stays at 0 and further matches are vetoed
    // too.
    if (hdr->code == g_parent->vetoCode) {
      if (g_parent->vetoAfter == 0) return 1;
      --g_parent->vetoAfter;
    }
    return 0;
  }
  if (m == WM_DRAWITEM && g_parent != nullptr) {
    // Stores a copy, as the structure belongs to the sender and need not outlive the message.
    g_parent->draws.push_back(*reinterpret_cast<const DRAWITEMSTRUCT*>(l));
    return TRUE;
  }
  return DefWindowProcA(h, m, w, l);
}

LPARAM At(int x, int y) { return MAKELONG(x, y); }

class HeaderControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plat::RegisterHeaderControlClass());
    // A window class can be registered once under a given name, while SetUp runs for every test.
    // The static initialiser registers it the first time and remembers the result.
    static const bool registered = [] {
      WNDCLASSEXA wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = ParentProc;
      wc.lpszClassName = "HeaderTestParent";
      return RegisterClassExA(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    g_parent = &log_;
    parent_ = CreateWindowExA(0, "HeaderTestParent", "", WS_POPUP, 0, 0, 400, 200, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(parent_, nullptr);
  }
  void TearDown() override {
    // Destroying the parent takes its header children with it, so tests need not destroy the
    // headers they make.
    DestroyWindow(parent_);
    g_parent = nullptr;
  }
  // The client area is 300 by 20, which the hit test and painting cases rely on. For a child
  // window the menu argument is the control id, so 77 comes back as CtlID in the owner-draw test.
  HWND Make(DWORD style) {
    HWND h = CreateWindowExA(0, WC_HEADERA, "", WS_CHILD | style, 0, 0, 300, 20, parent_,
                             reinterpret_cast<HMENU>(static_cast<uintptr_t>(77)), nullptr, nullptr);
    EXPECT_NE(h, nullptr);
    return h;
  }
  static int Insert(HWND h, int index, const char* text, int width, LPARAM param = 0, int fmt = HDF_STRING) {
    HDITEMA it{};
    it.mask = HDI_TEXT | HDI_WIDTH | HDI_LPARAM | HDI_FORMAT;
    it.pszText = const_cast<char*>(text);
    it.cxy = width;
    it.lParam = param;
    it.fmt = fmt;
    return static_cast<int>(SendMessageA(h, HDM_INSERTITEMA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&it)));
  }
  static int Width(HWND h, int index) {
    HDITEMA it{};
    it.mask = HDI_WIDTH;
    // A value that no item can have, since negative widths are stored as 0. A result of -99
    // therefore means the item was not read.
    it.cxy = -99;
    SendMessageA(h, HDM_GETITEMA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&it));
    return it.cxy;
  }
  static std::string Text(HWND h, int index, int room = 64) {
    std::vector<char> buf(static_cast<size_t>(room) + 1, 'Z');
    HDITEMA it{};
    it.mask = HDI_TEXT;
    it.pszText = buf.data();
    it.cchTextMax = room;
    if (!SendMessageA(h, HDM_GETITEMA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&it))) return "<none>";
    EXPECT_EQ(buf[static_cast<size_t>(room)], 'Z') << "written past cchTextMax";
    return buf.data();
  }
  std::vector<UINT> Codes() const {
    std::vector<UINT> out;
    for (const Notice& n : log_.notices) out.push_back(n.code);
    return out;
  }

  ParentLog log_;
  HWND parent_ = nullptr;
};

TEST_F(HeaderControlTest, ItemsInsertReadUpdateAndDelete) {
  HWND h = Make(0);
  EXPECT_EQ(Insert(h, 5, "b", 50, 2), 0);  // clamped to the end
  // A negative index is clamped to the front, which moves "b" to index 1. With "c" added at 2 the
  // order becomes a, b, c.
  EXPECT_EQ(Insert(h, -4, "a", 40, 1), 0);
  EXPECT_EQ(Insert(h, 2, "c", 60, 3), 2);
  EXPECT_EQ(SendMessageA(h, HDM_INSERTITEMA, 0, 0), -1);
  EXPECT_EQ(SendMessageA(h, HDM_GETITEMCOUNT, 0, 0), 3);
  EXPECT_EQ(Text(h, 0), "a");
  EXPECT_EQ(Text(h, 1), "b");
  EXPECT_EQ(Text(h, 2), "c");
  EXPECT_EQ(Text(h, 3), "<none>");

  HDITEMA it{};
  it.mask = HDI_LPARAM | HDI_FORMAT | HDI_ORDER;
  ASSERT_TRUE(SendMessageA(h, HDM_GETITEMA, 2, reinterpret_cast<LPARAM>(&it)));
  EXPECT_EQ(it.lParam, 3);
  EXPECT_EQ(it.fmt, HDF_STRING);
  EXPECT_EQ(it.iOrder, 2);

  // Only the masked fields change; a negative width becomes 0.
  HDITEMA set{};
  set.mask = HDI_WIDTH;
  set.cxy = -7;
  set.pszText = const_cast<char*>("ignored");
  ASSERT_TRUE(SendMessageA(h, HDM_SETITEMA, 1, reinterpret_cast<LPARAM>(&set)));
  EXPECT_EQ(Width(h, 1), 0);
  EXPECT_EQ(Text(h, 1), "b");
  // Three items exist, so index 3 is the first invalid one; it is refused instead of being clamped
  // as an insertion would be.
  EXPECT_FALSE(SendMessageA(h, HDM_SETITEMA, 3, reinterpret_cast<LPARAM>(&set)));

  EXPECT_TRUE(SendMessageA(h, HDM_DELETEITEM, 0, 0));
  EXPECT_FALSE(SendMessageA(h, HDM_DELETEITEM, 2, 0));
  EXPECT_EQ(SendMessageA(h, HDM_GETITEMCOUNT, 0, 0), 2);
  EXPECT_EQ(Text(h, 0), "b");
  // Programmatic changes notify nobody.
  EXPECT_TRUE(log_.notices.empty());
}

TEST_F(HeaderControlTest, TextReadBackIsCutAtTheCallersRoom) {
  HWND h = Make(0);
  Insert(h, 0, "abcdefghij", 50);
  // The room includes the terminating zero: 4 leaves space for three letters, 1 for none, and 11
  // just fits all ten.
  EXPECT_EQ(Text(h, 0, 4), "abc");
  EXPECT_EQ(Text(h, 0, 1), "");
  EXPECT_EQ(Text(h, 0, 11), "abcdefghij");
  // No room or no buffer: nothing is written.
  HDITEMA it{};
  it.mask = HDI_TEXT;
  it.cchTextMax = 0;
  char c = 'Q';
  it.pszText = &c;
  EXPECT_TRUE(SendMessageA(h, HDM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it)));
  EXPECT_EQ(c, 'Q');
  it.pszText = nullptr;
  it.cchTextMax = 8;
  EXPECT_TRUE(SendMessageA(h, HDM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it)));
}

TEST_F(HeaderControlTest, HitTestFindsItemsDividersAndOutside) {
  HWND h = Make(0);
  Insert(h, 0, "a", 50);
  Insert(h, 1, "zero", 0);
  Insert(h, 2, "c", 60);  // right edges: 50, 50, 110
  struct Case {
    int x, y;
    UINT flags;
    int item;
  } cases[] = {
      {10, 5, HHT_ONHEADER, 0},   {45, 5, HHT_ONHEADER, 0},  {46, 5, HHT_ONDIVIDER, 1},
      {53, 5, HHT_ONDIVIDER, 1},  {54, 5, HHT_ONHEADER, 2},  {106, 5, HHT_ONDIVIDER, 2},
      {113, 5, HHT_ONDIVIDER, 2}, {114, 5, HHT_NOWHERE, -1}, {-1, 5, HHT_TOLEFT, -1},
      {300, 5, HHT_TORIGHT, -1},  {10, -1, HHT_ABOVE, -1},   {10, 20, HHT_BELOW, -1},
      {-1, 25, HHT_TOLEFT | HHT_BELOW, -1},
  };
  for (const Case& c : cases) {
    // The output fields start with values that match no case, so a field the control forgets to
    // fill in makes the test fail.
    HDHITTESTINFO info{{c.x, c.y}, 0xDEAD, 99};
    const LRESULT r = SendMessageA(h, HDM_HITTEST, 0, reinterpret_cast<LPARAM>(&info));
    EXPECT_EQ(info.flags, c.flags) << c.x << "," << c.y;
    EXPECT_EQ(info.iItem, c.item) << c.x << "," << c.y;
    EXPECT_EQ(r, c.item) << c.x << "," << c.y;
  }
}

// Adding the two widths would overflow an int. The right edges must stop at 0x7FFFFFFF instead,
// which leaves item 1 with an empty rectangle there, while item 0 can still be hit.
TEST_F(HeaderControlTest, HugeWidthsStayInRange) {
  HWND h = Make(HDS_FULLDRAG);
  Insert(h, 0, "a", 0x7FFFFFFF);
  Insert(h, 1, "b", 0x7FFFFFFF);
  HDHITTESTINFO info{{10, 5}, 0, -1};
  EXPECT_EQ(SendMessageA(h, HDM_HITTEST, 0, reinterpret_cast<LPARAM>(&info)), 0);
  EXPECT_EQ(info.flags, HHT_ONHEADER);
  RECT r{};
  ASSERT_TRUE(SendMessageA(h, HDM_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&r)));
  EXPECT_EQ(r.left, 0x7FFFFFFF);
  EXPECT_EQ(r.right, 0x7FFFFFFF);
  // A drag that would pass the largest width stops there.
  HDITEMA narrow{};
  narrow.mask = HDI_WIDTH;
  narrow.cxy = 0x7FFFFFF0;
  SendMessageA(h, HDM_SETITEMA, 0, reinterpret_cast<LPARAM>(&narrow));
  SendMessageA(h, WM_LBUTTONDOWN, 0, At(0, 5));  // no divider at 0: nothing
  EXPECT_TRUE(log_.notices.empty());
}

TEST_F(HeaderControlTest, ItemRectsAndLayout) {
  HWND h = Make(0);
  Insert(h, 0, "a", 50);
  Insert(h, 1, "b", 70);
  RECT r{};
  ASSERT_TRUE(SendMessageA(h, HDM_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&r)));
  EXPECT_EQ(r.left, 50);
  EXPECT_EQ(r.right, 120);
  EXPECT_EQ(r.top, 0);
  EXPECT_EQ(r.bottom, 20);
  EXPECT_FALSE(SendMessageA(h, HDM_GETITEMRECT, 2, reinterpret_cast<LPARAM>(&r)));

  RECT area{10, 30, 210, 230};
  WINDOWPOS pos{};
  HDLAYOUT layout{&area, &pos};
  // The control proposes its own position at the top of the area and moves the area's top down by
  // its height. With a height of 20, the top would go from 30 to 50.
  ASSERT_TRUE(SendMessageA(h, HDM_LAYOUT, 0, reinterpret_cast<LPARAM>(&layout)));
  EXPECT_EQ(pos.x, 10);
  EXPECT_EQ(pos.y, 30);
  EXPECT_EQ(pos.cx, 200);
  EXPECT_GT(pos.cy, 0);
  EXPECT_EQ(area.top, 30 + pos.cy);

  // A hidden header takes no room.
  HWND hidden = Make(HDS_HIDDEN);
  RECT area2{0, 0, 100, 100};
  HDLAYOUT layout2{&area2, &pos};
  // pos still holds the non-zero height from the previous call, so the control has to write the 0
  // itself.
  ASSERT_TRUE(SendMessageA(hidden, HDM_LAYOUT, 0, reinterpret_cast<LPARAM>(&layout2)));
  EXPECT_EQ(pos.cy, 0);
  EXPECT_EQ(area2.top, 0);
}

// A veto of the first notice must stop the drag completely: no tracking or end notice follows, and
// the width stays at 50 despite the move and release.
TEST_F(HeaderControlTest, BeginTrackVetoHolds) {
  HWND h = Make(HDS_FULLDRAG);
  Insert(h, 0, "a", 50);
  log_.vetoCode = HDN_BEGINTRACKA;
  SendMessageA(h, WM_LBUTTONDOWN, 0, At(50, 5));
  SendMessageA(h, WM_MOUSEMOVE, 0, At(90, 5));
  SendMessageA(h, WM_LBUTTONUP, 0, At(90, 5));
  ASSERT_EQ(log_.notices.size(), 1u);
  EXPECT_EQ(log_.notices[0].code, HDN_BEGINTRACKA);
  EXPECT_EQ(log_.notices[0].item, 0);
  EXPECT_EQ(log_.notices[0].width, 50);
  EXPECT_EQ(Width(h, 0), 50);
}

TEST_F(HeaderControlTest, DragReportsWidthsAndAppliesTheLast) {
  for (const bool fullDrag : {false, true}) {
    log_.notices.clear();
    HWND h = Make(fullDrag ? HDS_FULLDRAG : 0);
    Insert(h, 0, "a", 50);
    Insert(h, 1, "b", 40);
    // The press is 2 pixels right of the edge, and that offset must not count. The width is the
    // starting 40 plus the distance moved: 112 - 92 gives 60, and going back to 0 gives -52, which
    // is held at 0.
    SendMessageA(h, WM_LBUTTONDOWN, 0, At(92, 5));  // divider of b at 90
    SendMessageA(h, WM_MOUSEMOVE, 0, At(112, 5));
    // With HDS_FULLDRAG the column follows the mouse; without it the width is applied when the
    // button is released. The notices are the same in both styles.
    EXPECT_EQ(Width(h, 1), fullDrag ? 60 : 40);
    SendMessageA(h, WM_MOUSEMOVE, 0, At(0, 5));  // past the left edge: 0
    SendMessageA(h, WM_LBUTTONUP, 0, At(0, 5));
    EXPECT_EQ(Width(h, 1), 0);
    EXPECT_EQ(Width(h, 0), 50);
    ASSERT_EQ(log_.notices.size(), 4u);
    const Notice want[] = {{HDN_BEGINTRACKA, 1, 40}, {HDN_TRACKA, 1, 60}, {HDN_TRACKA, 1, 0}, {HDN_ENDTRACKA, 1, 0}};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(log_.notices[i].code, want[i].code) << i;
      EXPECT_EQ(log_.notices[i].item, want[i].item) << i;
      EXPECT_EQ(log_.notices[i].width, want[i].width) << i;
    }
    // After the button is up, moves track nothing.
    SendMessageA(h, WM_MOUSEMOVE, 0, At(150, 5));
    EXPECT_EQ(log_.notices.size(), 4u);
    DestroyWindow(h);
  }
}

TEST_F(HeaderControlTest, TrackAnswerStopsTheDragAtTheLastAcceptedWidth) {
  HWND h = Make(HDS_FULLDRAG);
  Insert(h, 0, "a", 50);
  log_.vetoCode = HDN_TRACKA;
  log_.vetoAfter = 1;
  SendMessageA(h, WM_LBUTTONDOWN, 0, At(50, 5));
  SendMessageA(h, WM_MOUSEMOVE, 0, At(60, 5));  // accepted: 60
  SendMessageA(h, WM_MOUSEMOVE, 0, At(80, 5));  // answered 1: the drag ends
  SendMessageA(h, WM_MOUSEMOVE, 0, At(90, 5));
  SendMessageA(h, WM_LBUTTONUP, 0, At(90, 5));
  // The second tracking notice is the refused one. The move to 90 adds no third, and the drag is
  // closed by a single end notice that reports the accepted 60, not the refused 80.
  EXPECT_EQ(Codes(), (std::vector<UINT>{HDN_BEGINTRACKA, HDN_TRACKA, HDN_TRACKA, HDN_ENDTRACKA}));
  EXPECT_EQ(log_.notices.back().width, 60);
  EXPECT_EQ(Width(h, 0), 60);
}

TEST_F(HeaderControlTest, ClicksAndDoubleClicks) {
  HWND h = Make(HDS_BUTTONS);
  Insert(h, 0, "a", 50);
  Insert(h, 1, "b", 50);
  SendMessageA(h, WM_LBUTTONDOWN, 0, At(70, 5));
  SendMessageA(h, WM_LBUTTONUP, 0, At(72, 5));
  // Released over another item: no click.
  SendMessageA(h, WM_LBUTTONDOWN, 0, At(10, 5));
  SendMessageA(h, WM_LBUTTONUP, 0, At(70, 5));
  SendMessageA(h, WM_LBUTTONDBLCLK, 0, At(10, 5));
  // 49 lies within item 0 but also within the catch range of its edge at 50, so the double click
  // counts for the divider.
  SendMessageA(h, WM_LBUTTONDBLCLK, 0, At(49, 5));
  SendMessageA(h, WM_RBUTTONUP, 0, At(10, 5));
  EXPECT_EQ(Codes(), (std::vector<UINT>{HDN_ITEMCLICKA, HDN_ITEMDBLCLICKA, HDN_DIVIDERDBLCLICKA, NM_RCLICK}));
  EXPECT_EQ(log_.notices[0].item, 1);
  EXPECT_EQ(log_.notices[1].item, 0);
  EXPECT_EQ(log_.notices[2].item, 0);

  // Without the buttons style a header item is no button.
  HWND flat = Make(0);
  Insert(flat, 0, "a", 50);
  log_.notices.clear();
  SendMessageA(flat, WM_LBUTTONDOWN, 0, At(10, 5));
  SendMessageA(flat, WM_LBUTTONUP, 0, At(10, 5));
  EXPECT_TRUE(log_.notices.empty());
}

// The parent may change the columns while a drag is under way. Once item 1 is gone its index is
// out of range, so the drag has to be dropped silently: no further notices, and item 0 keeps its
// width.
TEST_F(HeaderControlTest, ParentDeletingColumnsDuringADragIsSafe) {
  HWND h = Make(HDS_FULLDRAG);
  Insert(h, 0, "a", 50);
  Insert(h, 1, "b", 50);
  SendMessageA(h, WM_LBUTTONDOWN, 0, At(100, 5));
  SendMessageA(h, HDM_DELETEITEM, 1, 0);  // the dragged column goes away
  SendMessageA(h, WM_MOUSEMOVE, 0, At(120, 5));
  SendMessageA(h, WM_LBUTTONUP, 0, At(120, 5));
  EXPECT_EQ(Codes(), (std::vector<UINT>{HDN_BEGINTRACKA}));
  EXPECT_EQ(Width(h, 0), 50);
}

TEST_F(HeaderControlTest, OwnerDrawnItemsGoToTheParent) {
  HWND h = Make(0);
  Insert(h, 0, "plain", 40);
  Insert(h, 1, "", 60, 0x1234, HDF_OWNERDRAW | HDF_STRING);
  uint32_t* px = nullptr;
  HBITMAP dib = qorhs::testing::Dib32(300, 20, &px);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, dib);
  // Paints into the given DC, so the header can be tested without being visible. Of the two items,
  // only the one with HDF_OWNERDRAW may reach the parent.
  SendMessageA(h, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), 0);
  ASSERT_EQ(log_.draws.size(), 1u);
  const DRAWITEMSTRUCT& d = log_.draws[0];
  EXPECT_EQ(d.CtlType, ODT_HEADER);
  EXPECT_EQ(d.CtlID, 77u);
  EXPECT_EQ(d.itemID, 1u);
  EXPECT_EQ(d.itemData, 0x1234u);
  EXPECT_EQ(d.hDC, dc);
  EXPECT_EQ(d.hwndItem, h);
  // The rectangle starts where the 40 pixel wide plain item ends and reaches 40 + 60 = 100.
  EXPECT_EQ(d.rcItem.left, 40);
  EXPECT_EQ(d.rcItem.right, 100);
  // A bitmap cannot be deleted properly while it is selected into a DC, so the old one goes back
  // first.
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(dib);
}

TEST_F(HeaderControlTest, PlainTextStaysInsideItsColumn) {
  plat::testing::UseTestFont font;
  HWND h = Make(0);
  HFONT f = CreateFontA(-10, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, "QORHS Test");
  SendMessageA(h, WM_SETFONT, reinterpret_cast<WPARAM>(f), 0);
  Insert(h, 0, "WWWWWWWWWWWWWWWWWWWW", 40);  // far wider than its column
  Insert(h, 1, "", 60);
  uint32_t* px = nullptr;
  HBITMAP dib = qorhs::testing::Dib32(300, 20, &px);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, dib);
  SendMessageA(h, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), 0);
  // Row 5 at x = 200 lies right of both columns, which end at 100, so this pixel shows the bare
  // background.
  const uint32_t face = px[5 * 300 + 200] & 0xFFFFFFu;
  // Counts pixels whose lowest colour byte is below 0x80. The divider's 0xA0 is above that limit,
  // so the line at x = 39 is not mistaken for text that spilled over.
  auto darkIn = [&](int x0, int x1) {
    int dark = 0;
    for (int y = 2; y < 18; ++y)
      for (int x = x0; x < x1; ++x)
        if ((px[y * 300 + x] & 0xFFu) < 0x80u) ++dark;
    return dark;
  };
  EXPECT_EQ(face, 0xF0F0F0u);
  EXPECT_GT(darkIn(6, 39), 0);   // the text in its column
  EXPECT_EQ(darkIn(39, 100), 0);  // cut at the divider line
  // The divider line at the column's right edge.
  EXPECT_EQ(px[5 * 300 + 39] & 0xFFFFFFu, 0xA0A0A0u);
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(dib);
  DestroyWindow(h);
  // WM_SETFONT does not pass ownership of the font to the control. The test deletes it, and does
  // so after the window that uses it is gone.
  DeleteObject(f);
}

}  // namespace header_control_test
