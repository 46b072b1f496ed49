// Window and control helpers: lookups, cross-thread forms and geometry.
#include "ui/window_helpers.h"
#include "ui/tree_items.h"
#include "ui/window_records.h"

#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/listview.h>
#include <plat/testing/user.h>
#include <plat/treeview.h>
#include <plat/user.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Flags of each WM_WINDOWPOSCHANGING that reaches a HelpersProc window, in order of arrival. The
// fixture clears it before each test, and the SetWindowPosSafe test counts its entries exactly, so
// creating a hidden popup must not add one.
std::vector<UINT> g_changingFlags;

LRESULT HelpersProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_WINDOWPOSCHANGING) g_changingFlags.push_back(reinterpret_cast<WINDOWPOS*>(l)->flags);
  // The message number comes from a call at run time, so it cannot be a case label. DestroyWindow
  // works only on the thread that created the window, and this procedure runs on that thread.
  if (m == QORDestroyWindowMessage()) {
    DestroyWindow(h);
    return 0;
  }
  return DefWindowProcA(h, m, w, l);
}

// Called before each window is made. Registering a name again fails, and the failure is ignored
// because the first registration stays in force.
void RegisterHelpersClass(const char* name) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = HelpersProc;
  wc.lpszClassName = name;
  RegisterClassExA(&wc);
}

// Makes a window on the calling thread, hidden unless the style holds WS_VISIBLE. For a WS_POPUP
// style the parent argument becomes the owner, which the parent and owner lookups depend on.
// Another class name lets a window pose as a known control.
HWND MakeHelpersWindow(DWORD style, HWND parent, int x = 0, int y = 0, int cx = 100, int cy = 50,
                       const char* cls = "HelpersTestClass") {
  RegisterHelpersClass(cls);
  return CreateWindowExA(0, cls, "", style, x, y, cx, cy, parent, nullptr, nullptr, nullptr);
}

RECT RectOf(HWND h) {
  RECT r{};
  GetWindowRect(h, &r);
  return r;
}

class WindowHelpers : public ::testing::Test {
 protected:
  void SetUp() override { g_changingFlags.clear(); }
  // Messages still queued are dispatched first, so that a posted destroy or move takes effect
  // before the leak check and does not reach the next test. Each test has to destroy its own
  // windows for the check to pass.
  void TearDown() override {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    EXPECT_EQ(scope_.Leaks(), "");
  }
  // As a member it is built before SetUp and destroyed after TearDown, so it spans the whole test.
  plat::testing::DesktopScope scope_;
};

// The chain is owner, owned popup, child, inner child. Ownership and parenthood are told apart:
// the popup has an owner but no parent, and the climb from the inner child ends at the popup
// without going on to its owner.
TEST_F(WindowHelpers, ParentsOwnersAndTopLevel) {
  HWND owner = MakeHelpersWindow(WS_POPUP, nullptr);
  HWND popup = MakeHelpersWindow(WS_POPUP, owner);
  HWND child = MakeHelpersWindow(WS_CHILD, popup);
  HWND inner = MakeHelpersWindow(WS_CHILD, child);
  EXPECT_EQ(GetNonDesktopParent(popup), nullptr);  // the desktop never counts
  EXPECT_EQ(GetNonDesktopParent(inner), child);
  EXPECT_EQ(GetNonDesktopOwner(popup), owner);
  EXPECT_EQ(GetNonDesktopOwner(owner), nullptr);
  EXPECT_EQ(GetTopLevelWindow(inner), popup);
  EXPECT_EQ(GetTopLevelWindow(popup), popup);
  EXPECT_EQ(GetTopLevelWindow(nullptr), nullptr);
  // Destroying the owner also destroys the popup it owns and, with it, both children.
  DestroyWindow(owner);
}

