// The list box: strings and their order, owner-drawn measuring and painting
// through the parent, the sort rule for entries without strings, the top
// index, the entry under a point, and choices by mouse and keys.
#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/stdctl.h>

#include <string>
#include <utility>
#include <vector>

namespace listbox_control_test {

// Drives the list box through window messages alone and checks both what it answers and what it
// tells its parent. The fixture creates a parent window whose procedure copies incoming
// notifications into a log, reached through a global pointer, and answers measuring, comparing and
// key questions from settings in that same log. A test makes a list with the styles under test,
// sends messages, then compares the replies with the recorded traffic. The pointer must be set
// before a list is created, because owner-drawn lists ask for a height at creation, and it is
// cleared after the windows are gone.
struct ParentLog {
  std::vector<std::pair<int, int>> commands;  // (id, code)
  std::vector<MEASUREITEMSTRUCT> measures;
  std::vector<DRAWITEMSTRUCT> draws;
  std::vector<std::pair<ULONG_PTR, ULONG_PTR>> compares;  // (existing, new)
  std::vector<std::pair<UINT, ULONG_PTR>> deletes;        // (index, data)
  std::vector<WPARAM> keys;
  int compareAnswerForData7 = -1;  // WM_COMPAREITEM answer when the existing entry's data is 7
  // With -1 the list carries out its own action for the key; -2 says the parent has dealt with it
  // and the list does nothing more.
  LRESULT vkeyAnswer = -1;
};

// The window procedure is a plain function with no link to the fixture, so it finds the running
// test's log here. While this is null, messages fall through to the default procedure.
ParentLog* g_log = nullptr;

LRESULT ListParentProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (g_log != nullptr) {
    switch (msg) {
      case WM_COMMAND:
        g_log->commands.push_back({LOWORD(wParam), HIWORD(wParam)});
        return 0;
      case WM_MEASUREITEM: {
        auto* m = reinterpret_cast<MEASUREITEMSTRUCT*>(lParam);
        // The copy is taken before the height is written, so the log holds what the list sent and
        // not the parent's answer.
        g_log->measures.push_back(*m);
        // An entry added with data 30 becomes 30 pixels high. Data 0, as in the question asked at
        // creation of a fixed-height list, gives 20.
        m->itemHeight = m->itemData != 0 ? static_cast<UINT>(m->itemData) : 20u;  // data names the height
        return TRUE;
      }
      case WM_DRAWITEM:
        // The structure lives only as long as the message, so it is copied. The parent paints
        // nothing; tests look at the recorded fields.
        g_log->draws.push_back(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
        return TRUE;
      case WM_COMPAREITEM: {
        const auto* c = reinterpret_cast<const COMPAREITEMSTRUCT*>(lParam);
        g_log->compares.push_back({c->itemData1, c->itemData2});
        // -1 says the existing entry sorts before the new one, so the search moves on past it.
        // With -1 for everything, new entries land at the end.
        return c->itemData1 == 7 ? g_log->compareAnswerForData7 : -1;
      }
      case WM_DELETEITEM: {
        const auto* d = reinterpret_cast<const DELETEITEMSTRUCT*>(lParam);
        g_log->deletes.push_back({d->itemID, d->itemData});
        return TRUE;
      }
      case WM_VKEYTOITEM:
        // The low word is the virtual key. It is recorded whatever the answer is, so refused keys
        // show up in the log too.
        g_log->keys.push_back(LOWORD(wParam));
        return g_log->vkeyAnswer;
      default:
        break;
    }
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// Packs client coordinates as mouse messages carry them, x in the low word and y in the high word.
// A negative y survives only if the receiver reads the word back as signed.
LPARAM At(int x, int y) { return MAKELONG(x, y); }

class ListBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plat::RegisterStandardControlClasses());
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = ListParentProc;
    wc.lpszClassName = "ListBoxTestParent";
    // The class is not unregistered between tests, so later tests in the process find the name
    // taken. The result is not checked here; a missing class would show in the assertion on the
    // parent.
    RegisterClassExA(&wc);
    g_log = &log_;
    parent_ = CreateWindowExA(0, "ListBoxTestParent", "p", WS_POPUP | WS_VISIBLE, 100, 100, 400, 400, nullptr,
                              nullptr, nullptr, nullptr);
    ASSERT_NE(parent_, nullptr);
  }
  void TearDown() override {
    // Destroying the parent destroys its lists, and owner-drawn ones still announce their entries
    // then. The log therefore stays connected until this call returns.
    if (parent_ != nullptr) DestroyWindow(parent_);
    g_log = nullptr;
  }
  // For a child window the menu argument carries the control id. A test with two lists gives the
  // second its own id, so their notifications can be told apart. Without LBS_NOINTEGRALHEIGHT the
  // list may round its height to whole entries, so tests that count pixels pass that style.
  HWND Make(DWORD style, int h = 100, int id = 3001) {
    HWND c = CreateWindowExA(0, WC_LISTBOXA, "", WS_CHILD | WS_VISIBLE | style, 0, 0, 150, h, parent_,
                             reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), nullptr, nullptr);
    EXPECT_NE(c, nullptr);
    return c;
  }
  static LRESULT Add(HWND list, const char* text) { return SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text)); }
  // For owner-drawn lists without strings, the long parameter is not a pointer: the value itself
  // becomes the entry's data.
  static LRESULT AddData(HWND list, ULONG_PTR data) { return SendMessageA(list, LB_ADDSTRING, 0, static_cast<LPARAM>(data)); }
  // LB_GETTEXT takes no buffer size, so texts must stay below 64 characters with their terminator.
  // An index out of range gives "<err>", which differs from an entry with empty text.
  static std::string TextOf(HWND list, int i) {
    char buf[64] = {};
    const auto n = SendMessageA(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(buf));
    return n < 0 ? std::string("<err>") : std::string(buf, static_cast<size_t>(n));
  }
  // Counts over all lists of the test, whatever their id.
  int Count(int code) const {
    int n = 0;
    for (const auto& c : log_.commands) n += c.second == code ? 1 : 0;
    return n;
  }
  // Paints list_ into a memory bitmap and returns the entry indexes in painting order. The log is
  // emptied first and keeps the draws afterwards, so a test can look at their state and
  // rectangles. The caller must have assigned list_.
  std::vector<UINT> DrawnIds() {
    log_.draws.clear();
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bmp = CreateCompatibleBitmap(dc, 150, 400);
    HGDIOBJ old = SelectObject(dc, bmp);
    SendMessageA(list_, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), 0);
    // A bitmap cannot be deleted while it is selected into a device context, so the old one goes
    // back first.
    SelectObject(dc, old);
    DeleteObject(bmp);
    DeleteDC(dc);
    std::vector<UINT> ids;
    for (const auto& d : log_.draws) ids.push_back(d.itemID);
    return ids;
  }

  ParentLog log_;
  HWND parent_ = nullptr;
  HWND list_ = nullptr;
};

