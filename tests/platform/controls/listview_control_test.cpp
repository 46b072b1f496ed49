// The list-view control window: rows, sub-item texts, states and searches,
// columns in the child header, views, the callback sort and the deletion
// notices (all rows, and at destruction).
#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/listview.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/testing/dib.h"

namespace listview_control_test {

// Exercises the list-view control by messages and checks its answers, its painted pixels and the
// notices it sends to its parent. The parent's procedure sorts notices by kind into a log:
// custom-draw stages, label editing and the rest. It takes its answers from fields of the same
// log, so a test sets an answer first, sends a message and then reads the record. A global pointer
// joins the procedure to the running test's log between set-up and tear-down. Rows are mostly
// recognised by their parameter value, which travels with them through insertion, sorting and
// deletion.
struct ListNotice {
  UINT code;
  int row;
  LPARAM param;
};
struct ListParentLog {
  // Custom-draw and label-editing notices go to their own lists below and never appear here.
  std::vector<ListNotice> notices;
  // Non-zero tells the list to leave out the notices for the single rows.
  LRESULT deleteAllAnswer = 0;
  // When set, the next general notice makes the parent insert a row into this window from inside
  // the notice. The procedure clears it after one use.
  HWND insertFromNotice = nullptr;
  LRESULT insertResult = 0;
  // Non-zero forbids the editing.
  LRESULT beginAnswer = 0;
  // Non-zero accepts the edited text; zero leaves the row's old text.
  LRESULT endAnswer = 0;
  std::vector<std::string> labels;  // "begin row param text" / "end row param text|null"
  std::vector<std::string> draws;   // "stage row"
  // Item stages arrive only if this contains CDRF_NOTIFYITEMDRAW; with the default the parent sees
  // one stage per painting.
  LRESULT prepaintAnswer = CDRF_DODEFAULT;
  LRESULT itemAnswer = CDRF_DODEFAULT;
};
ListParentLog* g_list = nullptr;

// Both windows of a notice share only the leading NMHDR, so the code decides which structure the
// parameter points to. Custom drawing and label editing must be picked out before the general
// branch, which reads the parameter as NMLISTVIEW.
LRESULT ListParentProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_NOTIFY && g_list != nullptr) {
    const auto* hdr = reinterpret_cast<const NMHDR*>(l);
    if (hdr->code == NM_CUSTOMDRAW) {
      auto* cd = reinterpret_cast<NMLVCUSTOMDRAW*>(l);
      // The item bit in the stage tells whether the item number means anything; stages for the
      // whole control are logged with row -1.
      const DWORD stage = cd->nmcd.dwDrawStage;
      g_list->draws.push_back(std::to_string(stage) + " " +
                              std::to_string(stage & CDDS_ITEM ? static_cast<int>(cd->nmcd.dwItemSpec) : -1));
      if (stage == CDDS_PREPAINT) return g_list->prepaintAnswer;
      if (stage == CDDS_ITEMPREPAINT) {
        // A COLORREF keeps red in its low byte, so this shows up as 0xFF0000 in the pixel checks.
        // Only row 1 is coloured, so its neighbours show what the list does by itself.
        if (cd->nmcd.dwItemSpec == 1) cd->clrTextBk = 0x000000FF;  // red
        return g_list->itemAnswer;
      }
      return 0;
    }
    if (hdr->code == LVN_BEGINLABELEDITA || hdr->code == LVN_ENDLABELEDITA) {
      const auto* info = reinterpret_cast<const NMLVDISPINFOA*>(l);
      const bool begin = hdr->code == LVN_BEGINLABELEDITA;
      // A cancelled editing arrives with a null text pointer, which is logged as the word null.
      g_list->labels.push_back(std::string(begin ? "begin " : "end ") + std::to_string(info->item.iItem) + " " +
                               std::to_string(info->item.lParam) + " " +
                               (info->item.pszText != nullptr ? info->item.pszText : "null"));
      return begin ? g_list->beginAnswer : g_list->endAnswer;
    }
    const auto* nm = reinterpret_cast<const NMLISTVIEW*>(l);
    g_list->notices.push_back({nm->hdr.code, nm->iItem, nm->lParam});
    if (g_list->insertFromNotice != nullptr) {
      LVITEMA it{};
      // Sent while the list is still handling the deletion that caused the notice. The zeroed item
      // asks for an empty row at index 0.
      g_list->insertResult = SendMessageA(g_list->insertFromNotice, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&it));
      g_list->insertFromNotice = nullptr;
    }
    return nm->hdr.code == LVN_DELETEALLITEMS ? g_list->deleteAllAnswer : 0;
  }
  return DefWindowProcA(h, m, w, l);
}

// The header's own visibility (the list itself is not shown).
bool Shown(HWND w) { return (GetWindowLongPtrA(w, GWL_STYLE) & WS_VISIBLE) != 0; }

class ListViewControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plat::RegisterListViewControlClass());
    // A class name can be registered once per process, so the static keeps the first result for
    // all later tests.
    static const bool registered = [] {
      WNDCLASSEXA wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = ListParentProc;
      wc.lpszClassName = "ListTestParent";
      return RegisterClassExA(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    g_list = &log_;
    parent_ = CreateWindowExA(0, "ListTestParent", "", WS_POPUP, 0, 0, 400, 400, nullptr, nullptr, nullptr, nullptr);
    // The child is 300 by 200 pixels and starts in icon view; the row rectangles, page size and
    // click points in the tests rest on this size.
    list_ = CreateWindowExA(0, WC_LISTVIEWA, "", WS_CHILD | LVS_ICON | LVS_NOSORTHEADER, 0, 0, 300, 200, parent_,
                            reinterpret_cast<HMENU>(static_cast<uintptr_t>(5)), nullptr, nullptr);
    ASSERT_NE(list_, nullptr);
  }
  void TearDown() override {
    // Takes the list down with it, if a test has not already destroyed that. The log is still
    // connected, so the last deletion notices have somewhere to go.
    if (IsWindow(parent_)) DestroyWindow(parent_);
    g_list = nullptr;
  }
  // An index past the end appends, so tests pass 9 or 99 to mean last. Returns the index the row
  // really got, or -1.
  int Add(int index, const char* text, LPARAM param) {
    LVITEMA it{};
    it.mask = LVIF_TEXT | LVIF_PARAM;
    it.iItem = index;
    it.pszText = const_cast<char*>(text);
    it.lParam = param;
    return static_cast<int>(SendMessageA(list_, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&it)));
  }
  std::string Text(int row, int sub, int room = 64) {
    // One extra byte behind the announced room works as a guard: if the list writes past
    // cchTextMax, the Z there is gone and the check below fails.
    std::vector<char> buf(static_cast<size_t>(room) + 1, 'Z');
    LVITEMA it{};
    it.iSubItem = sub;
    it.pszText = buf.data();
    it.cchTextMax = room;
    SendMessageA(list_, LVM_GETITEMTEXTA, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&it));
    EXPECT_EQ(buf[static_cast<size_t>(room)], 'Z');
    return buf.data();
  }
  // Only the bits in the mask change; the others keep their value. Row -1 addresses all rows.
  void SetState(int row, UINT state, UINT mask) {
    LVITEMA it{};
    it.state = state;
    it.stateMask = mask;
    SendMessageA(list_, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&it));
  }
  // Reads the parameters from top to bottom, which shows the current row order without relying on
  // texts.
  std::vector<LPARAM> Params() {
    std::vector<LPARAM> out;
    const int n = static_cast<int>(SendMessageA(list_, LVM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < n; ++i) {
      LVITEMA it{};
      it.mask = LVIF_PARAM;
      it.iItem = i;
      SendMessageA(list_, LVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it));
      out.push_back(it.lParam);
    }
    return out;
  }

  ListParentLog log_;
  HWND parent_ = nullptr;
  HWND list_ = nullptr;
};