// A shaped window holds only the points of its region; without a region
// its rectangle counts (the far edges outside).
TEST_F(WindowHelpers, PointsOutsideAShapedWindowFollowItsRegion) {
  HWND w = MakeHelpersWindow(WS_POPUP | WS_VISIBLE, nullptr, 100, 200, 100, 50);
  // The window covers x 100 to 199 and y 200 to 249, so (199, 249) is its last inside point, while
  // x 200 and y 250 are already outside.
  const struct {
    LONG x, y;
    bool outside;
  } plain[] = {{100, 200, false}, {199, 249, false}, {200, 220, true}, {150, 250, true}, {99, 220, true}};
  for (const auto& p : plain) EXPECT_EQ(IsPointOutsideWindow(p.x, p.y, w), p.outside) << p.x << "," << p.y;
  // The region leaves out the left 40 columns (window coordinates).
  ASSERT_NE(SetWindowRgn(w, CreateRectRgn(40, 0, 100, 50), FALSE), 0);
  // Region column 40 is screen column 100 + 40 = 140, so 139 is outside and 140 inside. The system
  // owns the region once SetWindowRgn succeeds, which is why the test does not delete it.
  const struct {
    LONG x, y;
    bool outside;
  } shaped[] = {{100, 200, true}, {139, 220, true}, {140, 220, false}, {199, 249, false}};
  for (const auto& p : shaped) EXPECT_EQ(IsPointOutsideWindow(p.x, p.y, w), p.outside) << p.x << "," << p.y;
  // This point lies inside the shaped window, yet without a window it counts as outside.
  EXPECT_TRUE(IsPointOutsideWindow(150, 220, nullptr));
  DestroyWindow(w);
}

TEST_F(WindowHelpers, FindingDescendantsAndControlKinds) {
  HWND top = MakeHelpersWindow(WS_POPUP, nullptr);
  HWND embedding = MakeHelpersWindow(WS_CHILD, top, 0, 0, 10, 10, "Shell Embedding");
  HWND server = MakeHelpersWindow(WS_CHILD, embedding, 0, 0, 10, 10, "Internet Explorer_Server");
  HWND tree = MakeHelpersWindow(WS_CHILD, top, 0, 0, 10, 10, "SysTreeView32");
  // The match sits two levels below the start and differs in case, so the search must go deeper
  // than direct children and ignore case.
  EXPECT_EQ(FindDescendantOfClass(top, "internet explorer_server"), server);
  EXPECT_EQ(FindDescendantOfClass(top, "Shell DocObject View"), nullptr);
  SetWindowTextA(tree, "Pastas");
  // The callback takes its criteria from this record and writes the match back into found. With
  // just the text given, the class plays no part and case is ignored again.
  QORWindowSearch byText{nullptr, "PASTAS", nullptr};
  EnumChildWindows(top, ChildWindowFinderProc, reinterpret_cast<LPARAM>(&byText));
  EXPECT_EQ(byText.found, tree);
  // The browser class yields 0, the same answer as a class that is not known at all.
  EXPECT_EQ(GetControlKind(server), 0);
  EXPECT_EQ(GetControlKind(tree), 2);
  EXPECT_EQ(GetControlKind(top), 0);  // unknown class
  DestroyWindow(top);
  // The stand-ins carry the names of real control classes, which later
  // windows of this process create.
  for (const char* cls : {"Shell Embedding", "Internet Explorer_Server", "SysTreeView32"}) UnregisterClassA(cls, nullptr);
}

TEST_F(WindowHelpers, DestroyingAcrossThreads) {
  EXPECT_EQ(DestroyWindowCrossThread(nullptr, FALSE), 0);
  MSG m;
  // Peeking without removing shows that the null call left nothing in this thread's queue.
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE));
  HWND here = MakeHelpersWindow(WS_POPUP, nullptr);
  // On the window's own thread, FALSE destroys it before the call returns.
  EXPECT_TRUE(DestroyWindowCrossThread(here, FALSE));
  EXPECT_FALSE(IsWindow(here));
  HWND posted = MakeHelpersWindow(WS_POPUP, nullptr);
  // TRUE posts the request even on the owning thread, so the window outlives the call.
  EXPECT_EQ(DestroyWindowCrossThread(posted, TRUE), 1);
  EXPECT_TRUE(IsWindow(posted));  // destroyed when its queue is served
  HWND other = MakeHelpersWindow(WS_POPUP, nullptr);
  // From a foreign thread even FALSE has to post. Joining before any message is pumped proves that
  // the caller does not wait for the owner; it would deadlock here if it did.
  std::thread t([other] { EXPECT_EQ(DestroyWindowCrossThread(other, FALSE), 1); });
  t.join();
  EXPECT_TRUE(IsWindow(other));
  plat::testing::PumpUntilIdle();
  EXPECT_FALSE(IsWindow(posted));
  EXPECT_FALSE(IsWindow(other));
}

