// Cursor and frame lookups, control creation and the tree-item wrappers.
#include "ui/window_helpers.h"

#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/testing/user.h>
#include <plat/treeview.h>
#include <plat/user.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Creates real windows, asks the window helpers about them and compares the answers with what the
// window API reports or with fixed expected values. Each test runs in the WindowLookup fixture,
// whose teardown empties the message queue before it checks for leaks, so each test destroys its
// top window, which takes the children with it. The tree tests register the tree-view class before
// creating a tree. The recorded texts are global because a window procedure fills them and a test
// reads them.
LRESULT LookupTestProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcA(h, m, w, l); }

// Registers the class on every call and ignores the result: while the class exists a repeat fails
// harmlessly and creation uses the earlier registration. Returns null if creation fails, so
// callers assert on the handle.
HWND MakeLookupWindow(DWORD style, HWND parent, int x, int y, int cx, int cy) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = LookupTestProc;
  wc.lpszClassName = "LookupTestClass";
  RegisterClassExA(&wc);
  return CreateWindowExA(0, "LookupTestClass", "", style, x, y, cx, cy, parent, nullptr, nullptr, nullptr);
}

class WindowLookup : public ::testing::Test {
 protected:
  // Pending messages are dispatched first, so that work still queued is finished before leaks are
  // counted. The scope is a member and therefore still alive here.
  void TearDown() override {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    EXPECT_EQ(scope_.Leaks(), "");
  }
  plat::testing::DesktopScope scope_;
};

TEST_F(WindowLookup, ChildUnderCursorSkipsHiddenAndDisabledChildren) {
  // A popup without a border has its client area at its own corner, so a child at 10,10 with size
  // 50 covers screen 110 to 159 both ways. The hidden child then spans x 170 to 219 and the
  // disabled one 230 to 279.
  HWND top = MakeLookupWindow(WS_POPUP | WS_VISIBLE, nullptr, 100, 100, 300, 100);
  ASSERT_NE(top, nullptr);
  HWND shown = MakeLookupWindow(WS_CHILD | WS_VISIBLE, top, 10, 10, 50, 50);
  HWND hidden = MakeLookupWindow(WS_CHILD, top, 70, 10, 50, 50);
  HWND disabled = MakeLookupWindow(WS_CHILD | WS_VISIBLE | WS_DISABLED, top, 130, 10, 50, 50);
  ASSERT_NE(hidden, nullptr);
  ASSERT_NE(disabled, nullptr);
  struct Case {
    const char* name;
    int x, y;  // screen
    HWND expected;
  } cases[] = {
      {"over the shown child", 120, 120, shown},
      {"over the hidden child", 180, 120, top},
      {"over the disabled child", 240, 120, top},
      {"in the window, over no child", 350, 180, top},
      {"outside the window", 50, 50, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetCursorPos(c.x, c.y);
    EXPECT_EQ(ChildWindowUnderCursor(top), c.expected);
  }
  // Puts the cursor back over the place of the shown child, so the null below comes from the
  // destroyed window and not from a cursor outside it.
  SetCursorPos(120, 120);
  DestroyWindow(top);
  EXPECT_EQ(ChildWindowUnderCursor(top), nullptr);
  EXPECT_EQ(ChildWindowUnderCursor(nullptr), nullptr);
}

TEST_F(WindowLookup, BorderSizesFollowTheFrameAndIgnoreTheCaption) {
  struct Case {
    const char* name;
    DWORD style;
  } cases[] = {
      {"sizing frame with caption", WS_OVERLAPPEDWINDOW},
      {"thin border", WS_POPUP | WS_BORDER},
      {"no frame", WS_POPUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HWND w = MakeLookupWindow(c.style, nullptr, 40, 40, 200, 150);
    ASSERT_NE(w, nullptr);
    RECT frame{}, client{};
    GetWindowRect(w, &frame);
    GetClientRect(w, &client);
    // The client corner in screen coordinates; its distance from the window's left edge is the
    // border width.
    POINT origin{0, 0};
    ClientToScreen(w, &origin);
    EXPECT_EQ(GetWindowBorderWidth(w), origin.x - frame.left);
    // Measured at the bottom, where no caption adds to the frame. The client rectangle starts at
    // 0, so client.bottom is its height.
    EXPECT_EQ(GetWindowBorderHeight(w), frame.bottom - (origin.y + client.bottom));
    // The frame is as thick on every side; the caption adds only above.
    EXPECT_EQ(GetWindowBorderWidth(w), frame.right - (origin.x + client.right));
    if (c.style == WS_POPUP) {
      EXPECT_EQ(GetWindowBorderWidth(w), 0);
    } else {
      EXPECT_GT(GetWindowBorderHeight(w), 0);
    }
    DestroyWindow(w);
    // The handle is stale by now, and both helpers must answer 0 for it.
    EXPECT_EQ(GetWindowBorderWidth(w), 0);
    EXPECT_EQ(GetWindowBorderHeight(w), 0);
  }
}

// Texts set on windows of the class after their creation.
std::vector<std::string> g_setTexts;

// Records the text and still passes the message on, since the default procedure is what stores the
// text that GetWindowTextA reads back later.
LRESULT SetTextRecorderProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_SETTEXT) g_setTexts.emplace_back(reinterpret_cast<const char*>(l));
  return DefWindowProcA(h, m, w, l);
}