TEST_F(ListViewControlTest, RowsTextsAndSearches) {
  EXPECT_EQ(Add(0, "b", 20), 0);
  EXPECT_EQ(Add(0, "a", 10), 0);
  // Index 9 lies past the two rows present, so the row is appended at 2.
  EXPECT_EQ(Add(9, "c", 30), 2);
  EXPECT_EQ(Params(), (std::vector<LPARAM>{10, 20, 30}));
  LVITEMA sub{};
  sub.iSubItem = 2;
  sub.pszText = const_cast<char*>("second");
  ASSERT_TRUE(SendMessageA(list_, LVM_SETITEMTEXTA, 1, reinterpret_cast<LPARAM>(&sub)));
  EXPECT_EQ(Text(1, 2), "second");
  // Sub-item 1 was never set, and setting sub-item 2 leaves it empty.
  EXPECT_EQ(Text(1, 1), "");
  EXPECT_EQ(Text(1, 0), "b");
  // Room for four characters includes the terminator, so three remain.
  EXPECT_EQ(Text(1, 2, 4), "sec");
  EXPECT_FALSE(SendMessageA(list_, LVM_SETITEMTEXTA, 7, reinterpret_cast<LPARAM>(&sub)));

  LVFINDINFOA find{LVFI_PARAM, nullptr, 30, {0, 0}, 0};
  EXPECT_EQ(SendMessageA(list_, LVM_FINDITEMA, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&find)), 2);
  // The search begins after the given row and does not wrap, so starting at row 2 misses row 2
  // itself. Starting at -1 covers all rows.
  EXPECT_EQ(SendMessageA(list_, LVM_FINDITEMA, 2, reinterpret_cast<LPARAM>(&find)), -1);
  find.lParam = 99;
  EXPECT_EQ(SendMessageA(list_, LVM_FINDITEMA, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&find)), -1);

  SetState(0, LVIS_SELECTED, LVIS_SELECTED);
  SetState(2, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  EXPECT_EQ(SendMessageA(list_, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 0);
  EXPECT_EQ(SendMessageA(list_, LVM_GETNEXTITEM, 0, LVNI_SELECTED), 2);
  EXPECT_EQ(SendMessageA(list_, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED), 2);
  // With LVNI_ABOVE the search runs upwards from row 2, past the unselected row 1, to row 0.
  EXPECT_EQ(SendMessageA(list_, LVM_GETNEXTITEM, 2, LVNI_SELECTED | LVNI_ABOVE), 0);
  EXPECT_EQ(SendMessageA(list_, LVM_GETITEMSTATE, 2, LVIS_SELECTED), LVIS_SELECTED);
  // -1 changes every row.
  SetState(-1, 0, LVIS_SELECTED);
  EXPECT_EQ(SendMessageA(list_, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), -1);
  // Programmatic changes notify nobody.
  EXPECT_TRUE(log_.notices.empty());
}

TEST_F(ListViewControlTest, DeletionNoticesForOneAllAndDestruction) {
  Add(0, "a", 10);
  Add(1, "b", 20);
  Add(2, "c", 30);
  ASSERT_TRUE(SendMessageA(list_, LVM_DELETEITEM, 1, 0));
  ASSERT_EQ(log_.notices.size(), 1u);
  EXPECT_EQ(log_.notices[0].code, LVN_DELETEITEM);
  EXPECT_EQ(log_.notices[0].row, 1);
  EXPECT_EQ(log_.notices[0].param, 20);
  EXPECT_FALSE(SendMessageA(list_, LVM_DELETEITEM, 5, 0));

  log_.notices.clear();
  ASSERT_TRUE(SendMessageA(list_, LVM_DELETEALLITEMS, 0, 0));
  // One notice for the whole operation comes first, then one for each of the two rows left, from
  // top to bottom.
  ASSERT_EQ(log_.notices.size(), 3u);
  EXPECT_EQ(log_.notices[0].code, LVN_DELETEALLITEMS);
  EXPECT_EQ(log_.notices[1].param, 10);
  EXPECT_EQ(log_.notices[2].param, 30);
  EXPECT_EQ(SendMessageA(list_, LVM_GETITEMCOUNT, 0, 0), 0);

  // A parent that answers the all-rows notice gets no per-row notices.
  Add(0, "x", 1);
  log_.notices.clear();
  log_.deleteAllAnswer = 1;
  ASSERT_TRUE(SendMessageA(list_, LVM_DELETEALLITEMS, 0, 0));
  // The single notice is the one for all rows; its non-zero answer silenced the rest.
  EXPECT_EQ(log_.notices.size(), 1u);

  log_.deleteAllAnswer = 0;
  Add(0, "y", 2);
  Add(1, "z", 3);
  log_.notices.clear();
  DestroyWindow(list_);
  // Two rows give three notices, as with deleting all rows: one ahead of them and then the rows in
  // order.
  ASSERT_EQ(log_.notices.size(), 3u);
  EXPECT_EQ(log_.notices[1].param, 2);
  EXPECT_EQ(log_.notices[2].param, 3);
}

TEST_F(ListViewControlTest, RowsCannotBeAddedFromADeletionNotice) {
  Add(0, "a", 10);
  log_.insertFromNotice = list_;
  ASSERT_TRUE(SendMessageA(list_, LVM_DELETEITEM, 0, 0));
  // The log's initial 0 would also be the index of a row inserted into an empty list, so -1 can
  // only come from a refusal.
  EXPECT_EQ(log_.insertResult, -1);
  EXPECT_EQ(SendMessageA(list_, LVM_GETITEMCOUNT, 0, 0), 0);
}

TEST_F(ListViewControlTest, ColumnsLiveInTheHeader) {
  HWND header = reinterpret_cast<HWND>(SendMessageA(list_, LVM_GETHEADER, 0, 0));
  ASSERT_NE(header, nullptr);
  EXPECT_FALSE(Shown(header));  // icon view
  LVCOLUMNA col{};
  col.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM | LVCF_FMT;
  col.pszText = const_cast<char*>("Name");
  col.cx = 120;
  // The sub-item a column shows is independent of the column's position: this is column 0 and it
  // shows sub-item 3.
  col.iSubItem = 3;
  EXPECT_EQ(SendMessageA(list_, LVM_INSERTCOLUMNA, 0, reinterpret_cast<LPARAM>(&col)), 0);
  // The list keeps no count apart from the header: the header itself must report the new column.
  EXPECT_EQ(SendMessageA(header, HDM_GETITEMCOUNT, 0, 0), 1);
  char text[8] = {};
  LVCOLUMNA get{};
  get.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
  get.pszText = text;
  get.cchTextMax = sizeof text;
  ASSERT_TRUE(SendMessageA(list_, LVM_GETCOLUMNA, 0, reinterpret_cast<LPARAM>(&get)));
  EXPECT_STREQ(text, "Name");
  EXPECT_EQ(get.cx, 120);
  EXPECT_EQ(get.iSubItem, 3);
  EXPECT_FALSE(SendMessageA(list_, LVM_GETCOLUMNA, 1, reinterpret_cast<LPARAM>(&get)));
  EXPECT_TRUE(SendMessageA(list_, LVM_DELETECOLUMN, 0, 0));
  // The only column is already gone, so there is nothing at index 0.
  EXPECT_FALSE(SendMessageA(list_, LVM_DELETECOLUMN, 0, 0));

  // The report view shows the header; any other view hides it.
  EXPECT_EQ(SendMessageA(list_, LVM_SETVIEW, LV_VIEW_DETAILS, 0), 1);
  EXPECT_EQ(SendMessageA(list_, LVM_GETVIEW, 0, 0), LV_VIEW_DETAILS);
  EXPECT_TRUE(Shown(header));
  EXPECT_EQ(SendMessageA(list_, LVM_SETVIEW, LV_VIEW_ICON, 0), 1);
  EXPECT_FALSE(Shown(header));
  // 7 is not a view; the request is refused and the icon view set before stays.
  EXPECT_EQ(SendMessageA(list_, LVM_SETVIEW, 7, 0), -1);
  EXPECT_EQ(SendMessageA(list_, LVM_GETVIEW, 0, 0), LV_VIEW_ICON);
}

// Report view: the header follows the list's width, and each row fills
// only its columns: column 0 with the label's colours (the selection), the
// sub-item columns with the list's text background, the rest of the row
// with the list's background.
TEST_F(ListViewControlTest, ReportRowsFillTheirColumnsUnderAHeaderAsWideAsTheList) {
  HWND header = reinterpret_cast<HWND>(SendMessageA(list_, LVM_GETHEADER, 0, 0));
  ASSERT_NE(header, nullptr);
  SendMessageA(list_, LVM_SETVIEW, LV_VIEW_DETAILS, 0);
  // Resizing the list alone must lay out the header again; nothing is sent to the header itself.
  SetWindowPos(list_, nullptr, 0, 0, 250, 200, SWP_NOZORDER | SWP_NOMOVE);
  RECT bar{};
  GetClientRect(header, &bar);
  EXPECT_EQ(bar.right, 250);
  EXPECT_EQ(bar.bottom, 20);
  for (int i = 0; i < 2; ++i) {
    LVCOLUMNA col{};
    col.mask = LVCF_WIDTH | LVCF_SUBITEM;
    // Column 0 covers x from 0 to 79 and column 1 from 80 to 159, which leaves 160 to 249 as the
    // rest of the row.
    col.cx = 80;
    col.iSubItem = i;
    SendMessageA(list_, LVM_INSERTCOLUMNA, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&col));
  }
  // Empty texts keep glyphs out of the sampled pixels.
  Add(0, "", 1);
  Add(1, "", 2);
  SetState(1, LVIS_SELECTED, LVIS_SELECTED);
  SendMessageA(list_, LVM_SETTEXTBKCOLOR, 0, 0x0000FF00);  // green
  uint32_t* px = nullptr;
  HBITMAP dib = qorhs::testing::Dib32(250, 200, &px);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, dib);
  SendMessageA(list_, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), 0);
  // Rows lie below the 20-pixel header, 20 pixels each; as 0xRRGGBB.
  auto at = [&](int x, int row) { return px[(20 + row * 20 + 10) * 250 + x] & 0xFFFFFF; };
  EXPECT_EQ(at(40, 0), 0x00FF00u);
  EXPECT_EQ(at(120, 0), 0x00FF00u);
  EXPECT_EQ(at(200, 0), 0xFFFFFFu);
  EXPECT_EQ(at(40, 1), 0x0078D7u);
  // The selection covers column 0 only, so the second column of the selected row keeps the text
  // background.
  EXPECT_EQ(at(120, 1), 0x00FF00u);
  EXPECT_EQ(at(200, 1), 0xFFFFFFu);
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(dib);
}

