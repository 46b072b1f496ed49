// The window group's position, size, state, showing and slide members
// through real pages: state bits, rectangles, moves and sizes, the
// container's client size, the min/max sizes, stacking placement, the
// minimise/maximise toggle, showing, enabling, focus and slides on the
// virtual clock, attributes, cursors, icons, titles and the state set.
#include "htmlhost/members/qorhs_window_group.h"

#include "core/wbflags.h"
#include "htmlhost/browser_container.h"
#include "startup/macros.h"
#include "startup/skinrecord.h"
#include "ui/skin/skin_pictures.h"
#include "ui/container_record.h"
#include "ui/desktop_slide.h"
#include "ui/stacked_windows.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"

#include <plat/clock.h>
#include <plat/dialog.h>
#include <plat/shellapi.h>
#include <plat/testing/clock.h>
#include <plat/testing/shell.h>
#include <plat/testing/user.h>
#include <plat/user.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/htmlhost/container_fixture.h"

namespace {
namespace window_place_test {

// Calls window group members from script in the page of a_ and compares the answers with the real
// window and its window and skin records. Js gives each answer as text; for these members 0 is
// success, 2 is the answer to a target that names no window, and a wrong argument count is thrown
// as -2147352562. Many steps call Pump before reading a rectangle or style, so that posted
// messages have been handled. A second window, b_, serves the tests that need another target.
// TearDown closes the windows, stops the host and then checks that the record counts are back
// where SetUp found them.
constexpr LONG_PTR kMinimizeBox = 0x00020000;
// These two are the WS_MINIMIZEBOX and WS_MAXIMIZEBOX style bits, as wide as the GetWindowLongPtrA
// results they are compared with.
constexpr LONG_PTR kMaximizeBox = 0x00010000;
constexpr DWORD kSizable = WB_ALLOWSQOR | WB_ALLOWSMINIMIZE | WB_ALLOWSMAXIMIZE;

class WindowPlaceTest : public PageHostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHost("qwplc"));
    plat::user::RegisterShellClasses();
    // The recorders outlive a test, so they are emptied for the flash and taskbar checks to start
    // from nothing.
    plat::testing::ResetTaskbarRecorders();
    // The counts are taken before the first window opens; TearDown expects the same numbers again,
    // so a record that is still held shows as a failure.
    records_ = QORBaseContainerInstances();
    windows_ = QORBaseWindowInstances();
    // The page records the state events it is given.
    a_ = OpenPage("a", WritePage("<html><body><script>window.seen = '';"
                                 "function QOROnBeforeMaximizeWindow() { seen += 'bM,'; }"
                                 "function QOROnAfterMaximizeWindow() { seen += 'aM,'; }"
                                 "function QOROnBeforeRestoreWindow() { seen += 'bR,'; }"
                                 "function QOROnAfterRestoreWindow() { seen += 'aR,'; }"
                                 "</script></body></html>",
                                 "a.html"),
                       kQor | kSizable);
    ASSERT_NE(a_, nullptr);
  }
  void TearDown() override {
    // Both windows go, and their messages are pumped, before the browser stops; otherwise their
    // records could still be alive when the counts are compared.
    if (b_ != nullptr) DestroyWindow(b_);
    if (a_ != nullptr) DestroyWindow(a_);
    Pump();
    StopBrowser();
    QORSetProcessState(0);
    StopHost();
    EXPECT_EQ(QORBaseContainerInstances(), records_);
    EXPECT_EQ(QORBaseWindowInstances(), windows_);
  }
  // A second window on the test thread; the page of a_ knows it as `b`.
  void OpenSecond() {
    b_ = OpenPage("b", WritePage("<html><body></body></html>", "b.html"), kSizable);
    ASSERT_NE(b_, nullptr);
    // The list must have exactly three entries, with b_ as the last. The length is returned so
    // that a stray extra window fails here instead of binding `b` to the wrong one.
    ASSERT_EQ(Js("(function(){ var l = new VBArray(external.QOREnumTopLevelWindows()).toArray();"
                 " window.b = l[2]; return l.length; })()"),
              "3");
  }
  // String(expr) in a_'s page, or "throws <number>".
  std::string Js(const std::string& expr) {
    // Evaluates in a_'s page whatever window the call is aimed at, so a member called without a
    // target means a_.
    const std::u16string code =
        u"try { window.__r = String(" + Wide(expr) + u"); } catch (e) { window.__r = 'throws ' + e.number; }";
    return RunAndRead(a_, code);
  }
  // For members that answer an array: the first item is the result code and the values follow, as
  // in "0,10,20,410,320". A failure has the code alone, "2".
  std::string List(const std::string& call) { return Js("new VBArray(" + call + ").toArray().join()"); }
  static RECT Rect(HWND w) {
    RECT r{};
    GetWindowRect(w, &r);
    return r;
  }
  // A path as a script string literal's body.
  static std::string EscapedForScript(const std::string& path) {
    // Backslashes are doubled, since the script would otherwise take them as the start of an
    // escape.
    std::string out;
    for (char c : path) {
      if (c == '\\') out += '\\';
      out += c;
    }
    return out;
  }
  std::string DiskPath(const std::string& name) const { return dir_ + "/" + name; }
  static SharedHandle<QORBASESKIN> Skin(HWND w) {
    SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(w);
    // A window without a base record gives an empty handle, so callers check HasObject.
    return base.HasObject() ? base->skin : SharedHandle<QORBASESKIN>();
  }

  HWND a_ = nullptr;
  HWND b_ = nullptr;
  LONG records_ = 0;
  LONG windows_ = 0;
};

