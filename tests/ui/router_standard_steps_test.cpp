// Standard messages of routed windows, each on a real window subclassed to
// the router: hit testing through simulated scroll bars, frame and
// background painting under their marks, a menu edit's frame and the
// buttons of "NOACTIVATE" windows, which work without activating them.
#include "ui/router.h"

#include "ui/registered_messages.h"
#include "ui/window_records.h"

#include <plat/gdi.h>
#include <plat/header.h>
#include <plat/listview.h>
#include <plat/treeview.h>
#include <plat/stdctl.h>
#include <plat/testing/user.h>
#include <plat/user.h>

#include <gtest/gtest.h>

#include "tests/testing/dib.h"

#include <functional>
#include <vector>

namespace {

// Subclasses the window to the router, as the container subclasses controls.
HWND RouteThrough(HWND w) {
  if (w == nullptr) return nullptr;
  QORWINDOWPARAM* param = GetWindowParam(w);
  param->previousProc =
      reinterpret_cast<WNDPROC>(SetWindowLongPtrA(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ContainerWindowRouter)));
  return w;
}

std::vector<WPARAM> g_commands;
LRESULT RecordCommands(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_COMMAND) g_commands.push_back(wParam);
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

class RouterStandardSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::RegisterStandardControlClasses();
    g_commands.clear();
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = RecordCommands;
    wc.lpszClassName = "RouterStepsWindow";
    RegisterClassExA(&wc);
    top_ = RouteThrough(CreateWindowExA(0, "RouterStepsWindow", "", WS_POPUP | WS_VISIBLE, 100, 100, 200, 100, nullptr,
                                        nullptr, nullptr, nullptr));
    ASSERT_NE(top_, nullptr);
  }
  void TearDown() override {
    if (IsWindow(top_)) DestroyWindow(top_);
    UnregisterClassA("RouterStepsWindow", nullptr);
    plat::testing::MouseMove(0, 0);
    Pump();
  }
  static void Pump() {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
  }
  HWND Child(const char* cls, int id) {
    return RouteThrough(CreateWindowExA(0, cls, "", WS_CHILD | WS_VISIBLE, 10, 10, 80, 30, top_,
                                        reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr));
  }
  HWND top_ = nullptr;
};

// Each mark changes one answer (a cursor mark: the router sets the cursor); without the mark the previous procedure answers.
TEST_F(RouterStandardSteps, MarksChangeHitTestingFramesAndBackgrounds) {
  HWND w = Child("STATIC", 7);
  ASSERT_NE(w, nullptr);
  constexpr uint32_t kWhite = 0xFFFFFFFF, kBlue = 0xFF0000FF, kNotRead = 0;
  qorhs::testing::DibCanvas canvas(80, 30, kWhite);
  struct Row {
    const char* mark;
    UINT msg;
    LRESULT answer;
    uint32_t pixel;  // BGRA after an erase; kNotRead: not read
  };
  const LRESULT unmarkedHit = SendMessageA(w, WM_NCHITTEST, 0, static_cast<LPARAM>(MAKELONG(120, 120)));
  const Row rows[] = {
      {"SCROLLBAR:SIMULATE", WM_NCHITTEST, -1, kNotRead},
      {"PAINT:DISABLED", WM_NCPAINT, 1, kNotRead},
      {"PAINT:DISABLED", WM_ERASEBKGND, 1, kWhite},
      {"NOPAINTBACKGROUND", WM_ERASEBKGND, 1, kWhite},
      {"PAINTING::NO", WM_ERASEBKGND, 1, kWhite},
      {"QORCNAVIGATIONERROR", WM_ERASEBKGND, 1, kBlue},
      {"HANDCURSOR", WM_SETCURSOR, 1, kNotRead},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mark);
    for (int i = 0; i < canvas.w * canvas.h; ++i) canvas.bits[i] = kWhite;
    SetPropA(w, row.mark, reinterpret_cast<HANDLE>(1));
    const WPARAM wParam = row.msg == WM_ERASEBKGND   ? reinterpret_cast<WPARAM>(canvas.dc)
                          : row.msg == WM_SETCURSOR ? reinterpret_cast<WPARAM>(w)
                                                    : 0;
    EXPECT_EQ(SendMessageA(w, row.msg, wParam, static_cast<LPARAM>(MAKELONG(120, 120))), row.answer);
    if (row.pixel != kNotRead) {
      EXPECT_EQ(canvas.At(40, 15), row.pixel);
    }
    RemovePropA(w, row.mark);
  }
  EXPECT_EQ(SendMessageA(w, WM_NCHITTEST, 0, static_cast<LPARAM>(MAKELONG(120, 120))), unmarkedHit);
  // Without a cursor mark the window's own procedure answers the cursor.
  EXPECT_EQ(SendMessageA(w, WM_SETCURSOR, reinterpret_cast<WPARAM>(w), 0), 0);
  EXPECT_NE(unmarkedHit, -1);
}

