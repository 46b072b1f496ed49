// The tooltip control: hover timing on the virtual clock through the message
// observer, text callbacks, tools keyed by window and id, hiding on leave,
// press and TTM_POP, tracking tips, word wrap, and tools of another thread.
#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/testing/clock.h>
#include <plat/testing/user.h>
#include <plat/tooltip.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing/dib.h"

namespace tooltip_control_test {

// Drives a tooltip window with messages and a virtual clock, and checks when it shows, what it
// says and what it tells its owner. The fixture makes an owner window, a child tool and the tip;
// OwnerProc serves the first two and writes their notices into the Seen that g_seen points to. A
// test registers tools, fakes the mouse with Move, lets time pass with Wait, then reads
// visibility, text and notices. g_seen is set before the windows are made and cleared after they
// are destroyed, so notices from both ends of their life are logged.
struct Seen {
  std::vector<UINT> codes;  // WM_NOTIFY codes from the tooltip
  std::string answer = "Dica";
  int asks = 0;
};
// A window procedure is a plain function without a fixture pointer, so the running test's log is
// reached through this global. While it is null, OwnerProc leaves WM_NOTIFY to the default
// procedure.
Seen* g_seen = nullptr;

// Logs the code of a notice first, then answers a text request with the answer string, a '#' and
// the low byte of the tool's id: an id of 0x10207 gives "Dica#7". This lets a test tell from the
// text which tool was asked for.
LRESULT OwnerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NOTIFY && g_seen != nullptr) {
    auto* hdr = reinterpret_cast<NMHDR*>(lParam);
    g_seen->codes.push_back(hdr->code);
    if (hdr->code == TTN_GETDISPINFOA) {
      ++g_seen->asks;
      auto* info = reinterpret_cast<NMTTDISPINFOA*>(lParam);
      std::snprintf(info->szText, sizeof info->szText, "%s#%u", g_seen->answer.c_str(),
                    static_cast<unsigned>(hdr->idFrom & 0xFF));
      // The text lives in the notice's own buffer, which outlasts this call; a pointer to a local
      // string would dangle once the procedure returns.
      info->lpszText = info->szText;
    }
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

class ToolTipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plat::RegisterToolTipClass());
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = OwnerProc;
    wc.lpszClassName = "ToolTipTestOwner";
    // The result is not checked: from the second test of a process on, the class name is already
    // taken, the call fails and the first registration goes on serving.
    RegisterClassExA(&wc);
    g_seen = &seen_;
    owner_ = CreateWindowExA(0, "ToolTipTestOwner", "owner", WS_POPUP | WS_VISIBLE, 100, 200, 400, 300, nullptr,
                             nullptr, nullptr, nullptr);
    tool_ = CreateWindowExA(0, "ToolTipTestOwner", "tool", WS_CHILD | WS_VISIBLE, 10, 20, 100, 50, owner_,
                            reinterpret_cast<HMENU>(7), nullptr, nullptr);
    // The tip is made without an owner window, so destroying owner_ does not take it along and
    // TearDown destroys it by itself. TTS_ALWAYSTIP makes showing independent of whether the
    // tool's window is active.
    tip_ = CreateWindowExA(0, TOOLTIPS_CLASSA, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, 0, 0, 0, 0, nullptr,
                           nullptr, nullptr, nullptr);
    ASSERT_NE(tip_, nullptr);
  }
  void TearDown() override {
    if (IsWindow(tip_)) DestroyWindow(tip_);
    DestroyWindow(owner_);
    g_seen = nullptr;
  }

  // Registers a whole window as a tool. With TTF_IDISHWND the id is the window handle, while hwnd
  // names the window that gets the notices: the parent of a child, or the window itself when it
  // has no parent, as in the thread test. The text is a callback, so OwnerProc is asked for it.
  BOOL AddWindowTool(HWND window, UINT extra = TTF_SUBCLASS) {
    TOOLINFOA ti{};
    ti.cbSize = sizeof ti;
    ti.uFlags = TTF_IDISHWND | extra;
    ti.hwnd = GetParent(window) != nullptr ? GetParent(window) : window;
    ti.uId = reinterpret_cast<UINT_PTR>(window);
    ti.lpszText = LPSTR_TEXTCALLBACKA;
    return static_cast<BOOL>(SendMessageA(tip_, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&ti)));
  }
  // Registers a rectangle of the owner's client area under a caller's id. The ASSERT inside
  // returns from this helper alone, so after a refused tool the test is marked failed but runs on.
  void AddRectTool(UINT_PTR id, RECT rect, const char* text, UINT flags = TTF_SUBCLASS) {
    TOOLINFOA ti{};
    ti.cbSize = sizeof ti;
    ti.uFlags = flags;
    ti.hwnd = owner_;
    ti.uId = id;
    ti.rect = rect;
    ti.lpszText = const_cast<char*>(text);
    ASSERT_TRUE(SendMessageA(tip_, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&ti)));
  }
  void Move(HWND window, int x, int y) { SendMessageA(window, WM_MOUSEMOVE, 0, MAKELONG(x, y)); }
  // The clock moves first and the queue is pumped afterwards, so timers that have come due are
  // handled before the test looks at the result.
  void Wait(uint64_t ms) {
    clock_.Advance(ms);
    plat::testing::PumpUntilIdle();
  }
  bool Shown() const { return IsWindowVisible(tip_) != FALSE; }
  // Takes two steps: the first message fills in which tool is current, the second fetches that
  // tool's text into the local buffer. Without a current tool the result is an empty string.
  std::string CurrentText() {
    TOOLINFOA ti{};
    ti.cbSize = sizeof ti;
    if (!SendMessageA(tip_, TTM_GETCURRENTTOOLA, 0, reinterpret_cast<LPARAM>(&ti))) return {};
    char buffer[80] = {};
    ti.lpszText = buffer;
    SendMessageA(tip_, TTM_GETTEXTA, sizeof buffer, reinterpret_cast<LPARAM>(&ti));
    return buffer;
  }

  // Being a member, the clock exists before SetUp makes the windows and outlives TearDown.
  plat::testing::VirtualClock clock_;
  Seen seen_;
  HWND owner_ = nullptr;
  HWND tool_ = nullptr;
  HWND tip_ = nullptr;
};