// The third argument is the value sent along with LVM_SORTITEMS: positive sorts upwards, anything
// else downwards.
int CompareByParam(LPARAM a, LPARAM b, LPARAM data) {
  return data > 0 ? static_cast<int>(a - b) : static_cast<int>(b - a);
}
// Contradicts itself on purpose of the test: for (2, 5) it gives 29 % 3 - 1 = 1 and for (5, 2) 41
// % 3 - 1 = 1, so each claims to follow the other.
int CompareNonsense(LPARAM a, LPARAM b, LPARAM) { return (a * 7 + b * 3) % 3 - 1; }

TEST_F(ListViewControlTest, CallbackSortKeepsEveryRow) {
  for (LPARAM v : {3, 1, 4, 5, 2}) Add(99, "r", v);
  ASSERT_TRUE(SendMessageA(list_, LVM_SORTITEMS, 1, reinterpret_cast<LPARAM>(CompareByParam)));
  EXPECT_EQ(Params(), (std::vector<LPARAM>{1, 2, 3, 4, 5}));
  ASSERT_TRUE(SendMessageA(list_, LVM_SORTITEMS, 0, reinterpret_cast<LPARAM>(CompareByParam)));
  EXPECT_EQ(Params(), (std::vector<LPARAM>{5, 4, 3, 2, 1}));
  // No order is expected from a contradictory comparison, but the sort must come to an end and
  // lose or double no row. Sorting the parameters afterwards checks just that.
  ASSERT_TRUE(SendMessageA(list_, LVM_SORTITEMS, 0, reinterpret_cast<LPARAM>(CompareNonsense)));
  std::vector<LPARAM> p = Params();
  std::sort(p.begin(), p.end());
  EXPECT_EQ(p, (std::vector<LPARAM>{1, 2, 3, 4, 5}));
  // Without a callback there is nothing to compare with, and the sort is refused.
  EXPECT_FALSE(SendMessageA(list_, LVM_SORTITEMS, 0, 0));
}

RECT RowPart(HWND list, int row, int part) {
  // LVM_GETITEMRECT reads the wanted part from the left field and then overwrites the whole
  // rectangle. A refusal turns into four times -1, which no real row has.
  RECT r{part, 0, 0, 0};
  if (!SendMessageA(list, LVM_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&r))) return {-1, -1, -1, -1};
  return r;
}
bool Same(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
LVHITTESTINFO Hit(HWND list, int x, int y) {
  LVHITTESTINFO info{};
  info.pt = {x, y};
  // The answer of the message replaces the row number; the flags are those the list wrote into the
  // structure.
  info.iItem = static_cast<int>(SendMessageA(list, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&info)));
  return info;
}

TEST_F(ListViewControlTest, RowGeometryFollowsImageListAndHeader) {
  for (int i = 0; i < 3; ++i) Add(i, "r", i + 1);
  // No image list: 20-pixel lines, no icon part.
  EXPECT_TRUE(Same(RowPart(list_, 1, LVIR_BOUNDS), {0, 20, 300, 40}));
  // Without images the icon part has no width but keeps the row's height.
  EXPECT_TRUE(Same(RowPart(list_, 1, LVIR_ICON), {0, 20, 0, 40}));
  EXPECT_TRUE(Same(RowPart(list_, 3, LVIR_BOUNDS), {-1, -1, -1, -1}));
  EXPECT_TRUE(Same(RowPart(list_, 0, 7), {-1, -1, -1, -1}));

  HIMAGELIST small = ImageList_Create(36, 28, ILC_COLOR16 | ILC_MASK, 0, 0);
  ASSERT_NE(small, nullptr);
  // The answer is the list held before, and there was none.
  EXPECT_EQ(SendMessageA(list_, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(small)), 0);
  EXPECT_EQ(SendMessageA(list_, LVM_GETIMAGELIST, LVSIL_SMALL, 0), reinterpret_cast<LRESULT>(small));
  // Icon view without a normal list uses the small one: 32-pixel lines.
  EXPECT_TRUE(Same(RowPart(list_, 1, LVIR_ICON), {0, 32, 36, 64}));
  // The label begins where the 36-pixel icon ends and runs to the right edge.
  EXPECT_TRUE(Same(RowPart(list_, 1, LVIR_LABEL), {36, 32, 300, 64}));
  // The report view's header pushes the rows down by its height.
  SendMessageA(list_, LVM_SETVIEW, LV_VIEW_DETAILS, 0);
  EXPECT_TRUE(Same(RowPart(list_, 0, LVIR_BOUNDS), {0, 20, 300, 52}));

  // Below the 20-pixel header the rows cover y 20 to 51, 52 to 83 and 84 to 115. The points sit on
  // the edges: x = 36 is the first pixel of the label, 299 the last one of the row, and 300 is
  // already outside.
  const struct {
    int x, y;
    int row;
    UINT flags;
  } kHits[] = {
      {5, 10, -1, LVHT_NOWHERE},        // on the header
      {5, 25, 0, LVHT_ONITEMICON},      //
      {36, 60, 1, LVHT_ONITEMLABEL},    //
      {299, 115, 2, LVHT_ONITEMLABEL},  //
      {10, 120, -1, LVHT_NOWHERE},      // below the last row
      {300, 25, -1, LVHT_NOWHERE},      // right of the rows
  };
  for (const auto& h : kHits) {
    const LVHITTESTINFO info = Hit(list_, h.x, h.y);
    EXPECT_EQ(info.iItem, h.row) << h.x << "," << h.y;
    EXPECT_EQ(info.flags, h.flags) << h.x << "," << h.y;
  }
  // Replacing answers the old list, which the caller now owns; the list
  // destroys the one it holds.
  HIMAGELIST other = ImageList_Create(16, 16, ILC_COLOR16, 0, 0);
  EXPECT_EQ(SendMessageA(list_, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(other)),
            reinterpret_cast<LRESULT>(small));
  // This succeeds only if the list view let go of the old image list without destroying it.
  EXPECT_TRUE(ImageList_Destroy(small));
  EXPECT_EQ(ImageList_Create(0, 16, 0, 0, 0), nullptr);
}