TEST_F(WindowLookup, CreateControlWindowSetsItsTextAfterCreation) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = SetTextRecorderProc;
  wc.lpszClassName = "LookupSetTextRecorder";
  RegisterClassExA(&wc);
  HWND top = MakeLookupWindow(WS_POPUP, nullptr, 0, 0, 200, 100);
  g_setTexts.clear();
  // The control case: the same text given to CreateWindowExA arrives with the creation messages,
  // not as WM_SETTEXT, so the recorder stays empty.
  HWND plain = CreateWindowExA(0, "LookupSetTextRecorder", "Hello", WS_CHILD, 0, 0, 10, 10, top, nullptr, nullptr,
                               nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(g_setTexts.empty());  // creation alone sets no text afterwards
  // For a child window the menu argument carries the control id, hence the cast of 77.
  HWND control = CreateControlWindow(reinterpret_cast<HMENU>(static_cast<UINT_PTR>(77)), "Hello", 0,
                                     "LookupSetTextRecorder", WS_CHILD | WS_VISIBLE, 5, 6, 70, 20, top, nullptr,
                                     nullptr);
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(g_setTexts, std::vector<std::string>{"Hello"});
  char text[32] = {};
  GetWindowTextA(control, text, sizeof text);
  EXPECT_STREQ(text, "Hello");
  EXPECT_EQ(GetDlgCtrlID(control), 77);
  EXPECT_EQ(GetParent(control), top);
  RECT r{};
  GetWindowRect(control, &r);
  // Treats the rectangle as two points and converts them from screen to the parent's client
  // coordinates, in which the control was placed.
  MapWindowPoints(nullptr, top, reinterpret_cast<POINT*>(&r), 2);
  EXPECT_EQ(r.left, 5);
  EXPECT_EQ(r.top, 6);
  EXPECT_EQ(r.right - r.left, 70);
  EXPECT_EQ(CreateControlWindow(nullptr, "x", 0, "NoSuchLookupClass", WS_CHILD, 0, 0, 1, 1, top, nullptr, nullptr),
            nullptr);
  DestroyWindow(top);
}

// Only the text is marked valid in the mask, so the child count is left to the tree until
// SetChildCount overrides it.
HTREEITEM AddLookupItem(HWND tree, HTREEITEM parent) {
  TVINSERTSTRUCTA ins{};
  ins.hParent = parent;
  ins.hInsertAfter = TVI_LAST;
  ins.itemex.mask = TVIF_TEXT;
  ins.itemex.pszText = const_cast<char*>("item");
  return reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&ins)));
}

void SetChildCount(HWND tree, HTREEITEM item, int count) {
  TVITEMEXA it{};
  it.mask = TVIF_CHILDREN | TVIF_HANDLE;
  it.hItem = item;
  it.cChildren = count;
  SendMessageA(tree, TVM_SETITEMA, 0, reinterpret_cast<LPARAM>(&it));
}