TEST_F(ToolTipTest, ShowsAfterTheInitialDelayBesideTheCursorAndAsksForItsText) {
  ASSERT_TRUE(AddWindowTool(tool_));
  // The observer leaves the tool's procedure as it was.
  EXPECT_EQ(GetWindowLongPtrA(tool_, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(OwnerProc));
  Move(tool_, 5, 6);
  // One millisecond short of the default 500, so neither the window nor the text request may have
  // come yet; the next millisecond brings both.
  Wait(499);
  EXPECT_FALSE(Shown());
  EXPECT_EQ(seen_.asks, 0);
  Wait(1);
  ASSERT_TRUE(Shown());
  EXPECT_EQ(seen_.asks, 1);
  EXPECT_EQ(seen_.codes.back(), TTN_SHOW);
  RECT rc{};
  GetWindowRect(tip_, &rc);
  POINT cursor{5, 6};
  ClientToScreen(tool_, &cursor);
  // The owner's client area starts at (100, 200) and the tool at (10, 20) in it, so the cursor is
  // at (115, 226) on the screen. The tip keeps the cursor's x and goes 20 pixels below it, to
  // (115, 246).
  EXPECT_EQ(rc.left, cursor.x);
  EXPECT_EQ(rc.top, cursor.y + 20);
  // The bubble is the window's size.
  TOOLINFOA ti{};
  ti.cbSize = sizeof ti;
  ti.hwnd = owner_;
  ti.uId = reinterpret_cast<UINT_PTR>(tool_);
  // Window and id are enough to find the tool. The answer packs the width into the low word and
  // the height into the high word.
  const LRESULT bubble = SendMessageA(tip_, TTM_GETBUBBLESIZE, 0, reinterpret_cast<LPARAM>(&ti));
  EXPECT_EQ(LOWORD(bubble), rc.right - rc.left);
  EXPECT_EQ(HIWORD(bubble), rc.bottom - rc.top);
  EXPECT_GT(LOWORD(bubble), 20);
  // Moving within the tool keeps the tip without asking again.
  Move(tool_, 30, 10);
  Wait(1000);
  EXPECT_TRUE(Shown());
  EXPECT_EQ(CurrentText(), "Dica#" + std::to_string(reinterpret_cast<uintptr_t>(tool_) & 0xFF));
}

TEST_F(ToolTipTest, InitialDelayFollowsSetDelayTime) {
  ASSERT_TRUE(AddWindowTool(tool_));
  SendMessageA(tip_, TTM_SETDELAYTIME, TTDT_INITIAL, MAKELONG(600, 0));
  EXPECT_EQ(SendMessageA(tip_, TTM_GETDELAYTIME, TTDT_INITIAL, 0), 600);
  Move(tool_, 1, 1);
  Wait(599);
  EXPECT_FALSE(Shown());
  Wait(1);
  EXPECT_TRUE(Shown());
  // A delay of -1 brings back the default, which the next line reads as 500.
  SendMessageA(tip_, TTM_SETDELAYTIME, TTDT_INITIAL, MAKELONG(-1, 0));
  EXPECT_EQ(SendMessageA(tip_, TTM_GETDELAYTIME, TTDT_INITIAL, 0), 500);
}

TEST_F(ToolTipTest, ToolsAreKeyedByWindowAndIdAndChangingToolHidesAtOnce) {
  AddRectTool(1, RECT{0, 0, 50, 50}, "esquerda");
  AddRectTool(2, RECT{50, 0, 100, 50}, "direita");
  AddRectTool(1, RECT{0, 0, 40, 50}, "esquerda nova");  // same key: replaced
  EXPECT_EQ(SendMessageA(tip_, TTM_GETTOOLCOUNT, 0, 0), 2);
  Move(owner_, 10, 10);
  Wait(500);
  ASSERT_TRUE(Shown());
  EXPECT_EQ(CurrentText(), "esquerda nova");
  // No Wait follows before the check: hiding happens while the move is handled, and the new tool
  // then needs its own full delay.
  Move(owner_, 60, 10);  // onto the other tool: hidden at the change
  EXPECT_FALSE(Shown());
  EXPECT_EQ(seen_.codes.back(), TTN_POP);
  Wait(500);
  ASSERT_TRUE(Shown());
  EXPECT_EQ(CurrentText(), "direita");
  // x = 45 lay inside the first rectangle of tool 1 (0 to 50) but is outside its replacement (0 to
  // 40) and before tool 2 at 50, so this also proves that the old rectangle is gone.
  Move(owner_, 45, 10);  // between the tools
  EXPECT_FALSE(Shown());
  Wait(2000);
  EXPECT_FALSE(Shown());
}

TEST_F(ToolTipTest, PressLeaveAndPopHide) {
  AddRectTool(1, RECT{0, 0, 50, 50}, "um");
  Move(owner_, 10, 10);
  Wait(500);
  ASSERT_TRUE(Shown());
  SendMessageA(owner_, WM_LBUTTONDOWN, 0, MAKELONG(10, 10));
  EXPECT_FALSE(Shown());
  Move(owner_, 12, 10);  // still on the pressed tool: no new tip
  Wait(1000);
  EXPECT_FALSE(Shown());
  // Leaving the window ends the effect of the press, so the next move over the same tool starts a
  // new delay.
  SendMessageA(owner_, WM_MOUSELEAVE, 0, 0);
  Move(owner_, 10, 10);
  Wait(500);
  ASSERT_TRUE(Shown());
  SendMessageA(tip_, TTM_POP, 0, 0);
  EXPECT_FALSE(Shown());
  SendMessageA(tip_, TTM_ACTIVATE, FALSE, 0);
  // Going out of the tool and in again counts as a fresh entry, which would show a tip after 500
  // ms. That leaves TTM_ACTIVATE with FALSE as the reason that none comes.
  Move(owner_, 60, 60);
  Move(owner_, 10, 10);
  Wait(1000);
  EXPECT_FALSE(Shown());
}

TEST_F(ToolTipTest, ToolsWithoutSubclassHearOnlyRelayedMessages) {
  AddRectTool(1, RECT{0, 0, 50, 50}, "relay", 0);
  Move(owner_, 10, 10);
  Wait(1000);
  EXPECT_FALSE(Shown());
  // The same move that had no effect when sent to the owner starts the delay once it is handed to
  // the tip in a MSG.
  MSG m{owner_, WM_MOUSEMOVE, 0, MAKELONG(10, 10), 0, {}};
  SendMessageA(tip_, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&m));
  Wait(500);
  EXPECT_TRUE(Shown());
}