TEST_F(WindowPlaceTest, StateBitsFollowTheWindowsState) {
  struct Case {
    const char* what;
    void (*enter)(HWND);
    DWORD expected;
  };
  // The cases run in order and build on each other, and each one expects the whole word. Comparing
  // rows gives the bits: 0x200 visible, 0x400 enabled, 0x20 topmost, 1 maximised, 2 minimised,
  // 0x40 foreground and 0x80 active. The foreground row is therefore 0x400 + 0x200 + 0x80 + 0x40 =
  // 0x6C0.
  const Case cases[] = {
      {"hidden", [](HWND w) { ShowWindow(w, SW_HIDE); }, 0x400},
      {"shown", [](HWND w) { ShowWindow(w, SW_SHOW); }, 0x600},
      {"disabled",
       [](HWND w) { SetWindowLongPtrA(w, GWL_STYLE, GetWindowLongPtrA(w, GWL_STYLE) | WS_DISABLED); },
       0x200},
      {"enabled and topmost",
       [](HWND w) {
         SetWindowLongPtrA(w, GWL_STYLE, GetWindowLongPtrA(w, GWL_STYLE) & ~static_cast<LONG_PTR>(WS_DISABLED));
         SetWindowPos(w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
       },
       0x620},
      {"maximised", [](HWND w) { ShowWindow(w, SW_SHOWMAXIMIZED); }, 0x621},
      {"minimised", [](HWND w) { ShowWindow(w, SW_SHOWMINIMIZED); }, 0x622},
      {"restored, not topmost",
       [](HWND w) {
         ShowWindow(w, SW_RESTORE);
         SetWindowPos(w, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
       },
       0x600},
      // The window hands the focus on to its document window.
      {"focused", [](HWND w) { SetFocus(w); }, 0x600},
      {"foreground and active", [](HWND w) { SetForegroundWindow(w); }, 0x6C0},
      {"active, another window foreground",
       [](HWND w) {
         HWND other =
             CreateWindowExA(0, "QORHS Window", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
         ASSERT_TRUE(SetForegroundWindow(other));
         // Activating w after the other window took the foreground separates the two bits: 0x80
         // stays and 0x40 goes, leaving 0x680.
         SetActiveWindow(w);
       },
       0x680},
      {"neither", [](HWND) { SetActiveWindow(nullptr); }, 0x600},
  };
  for (const Case& c : cases) {
    c.enter(a_);
    Pump();
    // Called without a target here and with `external` below; both forms mean the window of the
    // calling page.
    const std::string answer = Js("(function(){ var r = new VBArray(external.QORGetWindowState()).toArray();"
                                  " return r.length + ':' + r[0] + ':' + r[1]; })()");
    EXPECT_EQ(answer, "2:0:" + std::to_string(c.expected)) << c.what;
    // 0x4, 0x8 and 0x10 are never set.
    const std::string bits = Js("new VBArray(external.QORGetWindowState(external)).toArray()[1] & 0x1C");
    EXPECT_EQ(bits, "0") << c.what;
  }
  EXPECT_EQ(List("external.QORGetWindowState(5)"), "2");
  EXPECT_EQ(Js("external.QORGetWindowState(external, 1)"), "throws -2147352562");
  // The lambda that made the extra window kept no handle to it, so it is found again as the
  // foreground window and closed.
  if (HWND other = GetForegroundWindow(); other != nullptr && other != a_) DestroyWindow(other);
}

TEST_F(WindowPlaceTest, FlashingSkipsTheForegroundWindowAndForegroundMovesIt) {
  ASSERT_NO_FATAL_FAILURE(OpenSecond());
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(a_);
  ASSERT_TRUE(base.HasObject());
  ASSERT_TRUE(SetForegroundWindow(a_));
  // Flashing the foreground window succeeds but does nothing: no system call is recorded and the
  // count stays at 0.
  EXPECT_EQ(Js("external.QORFlashWindow()"), "0");
  EXPECT_TRUE(plat::testing::FlashCalls().empty());
  EXPECT_EQ(base->flashCount, 0);

  // The other window comes to the foreground and shows it in its state.
  EXPECT_EQ(Js("external.QORSetWindowForeground(b)"), "0");
  EXPECT_EQ(GetForegroundWindow(), b_);
  EXPECT_EQ(Js("new VBArray(external.QORGetWindowState(b)).toArray()[1] & 0x40"), "64");
  EXPECT_EQ(Js("new VBArray(external.QORGetWindowState()).toArray()[1] & 0x40"), "0");

  // Now the caller's window flashes: off, then on.
  EXPECT_EQ(Js("external.QORFlashWindow(external)"), "0");
  // One script call makes two system calls, first with invert FALSE and then TRUE, and raises
  // flashCount by one, not two.
  const std::vector<plat::testing::FlashCall> calls = plat::testing::FlashCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].hwnd, a_);
  EXPECT_EQ(calls[0].invert, FALSE);
  EXPECT_EQ(calls[1].hwnd, a_);
  EXPECT_EQ(calls[1].invert, TRUE);
  EXPECT_EQ(base->flashCount, 1);

  struct Case {
    const char* call;
    const char* answer;
  };
  const Case cases[] = {
      {"external.QORFlashWindow(5)", "2"},
      {"external.QORSetWindowForeground(5)", "2"},
      {"external.QORFlashWindow(external, 1)", "throws -2147352562"},
      {"external.QORSetWindowForeground(external, 1)", "throws -2147352562"},
  };
  for (const Case& c : cases) EXPECT_EQ(Js(c.call), c.answer) << c.call;
  // None of the refused calls flashed a window or moved the foreground.
  EXPECT_EQ(plat::testing::FlashCalls().size(), 2u);
  EXPECT_EQ(GetForegroundWindow(), b_);
  // Without a target the caller's own window comes forward again.
  EXPECT_EQ(Js("external.QORSetWindowForeground()"), "0");
  EXPECT_EQ(GetForegroundWindow(), a_);
  base.Release();
}

TEST_F(WindowPlaceTest, MovesAndSizesTheTopLevelWindow) {
  SetWindowPos(a_, nullptr, 10, 20, 400, 300, SWP_NOZORDER);
  // The answer is the code and then the edges, not the size: 10 + 400 = 410 and 20 + 300 = 320.
  EXPECT_EQ(List("external.QORGetWindowRect()"), "0,10,20,410,320");

  // Both sides negative: only the position changes.
  EXPECT_EQ(Js("external.QORSetWindowPos(external, 50, 60, -1, -1)"), "0");
  Pump();
  RECT r = Rect(a_);
  EXPECT_EQ(r.left, 50);
  EXPECT_EQ(r.top, 60);
  EXPECT_EQ(r.right - r.left, 400);
  EXPECT_EQ(r.bottom - r.top, 300);

  // One side negative: both are passed on, as the system takes them.
  EXPECT_EQ(Js("external.QORSetWindowPos(external, 70, 80, -1, 300)"), "0");
  Pump();
  // The width the system makes of -1 is not assumed. The result is saved, the same move is made
  // directly with SetWindowPos, and the two widths are compared.
  RECT direct = Rect(a_);
  SetWindowPos(a_, nullptr, 70, 80, -1, 300, SWP_NOZORDER);
  EXPECT_EQ(direct.right - direct.left, Rect(a_).right - Rect(a_).left);
  // If -1 had been taken as "keep", the width would still be 400.
  EXPECT_NE(direct.right - direct.left, 400);
  EXPECT_EQ(direct.bottom - direct.top, 300);

  // A negative size keeps that side.
  SetWindowPos(a_, nullptr, 0, 0, 400, 300, SWP_NOZORDER);
  // Unlike QORSetWindowPos, this member treats each side by itself: the width stays 400 while the
  // height becomes 200.
  EXPECT_EQ(Js("external.QORSetWindowSize(external, -5, 200)"), "0");
  Pump();
  r = Rect(a_);
  EXPECT_EQ(r.right - r.left, 400);
  EXPECT_EQ(r.bottom - r.top, 200);

  // Kept inside the screen on request.
  EXPECT_EQ(Js("external.QORSetWindowPos(external, 5000, 5000, 300, 200, true)"), "0");
  Pump();
  r = Rect(a_);
  // 5000 lies beyond both edges of the screen, so the window is moved back inside; its width of
  // 300 is not cut.
  EXPECT_LE(r.right, GetSystemMetrics(SM_CXSCREEN));
  EXPECT_LE(r.bottom, GetSystemMetrics(SM_CYSCREEN));
  EXPECT_EQ(r.right - r.left, 300);

  // Targets that name no window, and wrong counts.
  EXPECT_EQ(Js("external.QORSetWindowPos(5, 1, 2, 3, 4)"), "2");
  // A null target is refused like a number; it does not stand for the caller's window.
  EXPECT_EQ(Js("external.QORSetWindowSize(null, 1, 2)"), "2");
  EXPECT_EQ(Js("external.QORSetWindowPos(external, 1, 2, 3)"), "throws -2147352562");
  EXPECT_EQ(Js("external.QORSetWindowSize(external, 1)"), "throws -2147352562");
  EXPECT_EQ(List("external.QORGetWindowRect(5)"), "2");
}

TEST_F(WindowPlaceTest, ContainerSizeAddsTheSkinFrame) {
  SetWindowPos(a_, nullptr, 0, 0, 400, 300, SWP_NOZORDER);
  SharedHandle<QORBASESKIN> skin = Skin(a_);
  ASSERT_TRUE(skin.HasObject());
  // The test changes the live skin of the window, so the flag is saved here and put back at the
  // end.
  const LONG framed = skin->framePresent;
  skin->framePresent = 1;
  // The four numbers are margins: left 4, top 30, right 6, bottom 10. A container of 200 by 100
  // thus needs a window of 200 + 4 + 6 = 210 by 100 + 30 + 10 = 140.
  skin->frame.work.area = RECT{4, 30, 6, 10};
  EXPECT_EQ(Js("external.QORSetContainerSize(external, 200, 100)"), "0");
  Pump();
  RECT r = Rect(a_);
  EXPECT_EQ(r.right - r.left, 210);
  EXPECT_EQ(r.bottom - r.top, 140);
  // The container window got the size asked for.
  const SharedHandle<QORBASECONTAINER> c = GetWindowContainer(a_);
  ASSERT_TRUE(c.HasObject());
  RECT inner{};
  GetWindowRect(c->window, &inner);
  EXPECT_EQ(inner.right - inner.left, 200);
  EXPECT_EQ(inner.bottom - inner.top, 100);
  // -1 keeps the container window's side: the window does not grow.
  EXPECT_EQ(Js("external.QORSetContainerSize(external, -1, 50)"), "0");
  Pump();
  // The width stays 210, and the height is the new 50 plus the margins 30 and 10, which makes 90.
  r = Rect(a_);
  EXPECT_EQ(r.right - r.left, 210);
  EXPECT_EQ(r.bottom - r.top, 90);
  // A frame given from the far edge cannot be measured.
  skin->frame.work.area = RECT{4, 30, -6, -10};
  EXPECT_EQ(Js("external.QORSetContainerSize(external, 200, 100)"), "2");
  // Without a skin frame the container fills the window.
  skin->framePresent = 0;
  skin->frame.work.area = RECT{};
  // The next sizes hold for a skin with neither a frame nor layers, so the absence of layers is
  // asserted first.
  ASSERT_EQ(skin->layerCount, 0);
  EXPECT_EQ(Js("external.QORSetContainerSize(external, 180, 120)"), "0");
  Pump();
  RECT client{};
  GetClientRect(a_, &client);
  EXPECT_EQ(client.right - client.left, 180);
  EXPECT_EQ(client.bottom - client.top, 120);
  EXPECT_EQ(Js("external.QORSetContainerSize(5, 200, 100)"), "2");
  skin->framePresent = framed;
  skin.Release();
}

TEST_F(WindowPlaceTest, BestPositionIsWhereANewWindowGoes) {
  const std::string own = Js("external.QORGetBestPosition()");
  // Finding the text at position 0 means that the answer starts with it. The numbers themselves
  // depend on the screen, so only the form and the absence of -1 are checked.
  EXPECT_EQ(own.rfind("{ \"left\": ", 0), 0u) << own;
  EXPECT_EQ(own.find("-1"), std::string::npos) << own;
  // This member has no result code: a target without a window gives the same text form with -1 on
  // both sides.
  EXPECT_EQ(Js("external.QORGetBestPosition(5)"), "{ \"left\": -1, \"top\": -1 }");
  EXPECT_EQ(Js("typeof external.QORGetBestPosition(external)"), "string");
}

TEST_F(WindowPlaceTest, MinMaxSizesAnswerTheWindowAndItsMaximising) {
  ShowWindow(a_, SW_SHOW);
  SetWindowPos(a_, nullptr, 0, 0, 400, 300, SWP_NOZORDER);
  // After the target come four pairs: maximised size, maximised position, largest and smallest
  // tracking size. A pair of -1 is left unset, so this call sets just the minimum of 300 by 200.
  EXPECT_EQ(Js("external.QORSetWindowMinMaxInfo(external, -1, -1, -1, -1, -1, -1, 300, 200)"), "0");
  SharedHandle<QORBASESKIN> skin = Skin(a_);
  ASSERT_TRUE(skin.HasObject());
  EXPECT_EQ(skin->minTracking.x, 300);
  EXPECT_EQ(skin->minTracking.y, 200);
  EXPECT_EQ(skin->maxTracking.x, -1);

  MINMAXINFO mmi{};
  // The 5000 is there to be overwritten: an unset maximum must come back as the system's own
  // limit, not as the value the message carried in.
  mmi.ptMaxTrackSize = POINT{5000, 5000};
  SendMessageA(a_, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
  EXPECT_EQ(mmi.ptMinTrackSize.x, 300);
  EXPECT_EQ(mmi.ptMinTrackSize.y, 200);
  // With no maximised size set, the window takes the work area, 1920 by 1040 on the screen used
  // here.
  EXPECT_EQ(mmi.ptMaxSize.x, 1920);
  EXPECT_EQ(mmi.ptMaxSize.y, 1040);
  EXPECT_EQ(mmi.ptMaxTrackSize.x, GetSystemMetrics(SM_CXMAXTRACK));

  ShowWindow(a_, SW_SHOWMAXIMIZED);
  RECT r = Rect(a_);
  EXPECT_EQ(r.right - r.left, 1920);
  EXPECT_EQ(r.bottom - r.top, 1040);
  ShowWindow(a_, SW_RESTORE);

  // Script gives the maximum tracking size before the minimum; set numbers
  // replace the work area.
  EXPECT_EQ(Js("external.QORSetWindowMinMaxInfo(external, 800, 600, 10, 20, 900, 700, 100, 50)"), "0");
  // The structure is cleared so that numbers from the first message can't satisfy the checks of
  // the second.
  mmi = MINMAXINFO{};
  SendMessageA(a_, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
  EXPECT_EQ(mmi.ptMaxSize.x, 800);
  EXPECT_EQ(mmi.ptMaxPosition.y, 20);
  EXPECT_EQ(mmi.ptMaxTrackSize.x, 900);
  EXPECT_EQ(mmi.ptMinTrackSize.y, 50);
  ShowWindow(a_, SW_SHOWMAXIMIZED);
  // Maximising uses the given position and size: the left edge is at 10 and the right one at 10 +
  // 800 = 810.
  EXPECT_EQ(Rect(a_).left, 10);
  EXPECT_EQ(Rect(a_).right, 810);
  skin.Release();

  EXPECT_EQ(Js("external.QORSetWindowMinMaxInfo(5, 1, 2, 3, 4, 5, 6, 7, 8)"), "2");
  EXPECT_EQ(Js("external.QORSetWindowMinMaxInfo(external, 1, 2, 3, 4, 5, 6, 7)"), "throws -2147352562");
}

TEST_F(WindowPlaceTest, ASyntheticDragCannotShrinkBelowTheMinimumTrackSize) {
  ShowWindow(a_, SW_SHOW);
  SetWindowPos(a_, nullptr, 100, 100, 400, 300, SWP_NOZORDER);
  ASSERT_EQ(Js("external.QORSetWindowMinMaxInfo(external, -1, -1, -1, -1, -1, -1, 300, 200)"), "0");
  // `from` is where the button is held, `path` the mouse moves and `expected` the final edges. In
  // the first row the mouse asks for 10 by 5, but the minimum of 300 by 200 stops the corner at
  // 400, 300. In the second row the top-left corner moves, so it stops at 500 - 300 = 200 and 400
  // - 200 = 200. The third row grows freely to 700, 650.
  struct Case {
    const char* what;
    WPARAM command;
    POINT from;
    std::vector<POINT> path;
    RECT expected;
  } cases[] = {
      {"bottom-right towards the top-left corner", SC_SIZE | WMSZ_BOTTOMRIGHT, {500, 400}, {{350, 250}, {110, 105}},
       {100, 100, 400, 300}},
      {"top-left towards the bottom-right corner", SC_SIZE | WMSZ_TOPLEFT, {100, 100}, {{250, 200}, {490, 395}},
       {200, 200, 500, 400}},
      {"bottom-right grown", SC_SIZE | WMSZ_BOTTOMRIGHT, {500, 400}, {{700, 650}}, {100, 100, 700, 650}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetWindowPos(a_, nullptr, 100, 100, 400, 300, SWP_NOZORDER);
    Pump();
    // The cursor must already be at the grabbed corner when the size command arrives, since the
    // drag is measured from there.
    plat::testing::MouseMove(c.from.x, c.from.y);
    Pump();
    // Each time the drag waits for input the next step is given: the moves,
    // then the release; a cancel stops a drag that outlives its input.
    size_t step = 0;
    bool released = false;
    // Holds a size, not edges: right is the smallest width seen and bottom the smallest height.
    // Both start far above any real size.
    RECT smallest{0, 0, 100000, 100000};
    // The size command runs a loop of its own and does not return until the drag ends, so the
    // input has to come from this hook, which is called whenever that loop waits.
    plat::testing::IdleHook hook(GetCurrentThreadId(), [&](int) {
      RECT now = Rect(a_);
      if (now.right - now.left < smallest.right) smallest.right = now.right - now.left;
      if (now.bottom - now.top < smallest.bottom) smallest.bottom = now.bottom - now.top;
      if (step < c.path.size()) {
        plat::testing::MouseMove(c.path[step].x, c.path[step].y);
        ++step;
      } else if (!released) {
        released = true;
        plat::testing::MouseButton(VK_LBUTTON, false);
      } else {
        ADD_FAILURE() << "the drag went on after the release";
        // Without the cancel, a drag that missed the release would wait for ever and hang the
        // test.
        PostMessageA(a_, WM_CANCELMODE, 0, 0);
      }
    });
    // The start point is packed with x in the low word and y in the high word. This call lasts for
    // the whole drag.
    SendMessageA(a_, WM_SYSCOMMAND, c.command,
                 static_cast<LPARAM>(static_cast<DWORD>(MAKELONG(c.from.x, c.from.y))));
    // Shows that the hook got through the whole path; a drag that ended early could leave the
    // right edges by chance.
    EXPECT_TRUE(released);
    const RECT r = Rect(a_);
    EXPECT_EQ(r.left, c.expected.left);
    EXPECT_EQ(r.top, c.expected.top);
    EXPECT_EQ(r.right, c.expected.right);
    EXPECT_EQ(r.bottom, c.expected.bottom);
    // The limit must hold at each waiting point of the drag, not just at its end.
    EXPECT_GE(smallest.right, 300);
    EXPECT_GE(smallest.bottom, 200);
  }
  Pump();
  // Maximising still fills the work area.
  ShowWindow(a_, SW_SHOWMAXIMIZED);
  const RECT r = Rect(a_);
  EXPECT_EQ(r.right - r.left, 1920);
  EXPECT_EQ(r.bottom - r.top, 1040);
  ShowWindow(a_, SW_RESTORE);
  // The cursor goes back to the corner of the screen so that its position doesn't carry over.
  plat::testing::MouseMove(0, 0);
  Pump();
}

TEST_F(WindowPlaceTest, MaximiseAndRestoreToggleWithTheirEvents) {
  ShowWindow(a_, SW_SHOW);
  // Restoring a restored window maximises it.
  EXPECT_EQ(Js("external.QORRestoreWindow()"), "0");
  Pump();
  // Restore works as a toggle: the window was not maximised, so it becomes so, and the page sees
  // the two maximise events in order.
  EXPECT_TRUE(IsZoomed(a_));
  EXPECT_EQ(Global(a_, u"seen"), "bM,aM,");
  // Maximise toggles as well. The window is already maximised, so it returns to its normal size
  // with the restore events.
  EXPECT_EQ(Js("external.QORMaximizeWindow(external, true)"), "0");
  Pump();
  EXPECT_FALSE(IsZoomed(a_));
  EXPECT_EQ(Global(a_, u"seen"), "bM,aM,bR,aR,");
  EXPECT_EQ(Js("external.QORMinimizeWindow(external)"), "0");
  Pump();
  EXPECT_TRUE(IsIconic(a_));
  // From the minimised state, restore brings the window back from its icon.
  EXPECT_EQ(Js("external.QORRestoreWindow(external)"), "0");
  Pump();
  EXPECT_FALSE(IsIconic(a_));
  // Full screen does nothing and succeeds.
  const RECT before = Rect(a_);
  EXPECT_EQ(Js("external.QORFullScreenWindow()"), "0");
  EXPECT_EQ(Rect(a_).right, before.right);
  EXPECT_EQ(Js("external.QORMinimizeWindow(5)"), "2");
  // At most a target and one more argument are taken.
  EXPECT_EQ(Js("external.QORMaximizeWindow(external, 1, 2)"), "throws -2147352562");
}

TEST_F(WindowPlaceTest, AlwaysOnTopReadsTheRawFlag) {
  struct Case {
    const char* argument;
    bool topmost;
  };
  // The 16-bit boolean field as it lies: 65536 has none of its bits set.
  const Case cases[] = {{"true", true}, {"false", false}, {"1", true}, {"0", false}, {"65536", false}};
  // 65536 is 0x10000, whose low 16 bits are all zero, so it counts as false although script would
  // take it as true. The flag comes first here and the target second, the other way round from
  // most members.
  for (const Case& c : cases) {
    EXPECT_EQ(Js(std::string("external.QORSetWindowAlwaysOnTop(") + c.argument + ", external)"), "0") << c.argument;
    Pump();
    EXPECT_EQ((GetWindowLongPtrA(a_, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0, c.topmost) << c.argument;
  }
  // Without a second argument the caller's own window is meant.
  EXPECT_EQ(Js("external.QORSetWindowAlwaysOnTop(true)"), "0");
  EXPECT_EQ(Js("external.QORSetWindowAlwaysOnTop(true, 5)"), "2");
  EXPECT_EQ(Js("external.QORSetWindowAlwaysOnTop()"), "throws -2147352562");
}

TEST_F(WindowPlaceTest, PlacementAddsOnceRemovesAndSetsTheAnchor) {
  ASSERT_NO_FATAL_FAILURE(OpenSecond());
  SharedHandle<QORBASEWINDOW> host = GetWindowBaseWindow(b_);
  SharedHandle<QORBASEWINDOW> own = GetWindowBaseWindow(a_);
  ASSERT_TRUE(host.HasObject());
  // a_ goes into b_'s first and third lists, twice: kept once each.
  for (int i = 0; i < 2; ++i) {
    // The first argument is the window being placed. The second round repeats the call unchanged,
    // so the counts of 1 below prove that an entry is not added twice. Places given as null are
    // left alone, which keeps list 2 empty.
    EXPECT_EQ(Js("external.QORSetWindowPlacement(external, b, b, null, b, null, 'bottom', 0)"), "0");
  }
  EXPECT_EQ(QORFollowerCount(host.get(), 1), 1);
  EXPECT_EQ(QORFollowerCount(host.get(), 2), 0);
  EXPECT_EQ(QORFollowerCount(host.get(), 3), 1);
  // The mode text is kept on the window that holds the lists, b_, while the anchor is kept on the
  // placed window, a_.
  EXPECT_EQ(host->placementMode, "bottom");
  EXPECT_EQ(own->zOrderAnchor, b_);
  // Mode 1 takes it out again and clears the anchor.
  EXPECT_EQ(Js("external.QORSetWindowPlacement(external, b, b, null, b, null, '', 1)"), "0");
  EXPECT_EQ(QORFollowerCount(host.get(), 1), 0);
  EXPECT_EQ(QORFollowerCount(host.get(), 3), 0);
  EXPECT_EQ(host->placementMode, "");
  EXPECT_EQ(own->zOrderAnchor, nullptr);
  EXPECT_EQ(Js("external.QORSetWindowPlacement(5, b, b, null, null, null, '', 0)"), "2");
  EXPECT_EQ(Js("external.QORSetWindowPlacement(external, b, b, null, null, null, '')"), "throws -2147352562");
  host.Release();
  own.Release();
  // Drops the page's reference to b_ before TearDown closes that window.
  RunAndRead(a_, u"window.b = null;");
}


TEST_F(WindowPlaceTest, ShowCentresOrLeavesAndHidingTakesFollowersAlong) {
  SetWindowPos(a_, nullptr, 0, 0, 400, 300, SWP_NOZORDER);
  ASSERT_FALSE(IsWindowVisible(a_));
  // 'auto' succeeds but neither shows the window nor moves it.
  EXPECT_EQ(Js("external.QORShowWindow(true, external, 'auto')"), "0");
  Pump();
  EXPECT_FALSE(IsWindowVisible(a_));
  EXPECT_EQ(Rect(a_).left, 0);
  // The word is found inside a longer text and in capitals.
  EXPECT_EQ(Js("external.QORShowWindow(true, external, 'near; CENTER')"), "0");
  Pump();
  EXPECT_TRUE(IsWindowVisible(a_));
  RECT r = Rect(a_);
  // Centred in the work area of 1920 by 1040, not the full screen: left is 760 and top is 370.
  EXPECT_EQ(r.left, (1920 - 400) / 2);
  EXPECT_EQ(r.top, (1040 - 300) / 2);
  EXPECT_EQ(r.right - r.left, 400);

  // b_ follows a_'s visibility: hiding a_ hides it too.
  ASSERT_NO_FATAL_FAILURE(OpenSecond());
  ShowWindow(b_, SW_SHOW);
  // Here b_ is the placed window and a_ the one it follows, so b_ goes into a_'s list.
  EXPECT_EQ(Js("external.QORSetWindowPlacement(b, null, null, external, null, null, '', 0)"), "0");
  // With one argument it is the show flag and the target is the caller's window.
  EXPECT_EQ(Js("external.QORShowWindow(false)"), "0");
  Pump();
  EXPECT_FALSE(IsWindowVisible(a_));
  EXPECT_FALSE(IsWindowVisible(b_));
  // The four-argument form puts activate first.
  EXPECT_EQ(Js("external.QORShowWindow(false, true, b, '')"), "0");
  Pump();
  // The leading false only means "do not activate"; the second argument, true, shows b_ although
  // a_ is still hidden.
  EXPECT_TRUE(IsWindowVisible(b_));
  EXPECT_EQ(Js("external.QORShowWindow(true, 5)"), "2");
  EXPECT_EQ(Js("external.QORShowWindow()"), "throws -2147352562");
  RunAndRead(a_, u"window.b = null;");
}

TEST_F(WindowPlaceTest, EnableReadsTheRawFlagAndFocusEndsOnTheWindow) {
  struct Case {
    const char* argument;
    bool enabled;
  };
  // The flag is read as 16 bits: 65536 leaves them all zero and disables, while -1 fills them and
  // enables. The first four values alternate, so a call that did nothing would fail.
  const Case cases[] = {{"0", false}, {"true", true}, {"65536", false}, {"-1", true}, {"false", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(Js(std::string("external.QOREnableWindow(") + c.argument + ")"), "0") << c.argument;
    EXPECT_EQ(IsWindowEnabled(a_) != FALSE, c.enabled) << c.argument;
  }
  // The last case leaves the window disabled, and a disabled window can't take the focus, so the
  // style bit is cleared before the focus checks.
  SetWindowLongPtrA(a_, GWL_STYLE, GetWindowLongPtrA(a_, GWL_STYLE) & ~static_cast<LONG_PTR>(WS_DISABLED));
  EXPECT_EQ(Js("external.QOREnableWindow(true, 5)"), "2");
  EXPECT_EQ(Js("external.QOREnableWindow()"), "throws -2147352562");

  ShowWindow(a_, SW_SHOW);
  // Focus is taken away first, so that finding it on the document window can only come from the
  // call.
  SetFocus(nullptr);
  EXPECT_EQ(Js("external.QORSetWindowFocus()"), "0");
  // The window passes the focus on to its document window.
  EXPECT_EQ(GetFocus(), FindDescendantOfClass(a_, "Internet Explorer_Server"));
  // If no document window were found, the comparison above would hold for null on both sides; this
  // rules that out.
  EXPECT_NE(GetFocus(), nullptr);
  EXPECT_EQ(Js("external.QORSetWindowFocus(5)"), "2");
}

// The left edges the spied window moved to, each once in a row, with the
// clock's tick count of each move.
std::vector<LONG>* g_slideLefts = nullptr;
// These are globals because a window procedure gets no context of its own. Entry i here is the
// time of entry i in g_slideLefts.
std::vector<DWORD>* g_slideTicks = nullptr;
WNDPROC g_slideSpied = nullptr;
// Sits in front of the window's own procedure and passes every message on, so the slide behaves as
// it would without it.
LRESULT SlideSpyProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_WINDOWPOSCHANGED && g_slideLefts != nullptr) {
    RECT r{};
    GetWindowRect(hwnd, &r);
    // A move is noted only when the left edge differs from the last one, so being shown, resized
    // or moved vertically adds nothing.
    if (g_slideLefts->empty() || g_slideLefts->back() != r.left) {
      g_slideLefts->push_back(r.left);
      g_slideTicks->push_back(GetTickCount());
    }
  }
  return CallWindowProcA(g_slideSpied, hwnd, msg, wParam, lParam);
}

TEST_F(WindowPlaceTest, SlidesRunOnTheClockAndEndOnTheirTargets) {
  ShowWindow(a_, SW_SHOW);
  SetWindowPos(a_, nullptr, 0, 0, 300, 200, SWP_NOZORDER);
  plat::testing::VirtualClock clock;
  // Sleeping moves the virtual clock forward, so a slide runs to its end without real waiting and
  // its length can be checked in ticks.
  clock.set_sleep_advances(true);
  std::vector<LONG> lefts;
  std::vector<DWORD> ticks;
  g_slideLefts = &lefts;
  g_slideTicks = &ticks;
  g_slideSpied = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrA(a_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SlideSpyProc)));
  // Runs one slide call, expects code 0 and returns the ticks it took. Afterwards lefts and ticks
  // hold just the moves made during that call.
  auto slide = [&](const std::string& call) {
    // Where the window stands first is no move.
    lefts.assign(1, Rect(a_).left);
    ticks.assign(1, GetTickCount());
    const DWORD start = GetTickCount();
    EXPECT_EQ(Js(call), "0") << call;
    // The starting position was put in so that a message at the same place is not noted as a move;
    // it is taken out before the moves are checked.
    lefts.erase(lefts.begin());
    ticks.erase(ticks.begin());
    return GetTickCount() - start;
  };
  auto rising = [](const std::vector<LONG>& v) { return std::is_sorted(v.begin(), v.end()); };

  // The window itself slides (0x20) in 10 ms steps over 175 ms (equal
  // sizes), busy while it runs.
  DWORD took = slide("external.QORSlideWindow(external, 100, 50, 400, 250, 1000, 0x20)");
  // The slide may not end early, and up to three steps of 10 ms are allowed for the last sleep and
  // rounding.
  EXPECT_GE(took, 175u);
  EXPECT_LT(took, 175u + 3 * kSlideStepMs);
  // About 17 steps fit into 175 ms, so at least ten different positions must be seen between 0 and
  // 100.
  EXPECT_GE(lefts.size(), 10u);
  EXPECT_TRUE(rising(lefts));
  ASSERT_FALSE(ticks.empty());
  // The moves must be spread over nearly the whole time; a pause followed by a jump would fail
  // here.
  EXPECT_GE(ticks.back() - ticks.front(), 160u);
  RECT r = Rect(a_);
  EXPECT_EQ(r.left, 100);
  EXPECT_EQ(r.top, 50);
  EXPECT_EQ(r.bottom, 250);
  // The window counts as busy during the slide, and the count must be back at 0 or it would stay
  // blocked.
  EXPECT_EQ(GetWindowBaseWindow(a_)->disabledCount, 0);

  // Through a proxy: the window waits hidden and shows at the target when
  // the time (here the duration, shorter) has passed; the proxy goes.
  took = slide("external.QORSlideContainer(external, 10, 20, 310, 220, 100, 0)");
  EXPECT_GE(took, 100u);
  EXPECT_LT(took, 100u + 3 * kSlideStepMs);
  // The real window makes a single move, straight to its target; the motion in between belongs to
  // the proxy.
  EXPECT_EQ(lefts, std::vector<LONG>{10});
  r = Rect(a_);
  EXPECT_EQ(r.left, 10);
  EXPECT_EQ(r.bottom, 220);
  EXPECT_TRUE(IsWindowVisible(a_));
  // The proxy is a window of the dialog class, so finding none means that it was destroyed.
  EXPECT_EQ(FindWindowA(WC_DIALOGA, nullptr), nullptr);
  EXPECT_EQ(GetWindowBaseWindow(a_)->disabledCount, 0);

  // From the right: placed right of the monitor, rendered off-screen, 10 px
  // left of the work area's corner after 262 ms, in the corner after 175
  // more; topmost.
  MONITORINFO info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(GetMonitorInfoA(MonitorFromWindow(nullptr, MONITOR_DEFAULTTOPRIMARY), &info));
  const LONG workWidth = info.rcWork.right - info.rcWork.left, workHeight = info.rcWork.bottom - info.rcWork.top;
  // The resting place keeps one pixel from the right and bottom of the work area. With 1920 by
  // 1040 and a window of 300 by 200 its corner is at 1619, 839.
  const RECT corner{workWidth - 1 - 300, workHeight - 1 - 200, workWidth - 1, workHeight - 1};
  took = slide("external.QORShowWindowAsSlideRL(external, true, 0x100)");
  EXPECT_GE(took, 262u + 175u);
  EXPECT_LT(took, 262u + 175u + 4 * kSlideStepMs);
  // Four moves are expected: beside the monitor, far off-screen to be drawn, 10 px past the
  // resting place, and back to it.
  const std::vector<LONG> in{info.rcMonitor.right, 2 * GetSystemMetrics(SM_CXVIRTUALSCREEN) + 50,
                             corner.left - kSlideOvershoot, corner.left};
  EXPECT_EQ(lefts, in);
  // Asserted, because the next lines index up to ticks[3].
  ASSERT_EQ(ticks.size(), 4u);
  EXPECT_GE(ticks[2] - ticks[0], 262u);
  EXPECT_GE(ticks[3] - ticks[2], 175u);
  r = Rect(a_);
  EXPECT_EQ(r.left, corner.left);
  EXPECT_EQ(r.top, corner.top);
  EXPECT_EQ(r.right, corner.right);
  EXPECT_NE(GetWindowLongPtrA(a_, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
  EXPECT_TRUE(IsWindowVisible(a_));

  // Out at the bottom: up 10 px, then until its top is at the screen height.
  took = slide("external.QORShowWindowAsSlideBT(external, false, 0)");
  EXPECT_GE(took, 175u + 262u);
  // With its top at the screen height the window lies just below the visible area; its left edge
  // has not changed.
  EXPECT_EQ(Rect(a_).top, GetSystemMetrics(SM_CYSCREEN));
  EXPECT_EQ(Rect(a_).left, corner.left);

  // A hidden window does not slide out; objects without a window answer 2.
  ShowWindow(a_, SW_HIDE);
  const RECT before = Rect(a_);
  // The call still answers 0, which slide checks, but takes no time and makes no move.
  EXPECT_EQ(slide("external.QORShowWindowAsSlideRL(external, false, 0)"), 0u);
  EXPECT_TRUE(lefts.empty());
  EXPECT_EQ(Rect(a_).left, before.left);
  EXPECT_EQ(Js("external.QORSlideWindow(5, 1, 2, 3, 4, 5, 6)"), "2");
  EXPECT_EQ(Js("external.QORShowWindowAsSlideBT(5, true, 0)"), "2");
  EXPECT_EQ(Js("external.QORSlideContainer(external, 1, 2, 3, 4, 5)"), "throws -2147352562");
  EXPECT_TRUE(lefts.empty());
  // The window's own procedure goes back before lefts and ticks leave scope; otherwise messages
  // sent while the window closes would be recorded into dead vectors.
  SetWindowLongPtrA(a_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_slideSpied));
  g_slideLefts = nullptr;
  g_slideTicks = nullptr;
}

TEST_F(WindowPlaceTest, AttributesChangeFlagsStylesAndTheCloseLayer) {
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(a_);
  ASSERT_TRUE(base.HasObject());
  // A close caption button in the skin.
  base->skin->layers[0].onClick.Assign("$system.close()");
  // The count makes layer 0 part of the skin; it is set back to 0 at the end.
  base->skin->layerCount = 1;
  // Attribute 1 is counted, not just switched: on, on and off leave one request standing, so the
  // close button stays disabled until the second "off" below.
  EXPECT_EQ(Js("external.QORSetWindowAttributes(external, 1, true)"), "0");
  EXPECT_EQ(Js("external.QORSetWindowAttributes(external, 1, true)"), "0");
  EXPECT_EQ(Js("external.QORSetWindowAttributes(external, 1, false)"), "0");
  EXPECT_EQ(base->closeButtonCount, 1);
  EXPECT_NE(base->windowFlags & QORWF_NOCLOSE, 0u);
  EXPECT_EQ(base->skin->layers[0].layerState, static_cast<DWORD>(kSkinDisabled));
  // While closing is blocked the call answers 502 and the window stays open.
  EXPECT_EQ(Js("external.QORCloseWindow(external, 'x', 0)"), "502");
  EXPECT_EQ(Js("external.QORSetWindowAttributes(external, 1, false)"), "0");
  EXPECT_EQ(base->windowFlags & QORWF_NOCLOSE, 0u);
  EXPECT_EQ(base->skin->layers[0].layerState, 0u);

  struct Case {
    const char* call;  // code, on
    DWORD windowFlagsSet, windowFlagsClear, stateFlagsSet;
    LONG_PTR styleSet, styleClear, exStyleSet;
  };
  // The rows run in order on one window and what they change carries over. Turning 4 off clears
  // QORWF_MAXIMIZE while the maximise box stays in the style, and 1024 sets a bit in both flag
  // words.
  const Case cases[] = {
      {"2, true", QORWF_MINIMIZE, 0, 0, kMinimizeBox, 0, 0},
      {"2, false", 0, QORWF_MINIMIZE, 0, kMaximizeBox, kMinimizeBox, 0},
      {"4, true", QORWF_MAXIMIZE, 0, 0, kMaximizeBox, 0, 0},
      {"4, false", 0, QORWF_MAXIMIZE, 0, kMaximizeBox, 0, 0},
      {"8, true", 0x2000000, 0, 0, 0, 0, WS_EX_APPWINDOW},
      {"16, true", 0x10000, 0, 0, WS_THICKFRAME, 0, 0},
      {"16, false", 0, 0x10000, 0, 0, WS_THICKFRAME, 0},
      {"64, true", 0, 0, 0x40, 0, 0, 0},
      {"1024, true", QORWF_NOMOVESIZE, 0, 0x400, 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Js(std::string("external.QORSetWindowAttributes(external, ") + c.call + ")"), "0") << c.call;
    const LONG_PTR style = GetWindowLongPtrA(a_, GWL_STYLE);
    // The masked value is compared with the mask itself, so a column of 0 holds without checking
    // anything.
    EXPECT_EQ(base->windowFlags & c.windowFlagsSet, c.windowFlagsSet) << c.call;
    EXPECT_EQ(base->windowFlags & c.windowFlagsClear, 0u) << c.call;
    EXPECT_EQ(style & c.styleSet, c.styleSet) << c.call;
    EXPECT_EQ(style & c.styleClear, 0) << c.call;
    EXPECT_EQ(GetWindowLongPtrA(a_, GWL_EXSTYLE) & c.exStyleSet, c.exStyleSet) << c.call;
    EXPECT_EQ(base->stateFlags & c.stateFlagsSet, c.stateFlagsSet) << c.call;
  }
  // The attribute word is flag word B.
  EXPECT_EQ(List("external.QORGetWindowAttributes(external)"), "0," + std::to_string(base->stateFlags));
  // Attribute 8 gave the window a taskbar button; turning it off takes it away.
  EXPECT_EQ(plat::testing::TaskbarTabs(), std::vector<HWND>{a_});
  // Turning the attribute off removes both the extended style and the taskbar entry.
  EXPECT_EQ(Js("external.QORSetWindowAttributes(external, 8, false)"), "0");
  EXPECT_EQ(GetWindowLongPtrA(a_, GWL_EXSTYLE) & WS_EX_APPWINDOW, 0);
  EXPECT_TRUE(plat::testing::TaskbarTabs().empty());

  // An unknown code changes nothing.
  const DWORD flags = base->windowFlags, state = base->stateFlags;
  // All three words that attributes can change are noted, so that the refused code 5 can be shown
  // to leave each as it was.
  const LONG_PTR style = GetWindowLongPtrA(a_, GWL_STYLE);
  EXPECT_EQ(Js("external.QORSetWindowAttributes(external, 5, true)"), "2");
  EXPECT_EQ(base->windowFlags, flags);
  EXPECT_EQ(base->stateFlags, state);
  EXPECT_EQ(GetWindowLongPtrA(a_, GWL_STYLE), style);
  EXPECT_EQ(Js("external.QORSetWindowAttributes(5, 1, true)"), "2");
  EXPECT_EQ(List("external.QORGetWindowAttributes(5)"), "2");
  EXPECT_EQ(Js("external.QORGetWindowAttributes()"), "throws -2147352562");
  base->skin->layerCount = 0;
  base.Release();
}

TEST_F(WindowPlaceTest, CursorCodesMarkTheDocumentWindow) {
  // The cursor marks are properties of the browser's document window inside a_, not of a_ itself.
  HWND document = FindDescendantOfClass(a_, "Internet Explorer_Server");
  ASSERT_NE(document, nullptr);
  EXPECT_EQ(Js("external.QORSetWindowCursor(1)"), "0");
  EXPECT_EQ(GetPropA(document, "HANDCURSOR"), reinterpret_cast<HANDLE>(1));
  // An unknown code touches no property.
  EXPECT_EQ(Js("external.QORSetWindowCursor(7, external)"), "0");
  EXPECT_EQ(GetPropA(document, "HANDCURSOR"), reinterpret_cast<HANDLE>(1));
  EXPECT_EQ(GetPropA(document, "WAITCURSOR"), nullptr);
  EXPECT_EQ(Js("external.QORSetWindowCursor(2)"), "0");
  EXPECT_EQ(GetPropA(document, "WAITCURSOR"), reinterpret_cast<HANDLE>(1));
  // Code 0 removes both marks, whichever codes set them.
  EXPECT_EQ(Js("external.QORSetWindowCursor(0)"), "0");
  EXPECT_EQ(GetPropA(document, "HANDCURSOR"), nullptr);
  EXPECT_EQ(GetPropA(document, "WAITCURSOR"), nullptr);
  EXPECT_EQ(Js("external.QORSetWindowCursor(1, 5)"), "2");
  EXPECT_EQ(Js("external.QORSetWindowCursor()"), "throws -2147352562");
}

TEST_F(WindowPlaceTest, IconsComeOnlyFromExistingFiles) {
  const std::string png = WritePage(skin_pictures::MakePng(32, 32, [](int, int) { return 0xFF2080C0u; }), "icon.png");
  // Records the messages a_ receives, so the icon change is seen as the window sees it.
  plat::testing::Spy spy(a_);
  EXPECT_EQ(Js("external.QORSetWindowIcon(external, '" + EscapedForScript(png) + "')"), "0");
  std::vector<WPARAM> sizes;
  for (const plat::testing::SpyEntry& e : spy.Entries()) {
    // 0x0080 is WM_SETICON. Its wParam is 1 for the large icon and 0 for the small one, and the
    // list below expects the large one first.
    if (e.message != 0x0080) continue;
    sizes.push_back(e.wParam);
    EXPECT_NE(e.lParam, 0);
  }
  EXPECT_EQ(sizes, (std::vector<WPARAM>{1, 0}));
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(a_);
  EXPECT_TRUE(base->largeIcon.HasObject());
  EXPECT_TRUE(base->smallIcon.HasObject());
  base.Release();

  // Emptied so that the last loop sees just the calls that must fail.
  spy.Clear();
  // The file is written and then removed, so the path is well formed and simply has no file behind
  // it.
  const std::string missing = EscapedForScript(WritePage("", "gone.png"));
  std::remove(DiskPath("gone.png").c_str());
  EXPECT_EQ(Js("external.QORSetWindowIcon(external, '" + missing + "')"), "2");
  // Web addresses are not fetched for an icon.
  EXPECT_EQ(Js("external.QORSetWindowIcon(external, 'http://127.0.0.1:9/i.png')"), "2");
  EXPECT_EQ(Js("external.QORSetWindowIcon(5, '" + EscapedForScript(png) + "')"), "2");
  // A refused icon must not reach the window, not even as a message with an empty handle.
  for (const plat::testing::SpyEntry& e : spy.Entries()) EXPECT_NE(e.message, 0x0080u);
}

TEST_F(WindowPlaceTest, TitleIsExpandedAndTheStateSetSwitches) {
  // The variable is stored with a leading "!" but written in the text as %who%, which turns "Hi
  // %who%" into "Hi World".
  SetMacroVariable("!%who%", "World");
  EXPECT_EQ(Js("external.QORSetWindowTitleBarText('Hi %who%')"), "0");
  char title[64] = {};
  GetWindowTextA(a_, title, sizeof title);
  EXPECT_STREQ(title, "Hi World");
  // The record keeps the expanded text as well, not the text that script passed.
  EXPECT_EQ(GetWindowBaseWindow(a_)->title, "Hi World");
  EXPECT_EQ(Js("external.QORSetWindowTitleBarText('x', 5)"), "2");
  EXPECT_EQ(Js("external.QORSetWindowTitleBarText()"), "throws -2147352562");
  // The macro goes again: later tests define their own.
  EXPECT_EQ(SetMacroVariable("-!%who%", nullptr), 1);

  // A skin starts without a named state set; a named one is switched to and
  // read back, and "default" returns to none.
  EXPECT_EQ(Js("'[' + external.QORStateSet + ']'"), "[]");
  // The comma expression assigns first and reads back in the same script; the brackets make an
  // empty name visible as "[]".
  EXPECT_EQ(Js("(external.QORStateSet = 'pressed', '[' + external.QORStateSet + ']')"), "[pressed]");
  EXPECT_EQ(Js("(external.QORStateSet = 'default', '[' + external.QORStateSet + ']')"), "[]");
}

}  // namespace window_place_test
}  // namespace