// A menu's edit keeps one pixel free on its left and top.
TEST_F(RouterStandardSteps, AMenuEditsClientAreaStartsOnePixelIn) {
  HWND edit = Child("EDIT", 8);
  ASSERT_NE(edit, nullptr);
  RECT plain{0, 0, 80, 30};
  SendMessageA(edit, WM_NCCALCSIZE, FALSE, reinterpret_cast<LPARAM>(&plain));
  SetPropA(edit, "MENUEDITBOX", reinterpret_cast<HANDLE>(1));
  RECT marked{0, 0, 80, 30};
  SendMessageA(edit, WM_NCCALCSIZE, FALSE, reinterpret_cast<LPARAM>(&marked));
  EXPECT_EQ(marked.left, plain.left + 1);
  EXPECT_EQ(marked.top, plain.top + 1);
  EXPECT_EQ(marked.right, plain.right);
  EXPECT_EQ(marked.bottom, plain.bottom);
}

// A click on a button of a "NOACTIVATE" window leaves the active window
// where it was; the press shows the button pressed and the release posts
// the button's command to its parent. Without the mark the press activates.
TEST_F(RouterStandardSteps, ANoActivateWindowsButtonWorksWithoutActivatingIt) {
  HWND foreground = GetForegroundWindow(), active = GetActiveWindow(), focus = GetFocus();
  HWND other = CreateWindowExA(0, "RouterStepsWindow", "", WS_POPUP | WS_VISIBLE, 600, 600, 50, 50, nullptr, nullptr,
                               nullptr, nullptr);
  ASSERT_NE(other, nullptr);
  HWND button = Child("BUTTON", 42);
  ASSERT_NE(button, nullptr);
  for (bool noActivate : {true, false}) {
    SCOPED_TRACE(noActivate ? "NOACTIVATE" : "plain");
    g_commands.clear();
    if (noActivate) SetPropA(top_, "NOACTIVATE", reinterpret_cast<HANDLE>(1));
    else RemovePropA(top_, "NOACTIVATE");
    SetForegroundWindow(other);
    ASSERT_EQ(GetForegroundWindow(), other);
    plat::testing::MouseMove(150, 125);  // the button, at (110, 110) to (190, 140)
    plat::testing::MouseButton(VK_LBUTTON, true);
    Pump();
    EXPECT_EQ(GetForegroundWindow(), noActivate ? other : top_);
    if (noActivate) {
      EXPECT_NE(SendMessageA(button, BM_GETSTATE, 0, 0) & BST_PUSHED, 0u);
    }
    plat::testing::MouseButton(VK_LBUTTON, false);
    Pump();
    if (noActivate) {
      EXPECT_EQ(SendMessageA(button, BM_GETSTATE, 0, 0) & BST_PUSHED, 0u);
      ASSERT_EQ(g_commands.size(), 1u);
      EXPECT_EQ(g_commands[0], MAKEWPARAM(42, 0));
    }
  }
  DestroyWindow(other);
  // The next test finds the activation as this one found it.
  SetForegroundWindow(foreground);
  SetActiveWindow(active);
  SetFocus(focus);
}

// A release over a check button toggles its mark (a push button keeps none);
// a release on a header item of a list view tells the list view of a column
// click.
std::vector<int> g_columnClicks;
WNDPROC g_listProc = nullptr;
LRESULT RecordColumnClicks(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NOTIFY) {
    const auto* notice = reinterpret_cast<const NMLISTVIEW*>(lParam);
    if (notice->hdr.code == static_cast<UINT>(0u - 108u) && notice->hdr.hwndFrom == hwnd && notice->iItem == -1)
      g_columnClicks.push_back(notice->iSubItem);
  }
  return CallWindowProcA(g_listProc, hwnd, msg, wParam, lParam);
}