TEST_F(ToolTipTest, EmptyTextShowsNothing) {
  seen_.answer.clear();
  AddRectTool(1, RECT{0, 0, 50, 50}, "");
  Move(owner_, 10, 10);
  Wait(1000);
  EXPECT_FALSE(Shown());
}

TEST_F(ToolTipTest, TrackingTipShowsAtItsPositionAndIgnoresHover) {
  // The rectangle covers the cursor and the wait is twice the default delay, so it is TTF_TRACK
  // that keeps the tip hidden until it is activated by message.
  AddRectTool(9, RECT{0, 0, 50, 50}, "segue", TTF_TRACK | TTF_ABSOLUTE | TTF_SUBCLASS);
  Move(owner_, 10, 10);
  Wait(1000);
  EXPECT_FALSE(Shown());
  TOOLINFOA ti{};
  ti.cbSize = sizeof ti;
  ti.hwnd = owner_;
  ti.uId = 9;
  // The position is set before activation, so the tip already appears at (300, 400); once it is
  // shown, a new position moves it at once.
  SendMessageA(tip_, TTM_TRACKPOSITION, 0, MAKELONG(300, 400));
  SendMessageA(tip_, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&ti));
  ASSERT_TRUE(Shown());
  RECT rc{};
  GetWindowRect(tip_, &rc);
  EXPECT_EQ(rc.left, 300);
  EXPECT_EQ(rc.top, 400);
  SendMessageA(tip_, TTM_TRACKPOSITION, 0, MAKELONG(320, 410));
  GetWindowRect(tip_, &rc);
  EXPECT_EQ(rc.left, 320);
  EXPECT_EQ(rc.top, 410);
  SendMessageA(tip_, TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&ti));
  EXPECT_FALSE(Shown());
}