TEST_F(WindowHelpers, ShowContainerWindowHonoursTheStartStateOnce) {
  HWND w = MakeHelpersWindow(WS_POPUP, nullptr, 10, 10, 100, 50);
  // With both properties set, the maximised state wins. Both are removed by the first call, so the
  // losing one cannot take effect at a later show.
  SetPropA(w, "SHOWWINDOW::MAXIMIZED", reinterpret_cast<HANDLE>(1));
  SetPropA(w, "SHOWWINDOW::MINIMIZED", reinterpret_cast<HANDLE>(1));
  ShowContainerWindow(w, SW_SHOW);
  EXPECT_TRUE(IsZoomed(w));
  EXPECT_EQ(GetPropA(w, "SHOWWINDOW::MAXIMIZED"), nullptr);
  EXPECT_EQ(GetPropA(w, "SHOWWINDOW::MINIMIZED"), nullptr);
  ShowWindow(w, SW_HIDE);
  // With the properties gone, this call has just its own show command to go by.
  ShowContainerWindow(w, SW_SHOW);
  EXPECT_TRUE(IsWindowVisible(w));
  // A minimised window is restored whatever is asked.
  ShowWindow(w, SW_MINIMIZE);
  ASSERT_TRUE(IsIconic(w));
  ShowContainerWindow(w, SW_SHOWMINIMIZED);
  EXPECT_FALSE(IsIconic(w));
  DestroyWindow(w);
}