TEST_F(ListBoxTest, StringsSortFindAndDeleteKeepTheSelection) {
  HWND plain = Make(0);
  EXPECT_EQ(Add(plain, "pear"), 0);
  EXPECT_EQ(Add(plain, "Apple"), 1);
  EXPECT_EQ(SendMessageA(plain, LB_INSERTSTRING, 0, reinterpret_cast<LPARAM>("fig")), 0);
  // The list holds three entries, so 3 would be the last valid insertion index; 9 is refused and
  // adds nothing.
  EXPECT_EQ(SendMessageA(plain, LB_INSERTSTRING, 9, reinterpret_cast<LPARAM>("x")), LB_ERR);
  EXPECT_EQ(TextOf(plain, 0), "fig");
  EXPECT_EQ(SendMessageA(plain, LB_GETTEXTLEN, 2, 0), 5);
  EXPECT_EQ(SendMessageA(plain, LB_GETTEXTLEN, 3, 0), LB_ERR);

  HWND sorted = Make(LBS_SORT, 100, 3002);
  for (const char* t : {"pear", "Apple", "banana", "apricot"}) Add(sorted, t);
  EXPECT_EQ(TextOf(sorted, 0), "Apple");
  EXPECT_EQ(TextOf(sorted, 1), "apricot");
  EXPECT_EQ(TextOf(sorted, 3), "pear");
  // Prefix search starts after the index and wraps; exact search ignores case.
  EXPECT_EQ(SendMessageA(sorted, LB_FINDSTRING, 1, reinterpret_cast<LPARAM>("AP")), 0);
  EXPECT_EQ(SendMessageA(sorted, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>("PEAR")), 3);
  // "pea" is a prefix of "pear", which is not enough for the exact search.
  EXPECT_EQ(SendMessageA(sorted, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>("pea")), LB_ERR);

  // Selects "banana". Deleting "Apple" in front of it moves it from index 2 to 1, and deleting
  // "banana" itself leaves no selection.
  EXPECT_EQ(SendMessageA(sorted, LB_SETCURSEL, 2, 0), 2);
  EXPECT_EQ(SendMessageA(sorted, LB_GETSEL, 2, 0), 1);
  EXPECT_EQ(SendMessageA(sorted, LB_DELETESTRING, 0, 0), 3);
  EXPECT_EQ(SendMessageA(sorted, LB_GETCURSEL, 0, 0), 1);  // the selection follows its entry
  EXPECT_EQ(SendMessageA(sorted, LB_DELETESTRING, 1, 0), 2);
  EXPECT_EQ(SendMessageA(sorted, LB_GETCURSEL, 0, 0), LB_ERR);
  EXPECT_EQ(SendMessageA(sorted, LB_SETCURSEL, 5, 0), LB_ERR);
  // After both deletions "apricot" and "pear" remain, so the prefix "p" finds index 1 and selects
  // it.
  EXPECT_EQ(SendMessageA(sorted, LB_SELECTSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>("p")), 1);
  EXPECT_EQ(SendMessageA(sorted, LB_GETCURSEL, 0, 0), 1);
  EXPECT_TRUE(log_.commands.empty());  // set by messages: nobody is told
  EXPECT_TRUE(log_.deletes.empty());   // not owner-drawn
}