TEST_F(ToolTipTest, MaximumWidthWrapsWordsAndLineFeedsBreak) {
  AddRectTool(1, RECT{0, 0, 50, 50}, "uma frase com muitas palavras para quebrar");
  AddRectTool(2, RECT{0, 0, 50, 50}, "a\nb");
  TOOLINFOA ti{};
  ti.cbSize = sizeof ti;
  ti.hwnd = owner_;
  ti.uId = 1;
  const LRESULT wide = SendMessageA(tip_, TTM_GETBUBBLESIZE, 0, reinterpret_cast<LPARAM>(&ti));
  EXPECT_EQ(SendMessageA(tip_, TTM_SETMAXTIPWIDTH, 0, 60), -1);
  EXPECT_EQ(SendMessageA(tip_, TTM_GETMAXTIPWIDTH, 0, 0), 60);
  const LRESULT narrow = SendMessageA(tip_, TTM_GETBUBBLESIZE, 0, reinterpret_cast<LPARAM>(&ti));
  EXPECT_LT(LOWORD(narrow), LOWORD(wide));
  EXPECT_GE(HIWORD(narrow), 3 * (HIWORD(wide) - 6) + 6);  // several lines
  ti.uId = 2;
  const LRESULT two = SendMessageA(tip_, TTM_GETBUBBLESIZE, 0, reinterpret_cast<LPARAM>(&ti));
  EXPECT_EQ(HIWORD(two), 2 * (HIWORD(wide) - 6) + 6);
}