TEST_F(WindowHelpers, SetWindowPosSafeAddsItsFlags) {
  HWND w = MakeHelpersWindow(WS_POPUP, nullptr);
  SetWindowPosSafe(w, SWP_NOZORDER, nullptr, 1, 2, 3, 4);
  // The property makes the later calls add SWP_NOCOPYBITS; SWP_NOACTIVATE is added with or without
  // it.
  SetPropA(w, "TRANSPARENT", reinterpret_cast<HANDLE>(1));
  SetWindowPosSafe(w, SWP_NOZORDER, nullptr, 5, 6, 7, 8);
  std::thread t([w] { SetWindowPosSafe(w, SWP_NOZORDER, nullptr, 9, 10, 11, 12); });
  t.join();  // queued: the other thread does not wait for this one
  plat::testing::PumpUntilIdle();
  // One entry per call, in call order. The third was made on the other thread and arrives with the
  // same flags as the second once the queue has been served.
  ASSERT_EQ(g_changingFlags.size(), 3u);
  EXPECT_EQ(g_changingFlags[0], SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_EQ(g_changingFlags[1], SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOCOPYBITS);
  EXPECT_EQ(g_changingFlags[2], SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOCOPYBITS);
  // The left edge comes from the third call, so the queued move was really applied.
  EXPECT_EQ(RectOf(w).left, 9);
  EXPECT_FALSE(SetWindowPosSafe(nullptr, 0, nullptr, 0, 0, 0, 0));
  DestroyWindow(w);
}

TEST_F(WindowHelpers, AlignedPositions) {
  // One position code with its result for a 10 x 10 box. The offset is passed when offsets is
  // true; otherwise the function gets a null pointer.
  struct Case {
    DWORD code;
    bool offsets;
    POINT offset;
    RECT expected;
  };
  // The box leaves 5 spare pixels each way. Centring takes 5 / 2 = 2, giving left 102; right
  // alignment takes all 5, giving 105. For the unknown code with offset (3, -4), x counts from the
  // left edge, 100 + 3, and y from the bottom edge, 215 - 4 = 211. Without an offset that code
  // leaves an empty rectangle at the top left corner.
  const RECT area{100, 200, 115, 215};  // 15 x 15
  for (const Case& c : std::vector<Case>{
           {kPosCenter, false, {}, {102, 202, 112, 212}},
           {kPosLeftTop, false, {}, {100, 200, 110, 210}},
           {kPosTopLeft, false, {}, {100, 200, 110, 210}},
           {kPosRightBottom, false, {}, {105, 205, 115, 215}},
           {kPosBottomCenter, false, {}, {102, 205, 112, 215}},
           {kPosCenterRight, false, {}, {105, 202, 115, 212}},
           {kPosLeftBottom, false, {}, {100, 205, 110, 215}},
           {0x12345, true, {3, -4}, {103, 211, 113, 221}},
           {0x12345, false, {}, {100, 200, 100, 200}},
       }) {
    // The rectangle is input and output: it holds the area on entry and the placed box on return,
    // so each case starts from a fresh copy.
    RECT r = area;
    EXPECT_EQ(ComputeAlignedPosition(10, 10, &r, c.code, c.offsets ? &c.offset : nullptr), 1);
    EXPECT_EQ(r.left, c.expected.left) << std::hex << c.code;
    EXPECT_EQ(r.top, c.expected.top) << std::hex << c.code;
    EXPECT_EQ(r.right, c.expected.right) << std::hex << c.code;
    EXPECT_EQ(r.bottom, c.expected.bottom) << std::hex << c.code;
  }
  // Halves round toward zero for a box larger than its rectangle.
  RECT small{0, 0, 4, 4};
  // (4 - 9) / 2 is -2.5, which integer division turns into -2; an arithmetic shift would give -3.
  ComputeAlignedPosition(9, 9, &small, kPosCenter, nullptr);
  EXPECT_EQ(small.left, -2);
  EXPECT_EQ(PositionCodeToAlignFlags(kPosLeftTop), 0x90010u);
  EXPECT_EQ(PositionCodeToAlignFlags(kPosTopLeft), 0x90010u);
  EXPECT_EQ(PositionCodeToAlignFlags(kPosCenter), 0x120010u);
  EXPECT_EQ(PositionCodeToAlignFlags(kPosRightBottom), 0x240010u);
  // An unknown code still gets 0x10, the bit that the results for the known codes carry as well.
  EXPECT_EQ(PositionCodeToAlignFlags(0x12345), 0x10u);
}

TEST_F(WindowHelpers, RectangleSpecsAndMargins) {
  RECT r{};
  // A layout value of 0 gives the outer left edge, 10, whereas the nonzero top, 5, is taken as it
  // stands although it lies above the outer top, 20.
  SubRectFromLayout(RECT{10, 20, 110, 220}, RECT{0, 5, -10, 50}, &r);
  EXPECT_EQ(r.left, 10);
  EXPECT_EQ(r.top, 5);
  EXPECT_EQ(r.right, 100);  // min(110, 0 + 100)
  EXPECT_EQ(r.bottom, 55);  // min(220, 5 + 50)
  RECT m{10, 20, 30, 40};
  // A negative margin counts from the opposite edge: top becomes 40 - 5 = 35. The right margin of
  // 50 would give 30 - 50 = -20 and is held at the new left edge, 12.
  DeflateRectByMargins(&m, RECT{2, -5, 50, 1});
  EXPECT_EQ(m.left, 12);
  EXPECT_EQ(m.top, 35);
  EXPECT_EQ(m.right, 12);  // never left of the left edge
  EXPECT_EQ(m.bottom, 39);
  // Unlike PtInRect, the far edges belong to the rectangle.
  EXPECT_TRUE(PointInRectInclusive(RECT{0, 0, 5, 5}, 5, 5));
  EXPECT_FALSE(PointInRectInclusive(RECT{0, 0, 5, 5}, 6, 0));
  HWND w = MakeHelpersWindow(WS_POPUP, nullptr, 100, 100, 50, 50);
  RECT s{90, 120, 140, 160};
  // On return, right and bottom hold a width and a height. Left is 90 - 100 = -10, clipped to 0,
  // which takes 10 off the width of 50; the height stays 160 - 120 = 40, not the bottom coordinate
  // 60.
  ScreenRectToWindowRect(&s, w);
  EXPECT_EQ(s.left, 0);
  EXPECT_EQ(s.top, 20);
  EXPECT_EQ(s.right, 40);   // width shrinks by the clipped 10
  EXPECT_EQ(s.bottom, 40);  // height
  DestroyWindow(w);
  EXPECT_EQ(ListViewColumnFormat(0x2 | 0x80), 0x101u);
  EXPECT_EQ(ToolTipFlagsFromStyle(0x60), 6u);
}

TEST_F(WindowHelpers, CentringAndClampingStayInsideAMonitorAwayFromTheOrigin) {
  // The second monitor has negative coordinates, so code that assumes an origin of (0, 0) or
  // measures from the primary monitor fails here. Both work areas end 40 pixels above the
  // monitor's bottom edge, which shows which of the two rectangles is used.
  plat::testing::MonitorScope monitors({
      {RECT{0, 0, 1920, 1080}, RECT{0, 0, 1920, 1040}, true},
      {RECT{-1280, -300, 0, 724}, RECT{-1280, -300, 0, 684}, false},
  });
  HWND w = MakeHelpersWindow(WS_POPUP | WS_VISIBLE, nullptr, -1000, 0, 400, 200);
  CenterWindowOnWorkArea(w, 0);
  RECT r = RectOf(w);
  // The work area is 1280 wide and 984 high; its middle less half the window gives (-840, 92).
  EXPECT_EQ(r.left, -1280 + 640 - 200);
  EXPECT_EQ(r.top, -300 + 492 - 100);
  // Limited to the area with 0x80.
  SetWindowPos(w, nullptr, -1270, -290, 1500, 1100, SWP_NOZORDER);
  // At 1500 x 1100 the window exceeds the 1280 x 984 work area, so it ends up filling that area
  // exactly.
  CenterWindowOnWorkArea(w, 0x80);
  r = RectOf(w);
  EXPECT_EQ(r.left, -1280);
  EXPECT_EQ(r.top, -300);
  EXPECT_EQ(r.right, 0);
  EXPECT_EQ(r.bottom, 684);
  // The cursor picks the monitor; the window is pulled back inside it.
  SetCursorPos(-10, 10);
  // Size comes before position in the arguments. From (-100, 650) the window would reach x 200 and
  // y 750; ending at 0 and 684 instead puts it at (-300, 584).
  ClampRectToVirtualScreen(w, 300, 100, -100, 650, SWP_NOZORDER);
  r = RectOf(w);
  EXPECT_EQ(r.left, -300);
  EXPECT_EQ(r.top, 584);
  // Here the near edges are crossed, so the position becomes the work area's top left corner.
  ClampRectToVirtualScreen(w, 300, 100, -2000, -400, SWP_NOZORDER);
  r = RectOf(w);
  EXPECT_EQ(r.left, -1280);
  EXPECT_EQ(r.top, -300);
  // The primary monitor keeps the plain rule.
  SetCursorPos(10, 10);
  // 1800 + 300 passes 1920 and 1000 + 100 passes 1040, hence 1920 - 300 = 1620 and 1040 - 100 =
  // 940.
  ClampRectToVirtualScreen(w, 300, 100, 1800, 1000, SWP_NOZORDER);
  r = RectOf(w);
  EXPECT_EQ(r.left, 1620);
  EXPECT_EQ(r.top, 940);
  DestroyWindow(w);
}

TEST_F(WindowHelpers, ACentredHiddenWindowIsShownUnlessAsked) {
  HWND w = MakeHelpersWindow(WS_POPUP, nullptr, 0, 0, 800, 600);
  // 0x08 still moves the window but leaves it hidden; the later call without it shows the window.
  CenterWindowOnWorkArea(w, 0x08);
  EXPECT_FALSE(IsWindowVisible(w));
  // These values follow from a work area of 1920 x 1040 at the origin: (1920 - 800) / 2 = 560 and
  // (1040 - 600) / 2 = 220. The test sets up no monitors itself and relies on that default.
  EXPECT_EQ(RectOf(w).left, 560);
  EXPECT_EQ(RectOf(w).top, 220);
  CenterWindowOnWorkArea(w, 0);
  EXPECT_TRUE(IsWindowVisible(w));
  DestroyWindow(w);
}

}  // namespace