TEST_F(WindowLookup, TreeItemChildrenByCountItemOrFirstChild) {
  ASSERT_TRUE(plat::RegisterTreeViewControlClass());
  HWND top = MakeLookupWindow(WS_POPUP, nullptr, 0, 0, 200, 200);
  HWND tree = CreateWindowExA(0, WC_TREEVIEWA, "", WS_CHILD, 0, 0, 100, 100, top, nullptr, nullptr, nullptr);
  ASSERT_NE(tree, nullptr);
  HTREEITEM parent = AddLookupItem(tree, TVI_ROOT);
  AddLookupItem(tree, parent);
  HTREEITEM leaf = AddLookupItem(tree, TVI_ROOT);
  HTREEITEM autoParent = AddLookupItem(tree, TVI_ROOT);
  AddLookupItem(tree, autoParent);
  SetChildCount(tree, autoParent, I_CHILDRENAUTO);
  HTREEITEM autoLeaf = AddLookupItem(tree, TVI_ROOT);
  SetChildCount(tree, autoLeaf, I_CHILDRENAUTO);
  HTREEITEM claimed = AddLookupItem(tree, TVI_ROOT);  // says it has children, has none
  SetChildCount(tree, claimed, 1);
  HTREEITEM denied = AddLookupItem(tree, TVI_ROOT);  // says none, has one
  AddLookupItem(tree, denied);
  SetChildCount(tree, denied, 0);
  // The count is passed by pointer, so each value needs an address; null means the item's own
  // count is asked for.
  const int one = 1, zero = 0, autoCount = I_CHILDRENAUTO, three = 3;
  struct Case {
    const char* name;
    const int* count;
    HTREEITEM item;
    bool expected;
  } cases[] = {
      {"the item's own count, with a child", nullptr, parent, true},
      {"the item's own count, without", nullptr, leaf, false},
      {"automatic, with a child", nullptr, autoParent, true},
      {"automatic, without", nullptr, autoLeaf, false},
      {"the item's count is believed", nullptr, claimed, true},
      {"a count of 0 is believed", nullptr, denied, false},
      {"a given 1", &one, leaf, true},
      {"a given 0", &zero, parent, false},
      {"a given automatic count asks for a child", &autoCount, parent, true},
      {"a given automatic count, no child", &autoCount, leaf, false},
      {"any other count is no", &three, parent, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TreeViewItemHasChildren(c.count, c.item, tree), c.expected);
  }
  // An item that cannot be read is answered by looking for a first child.
  EXPECT_TRUE(TreeViewItemHasChildren(nullptr, TVI_ROOT, tree));
  // After the deletion the handle names no item, so neither its count nor a first child can be
  // found and the answer is false.
  SendMessageA(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(leaf));
  EXPECT_FALSE(TreeViewItemHasChildren(nullptr, leaf, tree));
  DestroyWindow(top);
}

TEST_F(WindowLookup, TreeItemPositionAgainstTheClientArea) {
  ASSERT_TRUE(plat::RegisterTreeViewControlClass());
  HWND top = MakeLookupWindow(WS_POPUP, nullptr, 0, 0, 200, 400);
  HWND tree = CreateWindowExA(0, WC_TREEVIEWA, "", WS_CHILD, 0, 0, 100, 300, top, nullptr, nullptr, nullptr);
  ASSERT_NE(tree, nullptr);
  HTREEITEM items[6];
  for (HTREEITEM& item : items) item = AddLookupItem(tree, TVI_ROOT);
  // items[0] is never expanded, so this child has no rectangle; the last case expects 1 for it,
  // the same as for an item below.
  HTREEITEM hiddenChild = AddLookupItem(tree, items[0]);  // under a closed item: no line
  RECT line{};
  // TVM_GETITEMRECT reads the item handle from the start of the rectangle it then fills, so the
  // handle is copied in first. FALSE asks for the whole line, not just the text.
  std::memcpy(&line, &items[2], sizeof items[2]);
  ASSERT_TRUE(SendMessageA(tree, TVM_GETITEMRECT, FALSE, reinterpret_cast<LPARAM>(&line)));
  const LONG h = line.bottom - line.top;
  ASSERT_GT(h, 0);
  // The client window shows the lines of items 2 and 3 exactly.
  const RECT client{0, line.top, 100, line.top + 2 * h};
  struct Case {
    const char* name;
    HTREEITEM item;
    int expected;
  } cases[] = {
      {"above", items[0], -1},        {"just above", items[1], -1}, {"first visible", items[2], 0},
      {"last visible", items[3], 0},  {"just below", items[4], 1},  {"below", items[5], 1},
      {"no line", hiddenChild, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TreeViewItemPosition(c.item, tree, &client), c.expected);
  }
  DestroyWindow(top);
}

}  // namespace