TEST_F(ListBoxTest, VariableOwnerDrawMeasuresEachEntryAndPaintsTheVisibleOnes) {
  list_ = Make(LBS_OWNERDRAWVARIABLE | LBS_NOINTEGRALHEIGHT, 100);
  ASSERT_EQ(log_.measures.size(), 1u);  // the default height, at creation
  log_.measures.clear();
  const ULONG_PTR heights[] = {30, 10, 40, 25, 20};
  for (ULONG_PTR h : heights) EXPECT_GE(AddData(list_, h), 0);
  ASSERT_EQ(log_.measures.size(), 5u);
  for (UINT i = 0; i < 5; ++i) {
    EXPECT_EQ(log_.measures[i].CtlType, ODT_LISTBOX);
    EXPECT_EQ(log_.measures[i].CtlID, 3001u);
    EXPECT_EQ(log_.measures[i].itemID, i);
    // The data is already in the question when the entry is added, which is what lets the parent
    // choose a height per entry.
    EXPECT_EQ(log_.measures[i].itemData, heights[i]);
    EXPECT_EQ(log_.measures[i].itemWidth, 150u);
  }
  EXPECT_EQ(SendMessageA(list_, LB_GETITEMHEIGHT, 2, 0), 40);
  RECT r{};
  ASSERT_EQ(SendMessageA(list_, LB_GETITEMRECT, 3, reinterpret_cast<LPARAM>(&r)), 1);
  // The three entries above take 30 + 10 + 40 = 80 pixels, and this one is 25 high.
  EXPECT_EQ(r.top, 80);
  EXPECT_EQ(r.bottom, 105);
  EXPECT_EQ(r.right, 150);
  // Without strings the entry is its data.
  EXPECT_EQ(SendMessageA(list_, LB_GETITEMDATA, 2, 0), 40);
  // The search value is a number here, not a pointer to text: 25 matches the data of entry 3.
  EXPECT_EQ(SendMessageA(list_, LB_FINDSTRING, static_cast<WPARAM>(-1), 25), 3);

  SendMessageA(list_, LB_SETCURSEL, 1, 0);
  EXPECT_EQ(DrawnIds(), (std::vector<UINT>{0, 1, 2, 3}));  // 0..80 shown, 80..105 cut: still drawn
  // The top index is 0, so position in the draw log and entry index agree here; after scrolling
  // they no longer do.
  EXPECT_EQ(log_.draws[1].itemState & ODS_SELECTED, ODS_SELECTED);
  EXPECT_EQ(log_.draws[0].itemState & ODS_SELECTED, 0u);
  EXPECT_EQ(log_.draws[2].rcItem.top, 40);
  EXPECT_EQ(log_.draws[2].itemData, 40u);
  EXPECT_EQ(log_.draws[2].hwndItem, list_);

  // 10 + 40 + 25 + 20 fill 95 of 100 pixels: the top stops at entry 1.
  EXPECT_EQ(SendMessageA(list_, LB_SETTOPINDEX, 2, 0), LB_OKAY);
  EXPECT_EQ(SendMessageA(list_, LB_GETTOPINDEX, 0, 0), 1);
  EXPECT_EQ(DrawnIds(), (std::vector<UINT>{1, 2, 3, 4}));
  ASSERT_EQ(SendMessageA(list_, LB_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&r)), 1);
  EXPECT_EQ(r.top, -30);  // above the top: negative
}