TEST_F(ToolTipTest, DestroyedToolWindowTakesItsToolsAlong) {
  ASSERT_TRUE(AddWindowTool(tool_));
  AddRectTool(1, RECT{0, 0, 50, 50}, "fica");
  Move(tool_, 5, 5);
  Wait(500);
  ASSERT_TRUE(Shown());
  DestroyWindow(tool_);
  EXPECT_FALSE(Shown());
  EXPECT_EQ(SendMessageA(tip_, TTM_GETTOOLCOUNT, 0, 0), 1);
  // A window made afterwards (perhaps with the same handle) is no tool.
  HWND other = CreateWindowExA(0, "ToolTipTestOwner", "x", WS_CHILD | WS_VISIBLE, 0, 0, 30, 30, owner_, nullptr,
                               nullptr, nullptr);
  Move(other, 5, 5);
  Wait(1000);
  EXPECT_FALSE(Shown());
  // The single request belongs to the tip shown before the destruction; the new window caused
  // none.
  EXPECT_EQ(seen_.asks, 1);
}

// The worker owns the remote window and the test thread owns the tip. The "GO" property holds the
// worker's mouse move back until the tool has been added, and the atomics tell the test thread how
// far the worker has come.
TEST_F(ToolTipTest, ToolWindowOnAnotherThread) {
  std::atomic<HWND> remote{nullptr};
  std::atomic<bool> moved{false};
  std::atomic<bool> finish{false};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    HWND w = CreateWindowExA(0, "ToolTipTestOwner", "remote", WS_POPUP | WS_VISIBLE, 500, 500, 60, 60, nullptr,
                             nullptr, nullptr, nullptr);
    remote = w;
    while (!finish) {
      MSG m;
      while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
      if (!moved && GetPropA(w, "GO") != nullptr) {
        SendMessageA(w, WM_MOUSEMOVE, 0, MAKELONG(3, 4));  // relayed to the tooltip's thread
        moved = true;
      }
      std::this_thread::yield();
    }
    DestroyWindow(w);  // its end reaches the tooltip on this thread
    done = true;
  });
  while (remote.load() == nullptr) std::this_thread::yield();
  ASSERT_TRUE(AddWindowTool(remote.load()));
  SetPropA(remote.load(), "GO", reinterpret_cast<HANDLE>(1));
  // This thread has to keep pumping: the worker's move is relayed here, and a plain wait could
  // leave both threads waiting for each other. The loop before the join pumps for the same reason,
  // while the remote window is destroyed.
  while (!moved) {
    plat::testing::PumpUntilIdle();
    std::this_thread::yield();
  }
  Wait(500);
  EXPECT_TRUE(Shown());
  finish = true;
  while (!done) {
    plat::testing::PumpUntilIdle();
    std::this_thread::yield();
  }
  worker.join();
  EXPECT_EQ(SendMessageA(tip_, TTM_GETTOOLCOUNT, 0, 0), 0);
}