TEST_F(ListViewControlTest, EnsureVisibleScrollsTheLeast) {
  for (int i = 0; i < 30; ++i) Add(i, "r", i + 1);
  EXPECT_EQ(SendMessageA(list_, LVM_GETCOUNTPERPAGE, 0, 0), 10);  // 200 pixels of 20-pixel lines
  // Ten rows fit, and the steps follow on from each other. Row 15 below the view becomes the last
  // visible one, so the top is 15 - 9 = 6; row 12 is then already in view; row 3 above the view
  // becomes the top itself.
  const struct {
    int row;
    int top;
  } kSteps[] = {{5, 0}, {15, 6}, {12, 6}, {3, 3}, {29, 20}};
  for (const auto& step : kSteps) {
    EXPECT_TRUE(SendMessageA(list_, LVM_ENSUREVISIBLE, static_cast<WPARAM>(step.row), FALSE));
    EXPECT_EQ(SendMessageA(list_, LVM_GETTOPINDEX, 0, 0), step.top) << step.row;
  }
  EXPECT_FALSE(SendMessageA(list_, LVM_ENSUREVISIBLE, 30, FALSE));
  // Geometry and hit tests follow the scroll position.
  EXPECT_TRUE(Same(RowPart(list_, 20, LVIR_BOUNDS), {0, 0, 300, 20}));
  // With the top at 20, y = 25 lies in the second visible line.
  EXPECT_EQ(Hit(list_, 5, 25).iItem, 21);
}