TEST_F(ListBoxTest, FixedOwnerDrawMeasuresOnceAtCreation) {
  list_ = Make(LBS_OWNERDRAWFIXED, 100);
  ASSERT_EQ(log_.measures.size(), 1u);
  EXPECT_EQ(log_.measures[0].itemID, 0u);
  for (ULONG_PTR d = 1; d <= 3; ++d) AddData(list_, d);
  // Data 1 to 3 would have produced heights of 1 to 3 pixels had the entries been measured; the
  // height of 20 from creation stands.
  EXPECT_EQ(log_.measures.size(), 1u);
  EXPECT_EQ(SendMessageA(list_, LB_GETITEMHEIGHT, 0, 0), 20);
  // An entry height must fit in a byte: 255 is the largest, and 256 is refused without changing
  // the height.
  EXPECT_EQ(SendMessageA(list_, LB_SETITEMHEIGHT, 0, MAKELONG(256, 0)), LB_ERR);
  EXPECT_EQ(SendMessageA(list_, LB_SETITEMHEIGHT, 0, MAKELONG(25, 0)), LB_OKAY);
  RECT r{};
  SendMessageA(list_, LB_GETITEMRECT, 2, reinterpret_cast<LPARAM>(&r));
  EXPECT_EQ(r.top, 50);
}

TEST_F(ListBoxTest, SortWithoutStringsAsksTheParent) {
  // A parent that answers -1 keeps the order of insertion.
  list_ = Make(LBS_OWNERDRAWVARIABLE | LBS_SORT);
  for (ULONG_PTR d : {5, 9, 3}) AddData(list_, d);
  EXPECT_EQ(SendMessageA(list_, LB_GETITEMDATA, 0, 0), 5);
  EXPECT_EQ(SendMessageA(list_, LB_GETITEMDATA, 2, 0), 3);
  // For the third entry the list starts asking at 9 and not at 5, so one answer of -1 already puts
  // it at the end.
  ASSERT_EQ(log_.compares.size(), 2u);  // none for the first, one each for the next two
  EXPECT_EQ(log_.compares[1].second, 3u);
  // A list in the order the parent answers: 7 follows everything new, 0 and
  // -1 move on.
  log_.compareAnswerForData7 = 0;
  // The entries are 5, 9, 3 and the parent answers -1 for them, so 7 lands at index 3. The answer
  // 0 for 7 then lets 11 go behind it, to index 4.
  AddData(list_, 7);
  AddData(list_, 11);
  EXPECT_EQ(SendMessageA(list_, LB_GETITEMDATA, 4, 0), 11);
  LRESULT sevenAt = SendMessageA(list_, LB_FINDSTRING, static_cast<WPARAM>(-1), 7);
  SendMessageA(list_, LB_DELETESTRING, static_cast<WPARAM>(sevenAt), 0);
  AddData(list_, 7);  // now the last entry, which the parent says follows any new one
  log_.compareAnswerForData7 = 1;
  // The list is 5, 9, 3, 11, 7. The answer 1 stops the search in front of 7, so 12 takes index 4
  // and pushes 7 to 5.
  EXPECT_EQ(AddData(list_, 12), 4);
  EXPECT_EQ(SendMessageA(list_, LB_GETITEMDATA, 5, 0), 7);
  // Many entries cost few questions each.
  log_.compares.clear();
  log_.compareAnswerForData7 = -1;
  for (ULONG_PTR d = 100; d < 164; ++d) AddData(list_, d);
  // With up to 69 entries present, halving the range takes at most seven questions. Asking entry
  // by entry would take thousands in all.
  EXPECT_LT(log_.compares.size(), 64u * 8u);
  EXPECT_EQ(SendMessageA(list_, LB_GETITEMDATA, 69, 0), 163);
}