namespace {

LRESULT EraseProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  // Answers the DC's value plus one, so that the answer shows the DC arrived.
  if (m == WM_ERASEBKGND) return static_cast<LRESULT>(w) + 1;
  return DefWindowProcA(h, m, w, l);
}

// The window belongs to the calling thread, so the second thread below calls this itself.
// Registering the class again fails without harm.
HWND MakeEraseWindow() {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = EraseProc;
  wc.lpszClassName = "HelpersEraseClass";
  RegisterClassExA(&wc);
  return CreateWindowExA(0, "HelpersEraseClass", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
}

TEST_F(WindowHelpers, EraseBackgroundReachesTheWindowOnAnyThread) {
  // Not a real device context. That is enough because EraseProc merely does arithmetic on the
  // value and draws nothing.
  HDC dc = reinterpret_cast<HDC>(static_cast<uintptr_t>(0x40));
  HWND own = MakeEraseWindow();
  EXPECT_EQ(SendEraseBackground(own, dc), 0x41);
  EXPECT_EQ(SendEraseBackground(nullptr, dc), 0);
  DestroyWindow(own);
  // A handle whose window is gone answers 0, just as null does.
  EXPECT_EQ(SendEraseBackground(own, dc), 0);

  // A window of a thread that serves its messages answers as well.
  std::atomic<HWND> other{nullptr};
  std::thread t([&] {
    HWND w = MakeEraseWindow();
    // The window is published once it exists; the test thread spins on this variable and then
    // sends to it. The sent message is answered while this thread sits in its message loop.
    other = w;
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
    DestroyWindow(w);
  });
  while (other.load() == nullptr) std::this_thread::yield();
  EXPECT_EQ(SendEraseBackground(other.load(), dc), 0x41);
  // WM_QUIT makes GetMessageA return 0, after which the thread destroys its own window. The join
  // must follow, as the lambda refers to a local variable and the leak check expects the window to
  // be gone.
  PostThreadMessageA(GetWindowThreadProcessId(other.load(), nullptr), WM_QUIT, 0, 0);
  t.join();
}

// The parent paints a red square at (20, 10)-(30, 20) of its client area
// and blue elsewhere when it erases.
LRESULT SquareParentProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m != WM_ERASEBKGND) return DefWindowProcA(h, m, w, l);
  HDC dc = reinterpret_cast<HDC>(w);
  RECT all{0, 0, 200, 100};
  HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
  // Blue covers the whole client area first, and red is laid over it; the other order would erase
  // the square.
  FillRect(dc, &all, blue);
  DeleteObject(blue);
  RECT square{20, 10, 30, 20};
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  FillRect(dc, &square, red);
  DeleteObject(red);
  // A value distinct from 0 and 1, so the test can tell that the parent's own answer is passed
  // through.
  return 7;
}