TEST_F(RouterStandardSteps, ReleasesToggleCheckButtonsAndClickHeaderColumns) {
  auto click = [](int x, int y) {
    plat::testing::MouseMove(x, y);
    plat::testing::MouseButton(VK_LBUTTON, true);
    Pump();
    plat::testing::MouseButton(VK_LBUTTON, false);
    Pump();
  };
  HWND check = RouteThrough(CreateWindowExA(0, "BUTTON", "", WS_CHILD | WS_VISIBLE | BS_CHECKBOX, 10, 10, 80, 30, top_,
                                            nullptr, nullptr, nullptr));
  HWND push = RouteThrough(CreateWindowExA(0, "BUTTON", "", WS_CHILD | WS_VISIBLE, 100, 10, 80, 30, top_, nullptr,
                                           nullptr, nullptr));
  ASSERT_NE(check, nullptr);
  ASSERT_NE(push, nullptr);
  click(150, 125);
  EXPECT_EQ(SendMessageA(check, BM_GETCHECK, 0, 0), 1);
  click(150, 125);
  EXPECT_EQ(SendMessageA(check, BM_GETCHECK, 0, 0), 0);
  click(240, 125);
  EXPECT_EQ(GetPropA(push, "checked"), nullptr);
  DestroyWindow(check);
  DestroyWindow(push);

  ASSERT_TRUE(plat::RegisterListViewControlClass());
  ASSERT_TRUE(plat::RegisterHeaderControlClass());
  HWND list = CreateWindowExA(0, WC_LISTVIEWA, "", WS_CHILD | WS_VISIBLE, 10, 10, 180, 80, top_, nullptr, nullptr,
                              nullptr);
  ASSERT_NE(list, nullptr);
  g_listProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrA(list, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(RecordColumnClicks)));
  HWND header = RouteThrough(
      CreateWindowExA(0, WC_HEADERA, "", WS_CHILD | WS_VISIBLE, 0, 0, 160, 20, list, nullptr, nullptr, nullptr));
  ASSERT_NE(header, nullptr);
  for (int i = 0; i < 2; ++i) {
    char text[] = "col";
    HDITEMA item{};
    item.mask = HDI_WIDTH | HDI_TEXT;
    item.cxy = 80;
    item.pszText = text;
    SendMessageA(header, HDM_INSERTITEMA, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
  }
  g_columnClicks.clear();
  click(230, 115);  // the second item: header x 120
  click(130, 115);  // the first: header x 20
  EXPECT_EQ(g_columnClicks, (std::vector<int>{1, 0}));
  click(190, 115);  // the divider between them: no column
  EXPECT_EQ(g_columnClicks.size(), 2u);
  DestroyWindow(list);
}

// Splash windows: the cover and image (2002, 2003) keep what lies under
// them; another splash window without a skin is erased white.
TEST_F(RouterStandardSteps, SplashWindowsEraseByTheirPart) {
  constexpr uint32_t kWhite = 0xFFFFFFFF, kBlue = 0xFF0000FF;
  for (const auto& [id, pixel] : {std::pair<int, uint32_t>{2002, kBlue}, {2003, kBlue}, {7, kWhite}}) {
    SCOPED_TRACE(id);
    HWND w = Child("STATIC", id);
    ASSERT_NE(w, nullptr);
    SetPropA(w, "QORSPLASH", reinterpret_cast<HANDLE>(1));
    qorhs::testing::DibCanvas canvas(80, 30, kBlue);
    EXPECT_EQ(SendMessageA(w, WM_ERASEBKGND, reinterpret_cast<WPARAM>(canvas.dc), 0), 1);
    EXPECT_EQ(canvas.At(40, 15), pixel);
    RemovePropA(w, "QORSPLASH");
    DestroyWindow(w);
  }
}

// A tree whose scroll bar is simulated has the companion follow each new
// client area.
TEST_F(RouterStandardSteps, ASimulatedScrollTreeAdjustsItsCompanionOnNewClientAreas) {
  ASSERT_TRUE(plat::RegisterTreeViewControlClass());
  HWND tree = Child(WC_TREEVIEWA, 9);
  ASSERT_NE(tree, nullptr);
  const UINT adjust = QORMessageId(QORMsg::AdjustRelatedScroll);
  MSG m;
  RECT area{0, 0, 80, 30};
  SendMessageA(tree, WM_NCCALCSIZE, FALSE, reinterpret_cast<LPARAM>(&area));
  EXPECT_FALSE(PeekMessageA(&m, tree, adjust, adjust, PM_REMOVE));
  SetPropA(tree, "SCROLLBAR:NO", reinterpret_cast<HANDLE>(1));
  SendMessageA(tree, WM_NCCALCSIZE, FALSE, reinterpret_cast<LPARAM>(&area));
  EXPECT_TRUE(PeekMessageA(&m, tree, adjust, adjust, PM_REMOVE));
  DestroyWindow(tree);
}

}  // namespace