TEST_F(ListBoxTest, TopIndexStopsWhereTheLastEntryFits) {
  list_ = Make(LBS_OWNERDRAWVARIABLE | LBS_NOINTEGRALHEIGHT, 100);
  for (int i = 0; i < 10; ++i) AddData(list_, 20);
  // Ten entries of 20 pixels with five in view make 5 the highest top. The cases share one list,
  // so the two refused requests show the top of 0 left by the case before them.
  struct Case {
    int ask;
    LRESULT answer;
    int top;
  } cases[] = {{3, LB_OKAY, 3}, {8, LB_OKAY, 5}, {0, LB_OKAY, 0}, {10, LB_ERR, 0}, {-1, LB_ERR, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(SendMessageA(list_, LB_SETTOPINDEX, static_cast<WPARAM>(c.ask), 0), c.answer) << c.ask;
    EXPECT_EQ(SendMessageA(list_, LB_GETTOPINDEX, 0, 0), c.top) << c.ask;
  }
  // A selection below the view scrolls it into view.
  SendMessageA(list_, LB_SETCURSEL, 7, 0);
  // Entry 7 becomes the last of the five in view, 3 to 7; the list scrolls no further than needed.
  EXPECT_EQ(SendMessageA(list_, LB_GETTOPINDEX, 0, 0), 3);
  SendMessageA(list_, LB_SETCURSEL, 1, 0);
  EXPECT_EQ(SendMessageA(list_, LB_GETTOPINDEX, 0, 0), 1);
  // Deleting entries pulls the top back to where the rest fits.
  SendMessageA(list_, LB_SETTOPINDEX, 5, 0);
  SendMessageA(list_, LB_DELETESTRING, 9, 0);
  SendMessageA(list_, LB_DELETESTRING, 8, 0);
  // Eight entries remain, and 8 - 5 = 3 is the highest top that still fills the view.
  EXPECT_EQ(SendMessageA(list_, LB_GETTOPINDEX, 0, 0), 3);
}

TEST_F(ListBoxTest, ItemFromPointMarksPointsOutsideTheEntries) {
  list_ = Make(LBS_OWNERDRAWVARIABLE | LBS_NOINTEGRALHEIGHT, 100);
  EXPECT_EQ(LOWORD(SendMessageA(list_, LB_ITEMFROMPOINT, 0, At(5, 5))), 0xFFFF);  // empty
  for (int i = 0; i < 10; ++i) AddData(list_, 20);
  SendMessageA(list_, LB_SETTOPINDEX, 2, 0);
  // With the top at 2, y = 45 is in the third visible row, entry 4. A point beside the rows still
  // names the row at its height, and one above names the first visible entry; both carry the
  // outside flag.
  struct Case {
    int x, y;
    int index;
    int outside;
  } cases[] = {{5, 5, 2, 0}, {5, 45, 4, 0}, {5, 99, 6, 0}, {200, 45, 4, 1}, {5, -3, 2, 1}};
  for (const Case& c : cases) {
    const auto r = static_cast<DWORD>(SendMessageA(list_, LB_ITEMFROMPOINT, 0, At(c.x, c.y)));
    EXPECT_EQ(LOWORD(r), c.index) << c.x << "," << c.y;
    EXPECT_EQ(HIWORD(r), c.outside) << c.x << "," << c.y;
  }
  HWND shortList = Make(LBS_OWNERDRAWVARIABLE | LBS_NOINTEGRALHEIGHT, 100, 3002);
  AddData(shortList, 20);
  const auto below = static_cast<DWORD>(SendMessageA(shortList, LB_ITEMFROMPOINT, 0, At(5, 60)));
  EXPECT_EQ(LOWORD(below), 0);  // the nearest entry, flagged
  EXPECT_EQ(HIWORD(below), 1);
}

TEST_F(ListBoxTest, MouseChoicesNotifyOnlyWithTheNotifyStyle) {
  list_ = Make(LBS_NOTIFY);
  for (const char* t : {"a", "b", "c", "d"}) Add(list_, t);
  // The row height of a string list is taken from the control, so the points below hold for
  // whatever height it uses.
  const int h = static_cast<int>(SendMessageA(list_, LB_GETITEMHEIGHT, 0, 0));
  ASSERT_GT(h, 0);
  SendMessageA(list_, WM_LBUTTONDOWN, MK_LBUTTON, At(5, h + 1));
  EXPECT_EQ(GetFocus(), list_);
  EXPECT_EQ(GetCapture(), list_);
  EXPECT_EQ(SendMessageA(list_, LB_GETCURSEL, 0, 0), 1);
  SendMessageA(list_, WM_MOUSEMOVE, MK_LBUTTON, At(5, 2 * h + 1));  // dragged down
  EXPECT_EQ(SendMessageA(list_, LB_GETCURSEL, 0, 0), 2);
  SendMessageA(list_, WM_LBUTTONUP, 0, At(5, 2 * h + 1));
  EXPECT_EQ(GetCapture(), nullptr);
  SendMessageA(list_, WM_MOUSEMOVE, 0, At(5, 1));  // no button: no change
  EXPECT_EQ(SendMessageA(list_, LB_GETCURSEL, 0, 0), 2);
  // One notice for the press on entry 1 and one for the drag to entry 2; the move without a button
  // adds none.
  EXPECT_EQ(Count(LBN_SELCHANGE), 2);
  EXPECT_EQ(Count(LBN_SETFOCUS), 1);
  SendMessageA(list_, WM_LBUTTONDBLCLK, MK_LBUTTON, At(5, 2 * h + 1));
  SendMessageA(list_, WM_LBUTTONUP, 0, At(5, 2 * h + 1));
  EXPECT_EQ(Count(LBN_DBLCLK), 1);
  EXPECT_EQ(Count(LBN_SELCHANGE), 2);  // the same entry again

  HWND quiet = Make(0, 100, 3002);
  Add(quiet, "a");
  Add(quiet, "b");
  log_.commands.clear();
  SendMessageA(quiet, WM_LBUTTONDOWN, MK_LBUTTON, At(5, h + 1));
  SendMessageA(quiet, WM_LBUTTONUP, 0, At(5, h + 1));
  EXPECT_EQ(SendMessageA(quiet, LB_GETCURSEL, 0, 0), 1);
  // The first list loses the focus to this one and may report that under its own id, so the check
  // goes by id and does not expect an empty log.
  for (const auto& c : log_.commands) EXPECT_NE(c.first, 3002) << c.second;
}

TEST_F(ListBoxTest, KeysMoveTheSelectionAndTheParentMayTakeThem) {
  list_ = Make(LBS_OWNERDRAWVARIABLE | LBS_NOINTEGRALHEIGHT | LBS_NOTIFY | LBS_WANTKEYBOARDINPUT, 100);
  for (int i = 0; i < 10; ++i) AddData(list_, 20);
  // Five entries fit in the view, and a page key moves by four: from 9 up to 5, from 0 down to 4.
  // With nothing selected, the first Down picks entry 0, and Up at entry 0 stays there.
  struct Case {
    WPARAM key;
    int sel;
  } steps[] = {{VK_DOWN, 0}, {VK_DOWN, 1}, {VK_UP, 0}, {VK_UP, 0}, {VK_END, 9},
               {VK_PRIOR, 5}, {VK_NEXT, 9}, {VK_HOME, 0}, {VK_NEXT, 4}};
  for (const Case& c : steps) {
    SendMessageA(list_, WM_KEYDOWN, c.key, 0);
    EXPECT_EQ(SendMessageA(list_, LB_GETCURSEL, 0, 0), c.sel) << c.key;
  }
  EXPECT_EQ(log_.keys.size(), std::size(steps));
  SendMessageA(list_, WM_KEYDOWN, VK_END, 0);
  EXPECT_EQ(SendMessageA(list_, LB_GETTOPINDEX, 0, 0), 5);
  log_.vkeyAnswer = -2;  // the parent takes the key
  SendMessageA(list_, WM_KEYDOWN, VK_HOME, 0);
  EXPECT_EQ(SendMessageA(list_, LB_GETCURSEL, 0, 0), 9);
  // Eight of the nine steps moved, as the second Up did not, and the later End makes nine. The
  // Home key taken by the parent adds nothing.
  EXPECT_EQ(Count(LBN_SELCHANGE), 9);  // every step that moved
}

TEST_F(ListBoxTest, OwnerDrawnEntriesAreAnnouncedWhenTheyGo) {
  list_ = Make(LBS_OWNERDRAWFIXED);
  for (ULONG_PTR d : {11, 12, 13, 14}) AddData(list_, d);
  SendMessageA(list_, LB_DELETESTRING, 1, 0);
  ASSERT_EQ(log_.deletes.size(), 1u);
  EXPECT_EQ(log_.deletes[0], (std::pair<UINT, ULONG_PTR>{1, 12}));
  SendMessageA(list_, LB_RESETCONTENT, 0, 0);
  // One notice from the single deletion and three for the entries that were left.
  EXPECT_EQ(log_.deletes.size(), 4u);
  EXPECT_EQ(SendMessageA(list_, LB_GETCOUNT, 0, 0), 0);
  AddData(list_, 21);
  AddData(list_, 22);
  // Destroying the list announces its entries like a reset does, in index order, so 22 comes last.
  DestroyWindow(list_);
  ASSERT_EQ(log_.deletes.size(), 6u);
  EXPECT_EQ(log_.deletes[5].second, 22u);
}

}  // namespace listbox_control_test