// The child at (15, 5) in the parent gets the parent's square at its own
// (5, 5); with the point (5, 5) of the child as the origin the square starts
// at the DC's (0, 0). The DC's origin is the same afterwards.
TEST_F(WindowHelpers, ParentBackgroundLandsUnderTheChild) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = SquareParentProc;
  wc.lpszClassName = "HelpersSquareParent";
  RegisterClassExA(&wc);
  HWND parent =
      CreateWindowExA(0, "HelpersSquareParent", "", WS_POPUP, 100, 100, 200, 100, nullptr, nullptr, nullptr, nullptr);
  HWND child = MakeHelpersWindow(WS_CHILD | WS_VISIBLE, parent, 15, 5, 40, 30);
  ASSERT_NE(child, nullptr);
  HDC dc = CreateCompatibleDC(nullptr);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = 40;
  info.bmiHeader.biHeight = -30;  // top-down rows
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(bits, nullptr);
  // The bitmap selected before is kept, because the new one has to be deselected before it can be
  // deleted.
  HGDIOBJ old = SelectObject(dc, bitmap);
  // At 32 bits a row of 40 pixels needs no padding, so the index is simply y * 40 + x. The mask
  // drops the fourth byte, which carries no colour.
  const auto pixel = [&](int x, int y) { return static_cast<const uint32_t*>(bits)[y * 40 + x] & 0xFFFFFFu; };
  // With origin (0, 0) the square covers DC pixels 5 to 14, so (4, 4) is just before it. With (5,
  // 5) it covers 0 to 9, so (10, 10) is just past it. The blue fill spans the bitmap both times
  // and wipes the previous round.
  const struct {
    int x, y;    // point of the child
    int px, py;  // a pixel of the DC inside the square
    int ox, oy;  // a pixel of the DC outside it
  } cases[] = {{0, 0, 5, 5, 4, 4}, {5, 5, 0, 0, 10, 10}};
  for (const auto& c : cases) {
    EXPECT_EQ(PaintParentBackgroundAt(child, c.x, c.y, parent, dc), 7);
    EXPECT_EQ(pixel(c.px, c.py), 0xFF0000u) << c.x;  // red, as BGRA
    EXPECT_EQ(pixel(c.ox, c.oy), 0x0000FFu) << c.x;  // blue
    // Starting from (1, 1) keeps a failed query from passing as an origin of (0, 0).
    POINT origin{1, 1};
    GetViewportOrgEx(dc, &origin);
    EXPECT_EQ(origin.x, 0);
    EXPECT_EQ(origin.y, 0);
  }
  // Without a parent or a device context the answer is 0, which cannot be mistaken for the
  // parent's 7.
  EXPECT_EQ(PaintParentBackgroundAt(child, 0, 0, nullptr, dc), 0);
  EXPECT_EQ(PaintParentBackgroundAt(child, 0, 0, parent, nullptr), 0);
  SelectObject(dc, old);
  DeleteObject(bitmap);
  DeleteDC(dc);
  DestroyWindow(parent);
}

TEST_F(WindowHelpers, DummyWindowTellsWhereANewWindowGoes) {
  HWND sized = MakeHelpersWindow(WS_POPUP, nullptr, 0, 0, 300, 200);
  // The exact place is left open; the test just requires that neither coordinate is -1.
  const POINT first = CreateDummyWindow(sized);
  EXPECT_NE(first.x, -1);
  EXPECT_NE(first.y, -1);
  // The same question again gets an answer of the same kind, and no dummy
  // window is left behind (the scope checks).
  const POINT second = CreateDummyWindow(sized);
  EXPECT_NE(second.x, -1);
  EXPECT_EQ(FindWindowA("QORHS Dummy Window", nullptr), nullptr);
  DestroyWindow(sized);
}