TEST_F(ToolTipTest, PaintsTheBubbleInItsColours) {
  AddRectTool(1, RECT{0, 0, 50, 50}, "cor");
  SendMessageA(tip_, TTM_SETTIPBKCOLOR, 0x00336699u, 0);
  SendMessageA(tip_, TTM_SETTIPTEXTCOLOR, 0x00112233u, 0);
  EXPECT_EQ(SendMessageA(tip_, TTM_GETTIPBKCOLOR, 0, 0), 0x00336699);
  Move(owner_, 10, 10);
  Wait(500);
  ASSERT_TRUE(Shown());
  RECT rc{};
  GetClientRect(tip_, &rc);
  // The canvas starts black, which is neither of the two tip colours, so a pixel that was not
  // painted cannot pass the checks.
  qorhs::testing::DibCanvas canvas(rc.right, rc.bottom, 0xFF000000u);
  SendMessageA(tip_, 0x0318u /* WM_PRINTCLIENT */, reinterpret_cast<WPARAM>(canvas.dc), 0);
  // COLORREF 0x00BBGGRR shows as 0xRRGGBB pixels.
  EXPECT_EQ(canvas.At(0, 0) & 0xFFFFFF, 0x332211u);
  EXPECT_EQ(canvas.At(rc.right - 1, rc.bottom - 1) & 0xFFFFFF, 0x332211u);
  EXPECT_EQ(canvas.At(1, 1) & 0xFFFFFF, 0x996633u);
  int textPixels = 0;
  for (int y = 1; y < rc.bottom - 1; ++y)
    for (int x = 1; x < rc.right - 1; ++x) textPixels += (canvas.At(x, y) & 0xFFFFFF) != 0x996633u;
  EXPECT_GT(textPixels, 0);
}

TEST_F(ToolTipTest, TitleTakesALineAboveTheTextWithItsIcon) {
  AddRectTool(1, RECT{0, 0, 50, 50}, "texto");
  TOOLINFOA ti{};
  ti.cbSize = sizeof ti;
  ti.hwnd = owner_;
  ti.uId = 1;
  const LRESULT plain = SendMessageA(tip_, TTM_GETBUBBLESIZE, 0, reinterpret_cast<LPARAM>(&ti));
  EXPECT_EQ(SendMessageA(tip_, TTM_SETTITLEA, TTI_ERROR, reinterpret_cast<LPARAM>("um titulo bem mais largo")), TRUE);
  const LRESULT titled = SendMessageA(tip_, TTM_GETBUBBLESIZE, 0, reinterpret_cast<LPARAM>(&ti));
  EXPECT_GT(HIWORD(titled), HIWORD(plain));
  EXPECT_GT(LOWORD(titled), LOWORD(plain));
  SendMessageA(tip_, TTM_TRACKPOSITION, 0, MAKELONG(10, 10));
  // A tracking tool shows the titled bubble at once, without a hover and its delay.
  AddRectTool(2, RECT{0, 0, 50, 50}, "texto", TTF_TRACK);
  ti.uId = 2;
  SendMessageA(tip_, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&ti));
  ASSERT_TRUE(Shown());
  RECT rc{};
  GetClientRect(tip_, &rc);
  qorhs::testing::DibCanvas canvas(rc.right, rc.bottom, 0xFF000000u);
  SendMessageA(tip_, 0x0318u /* WM_PRINTCLIENT */, reinterpret_cast<WPARAM>(canvas.dc), 0);
  int red = 0;
  for (int y = 0; y < rc.bottom; ++y)
    for (int x = 0; x < rc.right; ++x) red += (canvas.At(x, y) & 0xFFFFFF) == 0xD02020u;
  EXPECT_GT(red, 50);  // the error icon
  // An empty title without icon takes the line away again.
  SendMessageA(tip_, TTM_SETTITLEA, TTI_NONE, reinterpret_cast<LPARAM>(""));
  ti.uId = 1;
  EXPECT_EQ(SendMessageA(tip_, TTM_GETBUBBLESIZE, 0, reinterpret_cast<LPARAM>(&ti)), plain);
}

}  // namespace tooltip_control_test