TEST_F(ListViewControlTest, LeftClickSelectsTheRowAlone) {
  for (int i = 0; i < 3; ++i) Add(i, "r", i + 1);
  SetState(0, LVIS_SELECTED, LVIS_SELECTED);
  SetState(2, LVIS_SELECTED, LVIS_SELECTED);
  // y = 30 is in row 1, between the two rows selected beforehand, so both have to lose their
  // selection.
  SendMessageA(list_, WM_LBUTTONDOWN, MK_LBUTTON, static_cast<LPARAM>(10 | (30 << 16)));
  EXPECT_EQ(SendMessageA(list_, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 1);
  EXPECT_EQ(SendMessageA(list_, LVM_GETNEXTITEM, 1, LVNI_SELECTED), -1);
  EXPECT_EQ(SendMessageA(list_, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED), 1);
  // The three rows end at y = 60, so this click hits none and clears the selection.
  SendMessageA(list_, WM_LBUTTONDOWN, MK_LBUTTON, static_cast<LPARAM>(10 | (150 << 16)));
  EXPECT_EQ(SendMessageA(list_, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), -1);
}

// Rows 0..5 with rows 1 and 4 selected and row 1 the anchor, then one
// click with keys on a row (or below the rows): the selected rows after.
TEST_F(ListViewControlTest, CtrlAndShiftClicksSelectSeveralRows) {
  const struct {
    DWORD style;
    WPARAM keys;
    int row;  // -1: below the rows
    std::vector<int> selected;
    int focused;
  } kCases[] = {
      {0, MK_CONTROL, 3, {1, 3, 4}, 3},            // Ctrl adds
      {0, MK_CONTROL, 4, {1}, 4},                  // Ctrl takes away
      {0, MK_SHIFT, 3, {1, 2, 3}, 3},              // Shift: anchor to row
      {0, MK_SHIFT, 0, {0, 1}, 0},                 // upwards too
      {0, MK_SHIFT | MK_CONTROL, 2, {1, 2, 4}, 2}, // both: the range is added
      {0, MK_CONTROL, -1, {1, 4}, 1},              // Ctrl on no row keeps all
      {0, 0, -1, {}, 1},                           // a plain click there clears
      {LVS_SINGLESEL, MK_CONTROL, 3, {3}, 3},      // one row only
      {LVS_SINGLESEL, MK_SHIFT, 5, {5}, 5},
  };
  for (const auto& c : kCases) {
    // The cases share one list, so rows, selection and focus are built anew for each.
    SendMessageA(list_, LVM_DELETEALLITEMS, 0, 0);
    // This replaces the whole style word, so the styles from creation have to be repeated beside
    // the one under test.
    SetWindowLongPtrA(list_, GWL_STYLE, WS_CHILD | LVS_ICON | LVS_NOSORTHEADER | c.style);
    for (int i = 0; i < 6; ++i) Add(i, "r", i + 1);
    auto click = [&](WPARAM keys, int row) {
      // Six rows end at y = 120, so 190 is below them but still inside the list; other clicks land
      // five pixels into their row.
      const int y = row < 0 ? 190 : row * 20 + 5;
      SendMessageA(list_, WM_LBUTTONDOWN, MK_LBUTTON | keys, static_cast<LPARAM>(10 | (y << 16)));
    };
    click(0, 1);              // selects row 1 alone, the anchor
    click(MK_CONTROL, 4);     // adds row 4 (and moves the anchor there)
    click(MK_CONTROL, 1);     // flips row 1 off ...
    click(MK_CONTROL, 1);     // ... and on again: row 1 is the anchor
    if (c.style & LVS_SINGLESEL) {
      // With LVS_SINGLESEL the Ctrl clicks cannot build up two rows, so a plain click brings row 1
      // back as the starting point.
      click(0, 1);
    }
    click(c.keys, c.row);
    std::vector<int> selected;
    // Each search continues after the row found last, and -1 ends the loop, so the rows are
    // collected in ascending order.
    for (int r = -1; (r = static_cast<int>(SendMessageA(list_, LVM_GETNEXTITEM, static_cast<WPARAM>(r),
                                                       LVNI_SELECTED))) >= 0;)
      selected.push_back(r);
    EXPECT_EQ(selected, c.selected) << c.style << " " << c.keys << " " << c.row;
    EXPECT_EQ(SendMessageA(list_, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_FOCUSED), c.focused)
        << c.style << " " << c.keys << " " << c.row;
  }
}

TEST_F(ListViewControlTest, TheVerticalBarHoldsTheTopRow) {
  for (int i = 0; i < 30; ++i) Add(i, "r", i + 1);
  // The fields start with values that cannot be right, so a field the list fails to report is
  // noticed.
  SCROLLINFO info{sizeof(SCROLLINFO), SIF_ALL, -1, -1, 99, -1, -1};
  ASSERT_TRUE(SendMessageA(list_, LVM_ENSUREVISIBLE, 15, FALSE));
  ASSERT_TRUE(GetScrollInfo(list_, SB_VERT, &info));
  EXPECT_EQ(info.nMin, 0);
  // The range names the last row, not the row count; together with the page of 10 it allows tops
  // from 0 to 29 - 10 + 1 = 20.
  EXPECT_EQ(info.nMax, 29);
  EXPECT_EQ(info.nPage, 10u);
  EXPECT_EQ(info.nPos, 6);
  // Each step starts from the top the one before it left, so their order matters. The second page
  // down would reach 26 and stops at 20. Thumb codes carry the wanted position in the high word.
  const struct {
    WPARAM code;
    int top;
  } kSteps[] = {
      {SB_LINEDOWN, 7}, {SB_LINEUP, 6}, {SB_PAGEDOWN, 16}, {SB_PAGEDOWN, 20},  // no further than the last page
      {SB_TOP, 0},      {SB_LINEUP, 0}, {SB_BOTTOM, 20},   {SB_PAGEUP, 10},
      {SB_THUMBTRACK | (13u << 16), 13},                   {SB_THUMBPOSITION | (3u << 16), 3},
  };
  for (const auto& step : kSteps) {
    SendMessageA(list_, WM_VSCROLL, step.code, 0);
    EXPECT_EQ(SendMessageA(list_, LVM_GETTOPINDEX, 0, 0), step.top) << step.code;
    EXPECT_EQ(GetScrollPos(list_, SB_VERT), step.top) << step.code;
  }
  // Moving the bar moves the rows: row 8 is the first one in view.
  EXPECT_EQ(SetScrollPos(list_, SB_VERT, 8, TRUE), 3);
  EXPECT_EQ(SendMessageA(list_, LVM_GETTOPINDEX, 0, 0), 8);
  EXPECT_TRUE(Same(RowPart(list_, 8, LVIR_BOUNDS), {0, 0, 300, 20}));
  // Fewer rows pull the top back to the last page.
  for (int i = 29; i >= 12; --i) SendMessageA(list_, LVM_DELETEITEM, static_cast<WPARAM>(i), 0);
  EXPECT_EQ(SendMessageA(list_, LVM_GETTOPINDEX, 0, 0), 2);
}

TEST_F(ListViewControlTest, PressAndMoveBeginsADragOnce) {
  for (int i = 0; i < 3; ++i) Add(i, "r", 10 * (i + 1));
  auto at = [](int x, int y) { return static_cast<LPARAM>(x | (y << 16)); };
  // Picks out the drag notices only, since the deletions in this test add notices of their own.
  auto drags = [&] {
    std::vector<std::string> out;
    for (const auto& n : log_.notices)
      if (n.code == LVN_BEGINDRAG || n.code == LVN_BEGINRDRAG)
        out.push_back(std::string(n.code == LVN_BEGINDRAG ? "left " : "right ") + std::to_string(n.row) + " " +
                      std::to_string(n.param));
    return out;
  };
  // Within the drag distance nothing begins; past it once only.
  SendMessageA(list_, WM_LBUTTONDOWN, MK_LBUTTON, at(10, 25));
  SendMessageA(list_, WM_MOUSEMOVE, MK_LBUTTON, at(11, 26));
  EXPECT_TRUE(drags().empty());
  SendMessageA(list_, WM_MOUSEMOVE, MK_LBUTTON, at(30, 60));
  SendMessageA(list_, WM_MOUSEMOVE, MK_LBUTTON, at(40, 70));
  EXPECT_EQ(drags(), (std::vector<std::string>{"left 1 20"}));
  // Released first, or moved without the button: no drag.
  SendMessageA(list_, WM_LBUTTONDOWN, MK_LBUTTON, at(10, 5));
  SendMessageA(list_, WM_LBUTTONUP, 0, at(10, 5));
  SendMessageA(list_, WM_MOUSEMOVE, MK_LBUTTON, at(50, 50));
  SendMessageA(list_, WM_LBUTTONDOWN, MK_LBUTTON, at(10, 5));
  // A move that reports no button ends the press, so the next move with the button down starts
  // nothing.
  SendMessageA(list_, WM_MOUSEMOVE, 0, at(50, 50));
  SendMessageA(list_, WM_MOUSEMOVE, MK_LBUTTON, at(60, 60));
  // A press below the rows drags nothing.
  SendMessageA(list_, WM_LBUTTONDOWN, MK_LBUTTON, at(10, 150));
  SendMessageA(list_, WM_MOUSEMOVE, MK_LBUTTON, at(60, 60));
  EXPECT_EQ(drags().size(), 1u);
  // The right button; the row it names is where the pressed row is now.
  SendMessageA(list_, WM_RBUTTONDOWN, MK_RBUTTON, at(10, 45));
  SendMessageA(list_, LVM_DELETEITEM, 0, 0);
  SendMessageA(list_, WM_MOUSEMOVE, MK_RBUTTON, at(10, 80));
  EXPECT_EQ(drags(), (std::vector<std::string>{"left 1 20", "right 1 30"}));
  // A pressed row that went drags nothing.
  SendMessageA(list_, WM_LBUTTONDOWN, MK_LBUTTON, at(10, 5));
  SendMessageA(list_, LVM_DELETEITEM, 0, 0);
  SendMessageA(list_, WM_MOUSEMOVE, MK_LBUTTON, at(10, 80));
  EXPECT_EQ(drags().size(), 2u);
}

TEST_F(ListViewControlTest, ColoursAreKept) {
  const struct {
    UINT set, get;
    DWORD initial;
  } kColours[] = {{LVM_SETBKCOLOR, LVM_GETBKCOLOR, 0xFFFFFF},
                  {LVM_SETTEXTCOLOR, LVM_GETTEXTCOLOR, 0},
                  {LVM_SETTEXTBKCOLOR, LVM_GETTEXTBKCOLOR, 0xFFFFFF}};
  for (const auto& c : kColours) {
    EXPECT_EQ(static_cast<DWORD>(SendMessageA(list_, c.get, 0, 0)), c.initial);
    // Setting answers success, and the value must come back with all three colour bytes unchanged.
    EXPECT_TRUE(SendMessageA(list_, c.set, 0, 0x123456));
    EXPECT_EQ(SendMessageA(list_, c.get, 0, 0), 0x123456);
  }
}

// Extended styles change under their mask (a zero mask changes all) and
// each change answers the styles before it.
TEST_F(ListViewControlTest, ExtendedStylesChangeUnderTheirMask) {
  EXPECT_EQ(SendMessageA(list_, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0), 0);
  EXPECT_EQ(SendMessageA(list_, LVM_SETEXTENDEDLISTVIEWSTYLE, 0x4430, 0x4430), 0);
  // The mask covers the info-tip bit 0x400 and bit 0x1, while the new styles hold only 0x1. So
  // 0x4430 loses 0x400 and gains 0x1, which makes 0x4031; bits outside the mask stay.
  EXPECT_EQ(SendMessageA(list_, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_INFOTIP | 0x1, 0x1), 0x4430);
  EXPECT_EQ(SendMessageA(list_, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0), 0x4031);
  EXPECT_EQ(SendMessageA(list_, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT), 0x4031);
  EXPECT_EQ(SendMessageA(list_, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0), LVS_EX_FULLROWSELECT);
}

TEST_F(ListViewControlTest, LabelEditingThroughAnEditChild) {
  Add(0, "alpha", 10);
  Add(1, "beta", 20);
  // Returns the edit window the list creates for the row, or null when no editing starts.
  auto edit = [&](int row) {
    return reinterpret_cast<HWND>(SendMessageA(list_, LVM_EDITLABELA, static_cast<WPARAM>(row), 0));
  };
  auto editText = [](HWND e) {
    char buf[64] = {};
    GetWindowTextA(e, buf, sizeof buf);
    return std::string(buf);
  };
  // Return and loss of focus offer the typed text, and the parent's answer decides whether the row
  // takes it. The other ways report a null text and leave the row as it was, even when the parent
  // answers 1.
  const struct {
    const char* how;  // how the editing ends
    LRESULT endAnswer;
    const char* endLog;
    const char* rowText;
  } kEnds[] = {
      {"return", 1, "end 1 20 changed", "changed"},
      {"return", 0, "end 1 20 changed", "beta"},
      {"escape", 1, "end 1 20 null", "beta"},
      {"cancel", 1, "end 1 20 null", "beta"},
      {"cancelmode", 1, "end 1 20 null", "beta"},
      {"focus", 1, "end 1 20 changed", "changed"},
      {"again", 1, "end 1 20 null", "beta"},
  };
  for (const auto& end : kEnds) {
    // A case before this one may have changed the text, so each starts from the same one.
    LVITEMA reset{};
    reset.pszText = const_cast<char*>("beta");
    SendMessageA(list_, LVM_SETITEMTEXTA, 1, reinterpret_cast<LPARAM>(&reset));
    log_.labels.clear();
    log_.endAnswer = end.endAnswer;
    HWND e = edit(1);
    ASSERT_NE(e, nullptr) << end.how;
    EXPECT_EQ(SendMessageA(list_, LVM_GETEDITCONTROL, 0, 0), reinterpret_cast<LRESULT>(e));
    EXPECT_EQ(editText(e), "beta");
    EXPECT_EQ(GetParent(e), list_);
    EXPECT_EQ(GetFocus(), e);
    SetWindowTextA(e, "changed");
    const std::string how = end.how;
    // Keys go to the edit window, as typing would; cancelling goes to the list. The last way
    // starts editing another row, which must first finish the running one.
    if (how == "return" || how == "escape") SendMessageA(e, WM_KEYDOWN, how == "return" ? VK_RETURN : VK_ESCAPE, 0);
    else if (how == "cancel") SendMessageA(list_, LVM_CANCELEDITLABEL, 0, 0);
    else if (how == "cancelmode") SendMessageA(list_, WM_CANCELMODE, 0, 0);
    else if (how == "focus") SetFocus(parent_);
    else if (how == "again") edit(0);
    ASSERT_GE(log_.labels.size(), 2u) << how;
    EXPECT_EQ(log_.labels[0], "begin 1 20 beta");
    EXPECT_EQ(log_.labels[1], end.endLog) << how;
    EXPECT_EQ(Text(1, 0), end.rowText) << how;
    EXPECT_FALSE(IsWindow(e)) << how;
    if (how == "again") {
      // The new editing runs on the other row.
      ASSERT_EQ(log_.labels.size(), 3u);
      EXPECT_EQ(log_.labels[2], "begin 0 10 alpha");
      // Ends the second editing too, so that the check for no edit control holds for this case as
      // well.
      SendMessageA(list_, LVM_CANCELEDITLABEL, 0, 0);
    }
    EXPECT_EQ(SendMessageA(list_, LVM_GETEDITCONTROL, 0, 0), 0) << how;
  }
  // A non-zero answer to the begin notice takes the edit away; no row, no edit.
  log_.labels.clear();
  log_.beginAnswer = 1;
  EXPECT_EQ(edit(0), nullptr);
  // A forbidden editing has a begin but no end.
  EXPECT_EQ(log_.labels, (std::vector<std::string>{"begin 0 10 alpha"}));
  EXPECT_EQ(edit(5), nullptr);
  // A row deleted while edited ends the editing without a notice.
  log_.beginAnswer = 0;
  HWND e = edit(0);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(SendMessageA(list_, LVM_DELETEITEM, 0, 0));
  // Cleared after the deletion, so the check below is about the Return key: it must not report a
  // text for a row that is gone.
  log_.labels.clear();
  SendMessageA(e, WM_KEYDOWN, VK_RETURN, 0);
  EXPECT_FALSE(IsWindow(e));
  EXPECT_TRUE(log_.labels.empty());
  // Destroying the list ends a running edit.
  e = edit(0);
  ASSERT_NE(e, nullptr);
  DestroyWindow(list_);
  EXPECT_FALSE(IsWindow(e));
}

TEST_F(ListViewControlTest, PaintingAsksTheParentPerStage) {
  // Empty texts, so the middle of a label shows pure background colour.
  for (int i = 0; i < 3; ++i) Add(i, "", i + 1);
  SetState(2, LVIS_SELECTED, LVIS_SELECTED);
  uint32_t* px = nullptr;
  HBITMAP dib = qorhs::testing::Dib32(300, 200, &px);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, dib);
  auto paint = [&] {
    // Each painting is compared with its own full sequence of stages, so earlier ones must not
    // remain.
    log_.draws.clear();
    SendMessageA(list_, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), 0);
  };
  // The pixel at the middle of a row's label, as 0xRRGGBB.
  auto at = [&](int row) { return px[(row * 20 + 10) * 300 + 150] & 0xFFFFFF; };
  // Numbers in the draws are the stage and the row: 1 and 2 are before and after the whole
  // painting, 65537 and 65538 the same with the item bit set. After-stages come only where the
  // matching before-stage asked for them. All cases paint into one bitmap, so white rows after a
  // coloured case show that the background was filled again.
  const struct {
    LRESULT prepaint, item;
    std::vector<std::string> draws;
    uint32_t row0, row1, row2;
  } kCases[] = {
      // Default: one stage, white rows and the highlight for the selection.
      {CDRF_DODEFAULT, CDRF_DODEFAULT, {"1 -1"}, 0xFFFFFF, 0xFFFFFF, 0x0078D7},
      // Per row: the parent's colour shows.
      {CDRF_NOTIFYITEMDRAW, CDRF_DODEFAULT, {"1 -1", "65537 0", "65537 1", "65537 2"}, 0xFFFFFF, 0xFF0000, 0x0078D7},
      {CDRF_NOTIFYITEMDRAW | CDRF_NOTIFYPOSTPAINT, CDRF_NOTIFYPOSTPAINT,
       {"1 -1", "65537 0", "65538 0", "65537 1", "65538 1", "65537 2", "65538 2", "2 -1"}, 0xFFFFFF, 0xFF0000,
       0x0078D7},
      // Skipped rows keep the background; a skipped painting has no rows.
      {CDRF_NOTIFYITEMDRAW, CDRF_SKIPDEFAULT, {"1 -1", "65537 0", "65537 1", "65537 2"}, 0xFFFFFF, 0xFFFFFF,
       0xFFFFFF},
      {CDRF_SKIPDEFAULT, CDRF_DODEFAULT, {"1 -1"}, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF},
  };
  for (const auto& c : kCases) {
    log_.prepaintAnswer = c.prepaint;
    log_.itemAnswer = c.item;
    paint();
    EXPECT_EQ(log_.draws, c.draws) << c.prepaint << "/" << c.item;
    EXPECT_EQ(at(0), c.row0) << c.prepaint << "/" << c.item;
    EXPECT_EQ(at(1), c.row1) << c.prepaint << "/" << c.item;
    EXPECT_EQ(at(2), c.row2) << c.prepaint << "/" << c.item;
  }
  // Rows scrolled out of view are not painted.
  for (int i = 3; i < 30; ++i) Add(i, "", i + 1);
  SendMessageA(list_, LVM_ENSUREVISIBLE, 29, FALSE);
  log_.prepaintAnswer = CDRF_NOTIFYITEMDRAW;
  log_.itemAnswer = CDRF_DODEFAULT;
  paint();
  // One stage for the whole list and ten for the visible rows, 20 to 29.
  ASSERT_EQ(log_.draws.size(), 11u);
  EXPECT_EQ(log_.draws[1], "65537 20");
  EXPECT_EQ(log_.draws[10], "65537 29");
  // The bitmap must be out of the device context before it can be deleted.
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(dib);
}

}  // namespace listview_control_test