// The list and tree wrappers read what the controls hold and answer
// failures as failures.
TEST_F(WindowHelpers, ListAndTreeWrappersReadTheControls) {
  ASSERT_TRUE(plat::RegisterListViewControlClass());
  ASSERT_TRUE(plat::RegisterTreeViewControlClass());
  HWND top = MakeHelpersWindow(WS_POPUP, nullptr);
  HWND list = CreateWindowExA(0, WC_LISTVIEWA, "", WS_CHILD, 0, 0, 90, 40, top, nullptr, nullptr, nullptr);
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(ListViewInsertColumn(0, 60, "Name", list));
  for (LPARAM id : {11, 22, 33}) {
    LVITEMA row{};
    row.mask = LVIF_PARAM;
    // An index past the end appends, so the ids 11, 22 and 33 land in rows 0, 1 and 2.
    row.iItem = 99;
    row.lParam = id;
    SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&row));
  }
  EXPECT_EQ(ListViewFindItemByParam(22, list), 1);
  EXPECT_EQ(ListViewFindItemByParam(44, list), -1);
  EXPECT_EQ(ListViewGetItemParam(2, list), 33);
  // Row 7 does not exist. The fallback answer is -1 unless the caller passes another one, as the
  // next check does with 0.
  EXPECT_EQ(ListViewGetItemParam(7, list), -1);
  EXPECT_EQ(ListViewGetItemParam(7, list, 0), 0);
  EXPECT_TRUE(ListViewDeleteColumn(0, list));
  EXPECT_FALSE(ListViewDeleteColumn(0, list));  // no column left
  // From a start row, the search wraps to the rows above it.
  LVFINDINFOA find{};
  find.flags = LVFI_PARAM | LVFI_WRAP;
  find.lParam = 11;
  // The search begins after row 1, so it tries row 2 and then needs the wrap to reach id 11 in row
  // 0. Without the wrap flag the same search finds nothing.
  EXPECT_EQ(SendMessageA(list, LVM_FINDITEMA, 1, reinterpret_cast<LPARAM>(&find)), 0);
  find.flags = LVFI_PARAM;
  EXPECT_EQ(SendMessageA(list, LVM_FINDITEMA, 1, reinterpret_cast<LPARAM>(&find)), -1);
  HWND tree = CreateWindowExA(0, WC_TREEVIEWA, "", WS_CHILD, 0, 0, 90, 40, top, nullptr, nullptr, nullptr);
  ASSERT_NE(tree, nullptr);
  int record = 0;
  TVINSERTSTRUCTA ins{};
  ins.hParent = TVI_ROOT;
  ins.hInsertAfter = TVI_LAST;
  ins.itemex.mask = TVIF_PARAM;
  // The item carries the address of a local variable, so the wrapper must hand back that very
  // pointer.
  ins.itemex.lParam = reinterpret_cast<LPARAM>(&record);
  auto item = reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&ins)));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(TreeViewGetItemData(item, tree), &record);
  EXPECT_EQ(TreeViewGetItemData(nullptr, tree), nullptr);
  SendMessageA(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(item));
  // The handle is stale now, and the lookup reports that as null.
  EXPECT_EQ(TreeViewGetItemData(item, tree), nullptr);
  DestroyWindow(top);
}

// The part rectangles of an item line: levels step 20 pixels, the button
// and image columns are 20 wide, the image is followed by a 2-pixel gap (2
// pixels also stand in for a missing image); the spacer has none.
TEST(ItemButtonRects, PartsByLevelAndRecordFlags) {
  // For the moved line at level 1, the image starts at 10 + 20 = 30, ends at 50, and the text
  // starts at 52. An absent button takes no width, and an absent part gets an all-zero rectangle.
  struct Case {
    const char* name;
    int level;
    DWORD button, image, spacer;
    RECT line;
    BOOL answer;
    RECT wantButton, wantImage, wantText;
  } cases[] = {
      {"both parts at level 0", 0, 1, 1, 0, {0, 40, 300, 60}, 1, {0, 40, 20, 60}, {20, 40, 40, 60}, {42, 40, 300, 60}},
      {"no parts at level 2", 2, 0, 0, 0, {0, 40, 300, 60}, 1, {}, {}, {42, 40, 300, 60}},
      {"image only, moved line", 1, 0, 1, 0, {10, 0, 200, 25}, 1, {}, {30, 0, 50, 25}, {52, 0, 200, 25}},
      {"button only", 1, 1, 0, 0, {0, 5, 100, 25}, 1, {20, 5, 40, 25}, {}, {42, 5, 100, 25}},
      {"the spacer has no parts", 0, 1, 1, 1, {0, 0, 300, 40}, 0, {-1, -1, -1, -1}, {-1, -1, -1, -1},
       {-1, -1, -1, -1}},
  };
  auto same = [](const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TreeViewItem record{};
    record.button = c.button;
    record.image = c.image;
    record.isSpacer = c.spacer;
    // The -1 fill tells a rectangle that was written as empty from one left alone, as all three
    // are for the spacer.
    RECT button{-1, -1, -1, -1}, image{-1, -1, -1, -1}, text{-1, -1, -1, -1};
    EXPECT_EQ(CalcItemButtonRects(&button, c.level, &image, &c.line, &record, &text), c.answer);
    EXPECT_TRUE(same(button, c.wantButton));
    EXPECT_TRUE(same(image, c.wantImage));
    EXPECT_TRUE(same(text, c.wantText)) << text.left << "," << text.top << "," << text.right << "," << text.bottom;
  }
  const RECT line{0, 0, 10, 10};
  RECT text{};
  // A missing record gives 0, here with the button and image outputs missing too.
  EXPECT_EQ(CalcItemButtonRects(nullptr, 0, nullptr, &line, nullptr, &text), 0);
}

// The tallest line among an item's children, recursing into expanded ones
// only; the maximum is raised, never lowered.
TEST_F(WindowHelpers, MeasureExpandedFindsTheTallestOpenLine) {
  ASSERT_TRUE(plat::RegisterTreeViewControlClass());
  HWND top = MakeHelpersWindow(WS_POPUP, nullptr);
  HWND tree = CreateWindowExA(0, WC_TREEVIEWA, "", WS_CHILD, 0, 0, 90, 400, top, nullptr, nullptr, nullptr);
  ASSERT_NE(tree, nullptr);
  // Appends an item whose height is the given multiple of the normal line height; these multiples
  // are what the test compares.
  auto add = [tree](HTREEITEM parent, int integral) {
    TVINSERTSTRUCTA ins{};
    ins.hParent = parent;
    ins.hInsertAfter = TVI_LAST;
    ins.itemex.mask = TVIF_INTEGRAL;
    ins.itemex.iIntegral = integral;
    return reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&ins)));
  };
  HTREEITEM a = add(TVI_ROOT, 2);
  HTREEITEM b = add(a, 3);
  add(b, 7);  // below b, open only while a and b are
  add(TVI_ROOT, 1);
  // Here before is the maximum passed in and tallest the one expected back. The start item's own
  // height does not count: from a, with b closed, the result is b's 3. The table's extra root item
  // is inserted while the table is built; at height 1 it changes no other result.
  struct Case {
    const char* name;
    bool openA, openB;
    HTREEITEM start;
    int before, tallest;
  } cases[] = {
      {"all closed", false, false, TVI_ROOT, 0, 2},
      {"a open", true, false, TVI_ROOT, 0, 3},
      {"b open below a closed one", false, true, TVI_ROOT, 0, 2},
      {"both open", true, true, TVI_ROOT, 0, 7},
      {"from a, both open", true, true, a, 0, 7},
      {"from a, b closed", true, false, a, 0, 3},
      {"an item without children keeps the value", true, true, add(TVI_ROOT, 1), 5, 5},
      {"a larger start stays", true, true, TVI_ROOT, 9, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both states are set for each case, so none depends on the one before. b keeps its expanded
    // state under a closed a, yet its child of height 7 must not count then.
    SendMessageA(tree, TVM_EXPAND, c.openA ? TVE_EXPAND : TVE_COLLAPSE, reinterpret_cast<LPARAM>(a));
    SendMessageA(tree, TVM_EXPAND, c.openB ? TVE_EXPAND : TVE_COLLAPSE, reinterpret_cast<LPARAM>(b));
    int tallest = c.before;
    EXPECT_EQ(TreeViewMeasureExpanded(tree, c.start, &tallest), 1);
    EXPECT_EQ(tallest, c.tallest);
  }
  // Without a place for the maximum the call answers 0 instead of 1.
  EXPECT_EQ(TreeViewMeasureExpanded(tree, TVI_ROOT, nullptr), 0);
  DestroyWindow(top);
}

}  // namespace
