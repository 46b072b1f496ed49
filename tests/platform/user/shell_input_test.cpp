// Synthetic input details (extended keys, scan codes, swapped buttons) and
// the notification-area and app-bar recorders.
#include <gtest/gtest.h>
#include <plat/errors.h>
#include <plat/shellapi.h>
#include <plat/testing/shell.h>
#include <plat/testing/user.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <thread>
#include <vector>
#include <string>

namespace shell_input_test {

// Drives synthetic keyboard and mouse input into real windows and reads the messages back from the
// queue, then exercises the tray-icon and app-bar calls against recorders the tests can inspect.
// The input tests make and destroy their own windows, while the shell tests share a fixture that
// supplies one window and empties the recorders. Small builders fill the records handed to the
// shell, and the effect of an app bar is read back from the monitor's work area. The last test
// logs setting-change notices per thread. This helper ignores the result of registering its class,
// since repeated calls find it already registered.
HWND MakeWindow() {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "ShellInputTestWindow";
  RegisterClassExA(&wc);
  return CreateWindowExA(0, "ShellInputTestWindow", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
}

// Empties the recorders on both sides of a test, so that checks on a whole list, such as a size of
// 1 or no app bars at all, see only what the test itself did.
class ShellRecorders : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::testing::ResetShellRecorders();
    hwnd = MakeWindow();
  }
  void TearDown() override {
    // Cleared while the window still exists, so no icon or bar record is left naming a destroyed
    // handle.
    plat::testing::ResetShellRecorders();
    DestroyWindow(hwnd);
  }
  HWND hwnd = nullptr;
};

// Injects all four key events first and checks the queued messages afterwards, so their order is
// tested along with their content.
TEST(SyntheticInput, ExtendedKeysAndScanCodes) {
  HWND w = MakeWindow();
  // Keyboard input goes to the focus window; without this the filtered reads below would find
  // nothing for w.
  SetFocus(w);
  // The press takes its scan code from the mapping and the release passes 0x4B outright; both
  // messages must carry 0x4B, which also checks the mapping.
  keybd_event(VK_LEFT, static_cast<BYTE>(MapVirtualKeyA(VK_LEFT, MAPVK_VK_TO_VSC)), KEYEVENTF_EXTENDEDKEY, 0);
  // The top bit of the SHORT is set while the key is down, so a held key reads as negative and a
  // released one as zero or more.
  EXPECT_LT(GetAsyncKeyState(VK_LEFT), 0);
  keybd_event(VK_LEFT, 0x4B, KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP, 0);
  keybd_event('A', 0x1E, 0, 0);
  keybd_event('A', 0x1E, KEYEVENTF_KEYUP, 0);
  struct Expect {
    UINT message;
    WPARAM key;
    int scan;
    bool extended;
  } expected[] = {{WM_KEYDOWN, VK_LEFT, 0x4B, true},
                  {WM_KEYUP, VK_LEFT, 0x4B, true},
                  {WM_KEYDOWN, 'A', 0x1E, false},
                  {WM_KEYUP, 'A', 0x1E, false}};
  for (const auto& e : expected) {
    MSG m;
    // The range covers just WM_KEYDOWN and WM_KEYUP, so no other kind of message can slip into the
    // sequence.
    ASSERT_TRUE(PeekMessageA(&m, w, WM_KEYDOWN, WM_KEYUP, PM_REMOVE));
    EXPECT_EQ(m.message, e.message);
    EXPECT_EQ(m.wParam, e.key);
    // Bits 16 to 23 of lParam hold the scan code and bit 24 the extended flag. For the Left key,
    // bits 16 to 24 together read 0x14B: 0x4B with the flag above it.
    EXPECT_EQ((m.lParam >> 16) & 0xFF, e.scan);
    EXPECT_EQ(((m.lParam >> 24) & 1) != 0, e.extended);
  }
  EXPECT_GE(GetAsyncKeyState(VK_LEFT), 0);
  struct Scan {
    UINT vk;
    UINT scan;
  } scans[] = {{VK_ESCAPE, 0x01}, {VK_RETURN, 0x1C}, {'Q', 0x10}, {'M', 0x32}, {'0', 0x0B},
               {VK_DELETE, 0x53}, {VK_F4, 0x3E},    {0x7B, 0x58}, {0xE7, 0}};
  for (const auto& s : scans) {
    EXPECT_EQ(MapVirtualKeyA(s.vk, MAPVK_VK_TO_VSC), s.scan) << s.vk;
    // Zero means the key has no scan code, so there is nothing to map back.
    if (s.scan != 0) {
      EXPECT_EQ(MapVirtualKeyA(s.scan, MAPVK_VSC_TO_VK), s.vk) << s.vk;
    }
  }
  // 7 is not a mapping type, and the answer is 0 although the key itself has a scan code.
  EXPECT_EQ(MapVirtualKeyA(VK_LEFT, 7), 0u);
  DestroyWindow(w);
}

// SwapMouseButton answers the setting before the call, hence FALSE for the first and TRUE for the
// second. The second call also restores the normal order for the tests that follow.
TEST(SyntheticInput, SwappedButtons) {
  EXPECT_EQ(GetSystemMetrics(SM_SWAPBUTTON), 0);
  EXPECT_FALSE(SwapMouseButton(TRUE));
  EXPECT_EQ(GetSystemMetrics(SM_SWAPBUTTON), 1);
  EXPECT_TRUE(SwapMouseButton(FALSE));
  EXPECT_EQ(GetSystemMetrics(SM_SWAPBUTTON), 0);
}

TEST(SyntheticInput, MouseGoesToTheWindowUnderTheCursorOrTheCapture) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "ShellInputTestWindow";
  RegisterClassExA(&wc);
  // Both windows are visible, unlike those of MakeWindow, because a hidden window is not found
  // under the cursor. They lie apart, so each point used below hits at most one of them.
  HWND under = CreateWindowExA(0, "ShellInputTestWindow", "", WS_POPUP | WS_VISIBLE, 100, 100, 50, 50, nullptr,
                               nullptr, nullptr, nullptr);
  HWND other = CreateWindowExA(0, "ShellInputTestWindow", "", WS_POPUP | WS_VISIBLE, 400, 400, 50, 50, nullptr,
                               nullptr, nullptr, nullptr);
  // Screen position (110, 120) less the window's origin (100, 100) gives the client position (10,
  // 20) expected below.
  plat::testing::MouseMove(110, 120);
  plat::testing::MouseMove(110, 120);  // no move: no message
  plat::testing::MouseButton(VK_LBUTTON, true);
  EXPECT_LT(GetAsyncKeyState(VK_LBUTTON), 0);
  // SetCapture answers the previous capture window, and there was none.
  ASSERT_EQ(SetCapture(under), nullptr);
  EXPECT_EQ(GetCapture(), under);
  // Coordinates stay relative to the capturing window: 410 - 100 = 310 and 405 - 100 = 305, well
  // outside its 50 by 50 area.
  plat::testing::MouseMove(410, 405);  // over the other window, captured
  plat::testing::MouseButton(VK_LBUTTON, false);
  // With the capture gone, the right button goes to the window under the cursor, at 410 - 400 = 10
  // and 405 - 400 = 5.
  ReleaseCapture();
  plat::testing::MouseButton(VK_RBUTTON, true);
  plat::testing::MouseButton(VK_RBUTTON, false);
  // The flags show the buttons as they are after the event, so a button-down message includes its
  // own button and a button-up message no longer does.
  struct Expect {
    HWND hwnd;
    UINT message;
    WPARAM flags;
    int x, y;
  } expected[] = {{under, WM_MOUSEMOVE, 0, 10, 20},          {under, WM_LBUTTONDOWN, MK_LBUTTON, 10, 20},
                  {under, WM_MOUSEMOVE, MK_LBUTTON, 310, 305}, {under, WM_LBUTTONUP, 0, 310, 305},
                  {other, WM_RBUTTONDOWN, MK_RBUTTON, 10, 5},  {other, WM_RBUTTONUP, 0, 10, 5}};
  for (const auto& e : expected) {
    MSG m;
    // A null window takes messages for both windows, so the order across them is checked too.
    ASSERT_TRUE(PeekMessageA(&m, nullptr, WM_MOUSEMOVE, WM_RBUTTONUP, PM_REMOVE));
    EXPECT_EQ(m.hwnd, e.hwnd);
    EXPECT_EQ(m.message, e.message);
    EXPECT_EQ(m.wParam, e.flags);
    // Each half is read as a signed 16-bit value, since a captured position left of or above the
    // window is negative.
    EXPECT_EQ(static_cast<SHORT>(m.lParam & 0xFFFF), e.x);
    EXPECT_EQ(static_cast<SHORT>((m.lParam >> 16) & 0xFFFF), e.y);
  }
  MSG rest;
  // An empty queue proves that the repeated move produced no message of its own.
  EXPECT_FALSE(PeekMessageA(&rest, nullptr, WM_MOUSEMOVE, WM_RBUTTONUP, PM_REMOVE));
  DestroyWindow(under);
  EXPECT_EQ(SetCapture(under), nullptr);  // not a window: no capture
  EXPECT_EQ(GetCapture(), nullptr);
  DestroyWindow(other);
  // The cursor position outlasts the windows, so it is put back to the origin for later tests.
  SetCursorPos(0, 0);
}

// Starts from an all-zero record, so fields the caller does not set stay empty; the flags tell the
// shell which fields count.
NOTIFYICONDATAA Data(HWND hwnd, UINT id, UINT flags) {
  NOTIFYICONDATAA d{};
  d.cbSize = sizeof d;
  d.hWnd = hwnd;
  d.uID = id;
  d.uFlags = flags;
  return d;
}

TEST_F(ShellRecorders, IconsAddModifyDelete) {
  // Just a recognisable handle value: the test compares it and never draws with it.
  const HICON icon = reinterpret_cast<HICON>(static_cast<uintptr_t>(0x55));
  NOTIFYICONDATAA d = Data(hwnd, 7, NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_INFO);
  d.uCallbackMessage = 0xC123;
  d.hIcon = icon;
  std::strcpy(d.szTip, "tip");
  std::strcpy(d.szInfo, "text");
  std::strcpy(d.szInfoTitle, "title");
  d.uTimeout = 5000;
  d.dwInfoFlags = NIIF_WARNING;
  ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &d));
  EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &d));  // the same (window, id) again
  // This is a copy of the list, so it has to be fetched again after each change.
  auto icons = plat::testing::TrayIcons();
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].icon, icon);
  EXPECT_EQ(icons[0].tip, "tip");
  EXPECT_EQ(icons[0].info, "text");
  EXPECT_EQ(icons[0].infoTitle, "title");
  EXPECT_EQ(icons[0].timeout, 5000u);
  EXPECT_EQ(icons[0].infoFlags, NIIF_WARNING);

  // Only the tip: the icon and balloon stay. A tip without its NUL is cut.
  NOTIFYICONDATAA tip = Data(hwnd, 7, NIF_MESSAGE | NIF_TIP);
  tip.uCallbackMessage = 0xC123;
  // Fills all 128 characters and leaves no terminator. 127 of them come back, as the last place is
  // kept for the NUL.
  std::memset(tip.szTip, 'x', sizeof tip.szTip);
  ASSERT_TRUE(Shell_NotifyIconA(NIM_MODIFY, &tip));
  icons = plat::testing::TrayIcons();
  EXPECT_EQ(icons[0].icon, icon);
  EXPECT_EQ(icons[0].tip, std::string(127, 'x'));
  EXPECT_EQ(icons[0].info, "text");

  // A click posts the icon's own callback message, with the icon id in wParam and the mouse
  // message in lParam. An id that was not added, such as 8, makes the click fail.
  ASSERT_TRUE(plat::testing::ClickTrayIcon(hwnd, 7, WM_LBUTTONUP));
  MSG m;
  ASSERT_TRUE(PeekMessageA(&m, hwnd, 0xC123, 0xC123, PM_REMOVE));
  EXPECT_EQ(m.wParam, 7u);
  EXPECT_EQ(m.lParam, static_cast<LPARAM>(WM_LBUTTONUP));
  EXPECT_FALSE(plat::testing::ClickTrayIcon(hwnd, 8, WM_LBUTTONUP));

  // Once the (window, id) pair is gone, a second delete and a modify both fail, and neither brings
  // the icon back.
  ASSERT_TRUE(Shell_NotifyIconA(NIM_DELETE, &d));
  EXPECT_FALSE(Shell_NotifyIconA(NIM_DELETE, &d));
  EXPECT_FALSE(Shell_NotifyIconA(NIM_MODIFY, &d));
  EXPECT_TRUE(plat::testing::TrayIcons().empty());
}

TEST_F(ShellRecorders, IconCallsCheckTheirRecord) {
  NOTIFYICONDATAA d = Data(hwnd, 1, NIF_MESSAGE);
  // A cbSize other than the record's real size is refused, whatever the other fields hold.
  d.cbSize = 488;
  // Clears the thread's error, so the code checked below can only come from the add.
  SetLastError(0);
  EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &d));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, nullptr));
  // A handle value that belongs to no window, so the icon would have no one to notify.
  NOTIFYICONDATAA noWindow = Data(reinterpret_cast<HWND>(static_cast<uintptr_t>(0xFFFFF0)), 1, NIF_MESSAGE);
  EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &noWindow));
  EXPECT_TRUE(plat::testing::TrayIcons().empty());
}

TEST_F(ShellRecorders, IconsChangedFromSeveralThreads) {
  // Each thread owns its ids; every one it added and removed is gone at the
  // end, and readers never see a torn record.
  std::vector<std::thread> threads;
  // Ids are t * 1000 + i with i below 200, so the ranges cannot meet: thread 3 uses 3000 to 3199.
  for (UINT t = 0; t < 4; ++t) {
    // The thread number is captured by value, because the loop changes t while the threads run.
    threads.emplace_back([this, t] {
      for (UINT i = 0; i < 200; ++i) {
        NOTIFYICONDATAA d = Data(hwnd, t * 1000 + i, NIF_MESSAGE | NIF_TIP);
        d.uCallbackMessage = 0xC200;
        std::snprintf(d.szTip, sizeof d.szTip, "t%u-%u", t, i);
        EXPECT_TRUE(Shell_NotifyIconA(NIM_ADD, &d));
        EXPECT_TRUE(Shell_NotifyIconA(NIM_MODIFY, &d));
        // Reads the list while other threads change it. Each tip is written as "t" and two
        // numbers, so another first letter would mean a half-written record.
        for (const auto& icon : plat::testing::TrayIcons()) {
          EXPECT_EQ(icon.tip[0], 't');
        }
        // Removes the even numbers, 0 to 198, which leaves 100 odd ones per thread and 400 in all.
        if (i % 2 == 0) {
          EXPECT_TRUE(Shell_NotifyIconA(NIM_DELETE, &d));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(plat::testing::TrayIcons().size(), 4u * 100u);
}

// The caller gives only the thickness, such as a bottom of 40 for a top bar; ABM_SETPOS writes the
// full docked rectangle back into rc.
APPBARDATA Bar(HWND hwnd, UINT edge, RECT rc) {
  APPBARDATA d{};
  d.cbSize = sizeof d;
  d.hWnd = hwnd;
  d.uEdge = edge;
  d.rc = rc;
  return d;
}

// Asks the monitor anew on each call, so a value taken before a bar is docked can be compared with
// one taken after. GetMonitorInfoA needs cbSize set beforehand.
RECT WorkArea() {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  GetMonitorInfoA(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &info);
  return info.rcWork;
}

TEST_F(ShellRecorders, AppBarsShrinkTheWorkAreaAndGiveItBack) {
  const RECT before = WorkArea();
  HWND second = MakeWindow();
  APPBARDATA top = Bar(hwnd, ABE_TOP, RECT{0, 0, 0, 40});
  ASSERT_TRUE(SHAppBarMessage(ABM_NEW, &top));
  // A window can be registered as a bar only once.
  EXPECT_FALSE(SHAppBarMessage(ABM_NEW, &top));
  ASSERT_TRUE(SHAppBarMessage(ABM_SETPOS, &top));
  EXPECT_EQ(top.rc.top, before.top);
  EXPECT_EQ(top.rc.bottom, before.top + 40);
  EXPECT_EQ(top.rc.right, before.right);
  EXPECT_EQ(WorkArea().top, before.top + 40);

  // A second bar on the same edge docks below the first.
  APPBARDATA below = Bar(second, ABE_TOP, RECT{0, 0, 0, 30});
  ASSERT_TRUE(SHAppBarMessage(ABM_NEW, &below));
  ASSERT_TRUE(SHAppBarMessage(ABM_QUERYPOS, &below));
  EXPECT_EQ(below.rc.top, before.top + 40);
  EXPECT_EQ(WorkArea().top, before.top + 40);  // a query reserves nothing
  ASSERT_TRUE(SHAppBarMessage(ABM_SETPOS, &below));
  // Both bars now count: 40 for the first and 30 for the second.
  EXPECT_EQ(WorkArea().top, before.top + 70);

  // The same window docks elsewhere without a new ABM_NEW, so its old 40 at the top is given up
  // and 100 is taken at the right.
  APPBARDATA right = Bar(hwnd, ABE_RIGHT, RECT{0, 0, 100, 0});
  ASSERT_TRUE(SHAppBarMessage(ABM_SETPOS, &right));  // the first bar moves edge
  EXPECT_EQ(WorkArea().right, before.right - 100);
  // The other bar keeps what it reserved until it sets its position again.
  EXPECT_EQ(WorkArea().top, before.top + 70);
  // Docking again finds the top edge free, so the bar moves up to before.top and reserves just its
  // 30. Its right end stops short of the 100 now taken by the other bar.
  ASSERT_TRUE(SHAppBarMessage(ABM_SETPOS, &below));
  EXPECT_EQ(below.rc.top, before.top);
  EXPECT_EQ(below.rc.right, before.right - 100);
  EXPECT_EQ(WorkArea().top, before.top + 30);
  // The edges are numbered 0 to 3, so 4 names none.
  APPBARDATA bad = Bar(hwnd, 4, RECT{});
  EXPECT_FALSE(SHAppBarMessage(ABM_SETPOS, &bad));
  EXPECT_EQ(SHAppBarMessage(ABM_GETSTATE, &right), ABS_ALWAYSONTOP);

  // Bars are found by window, so this record removes the bar that was registered through top.
  ASSERT_TRUE(SHAppBarMessage(ABM_REMOVE, &right));
  ASSERT_TRUE(SHAppBarMessage(ABM_REMOVE, &below));
  EXPECT_FALSE(SHAppBarMessage(ABM_REMOVE, &below));
  const RECT after = WorkArea();
  EXPECT_EQ(after.top, before.top);
  EXPECT_EQ(after.right, before.right);
  EXPECT_EQ(after.bottom, before.bottom);
  EXPECT_TRUE(plat::testing::AppBars().empty());
  DestroyWindow(second);
}

// A top-level window that notes, for each WM_SETTINGCHANGE, its wParam and
// the top of the work area it reads at that moment; asking the recorder from
// inside the message must not block.
struct SettingChange {
  WPARAM what;
  LONG workTop;
};
// One log per thread: a window's procedure runs on the thread that made it, so the logs need no
// lock.
thread_local std::vector<SettingChange> t_changes;

LRESULT SettingChangeProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_SETTINGCHANGE) {
    APPBARDATA d = Bar(hwnd, ABE_TOP, RECT{});
    SHAppBarMessage(ABM_GETSTATE, &d);  // the recorder is free again
    // Reading the work area inside the handler shows whether the change was already in place when
    // the notice arrived.
    t_changes.push_back(SettingChange{wParam, WorkArea().top});
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// The static initialiser runs once even if two threads arrive together. A second registration
// would fail and wrongly report the class as unusable.
HWND MakeSettingWindow() {
  static const bool registered = [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = SettingChangeProc;
    wc.lpszClassName = "ShellInputSettingWindow";
    return RegisterClassExA(&wc) != 0;
  }();
  if (!registered) return nullptr;
  return CreateWindowExA(0, "ShellInputSettingWindow", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                         nullptr);
}

TEST_F(ShellRecorders, WorkAreaChangesAreBroadcastToTopLevelWindows) {
  const RECT before = WorkArea();
  t_changes.clear();
  HWND here = MakeSettingWindow();
  ASSERT_NE(here, nullptr);
  // A window of another thread gets its notice queued and reads it when it
  // pumps; the bar's caller does not wait for it.
  std::promise<DWORD> ready;
  // The thread copies its log here before it ends, because its thread_local vector dies with it.
  // The test reads the copy only after join.
  std::vector<SettingChange> seenThere;
  std::thread other([&] {
    HWND w = MakeSettingWindow();
    MSG m;
    PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists before the id is handed out
    // On failure an id of 0 is handed out, so the waiting test fails its check instead of
    // blocking.
    ready.set_value(w != nullptr ? GetCurrentThreadId() : 0);
    while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
    seenThere = t_changes;
    DestroyWindow(w);
  });
  // Waits until the other window and its queue exist, so the notices below can reach them.
  const DWORD otherTid = ready.get_future().get();
  ASSERT_NE(otherTid, 0u);

  APPBARDATA top = Bar(hwnd, ABE_TOP, RECT{0, 0, 0, 40});
  ASSERT_TRUE(SHAppBarMessage(ABM_NEW, &top));
  ASSERT_TRUE(SHAppBarMessage(ABM_QUERYPOS, &top));
  EXPECT_TRUE(t_changes.empty());  // registering and asking change nothing
  ASSERT_TRUE(SHAppBarMessage(ABM_SETPOS, &top));
  ASSERT_EQ(t_changes.size(), 1u);  // a window of this thread: at once
  ASSERT_TRUE(SHAppBarMessage(ABM_SETPOS, &top));
  EXPECT_EQ(t_changes.size(), 1u);  // the same place again: no change, no notice
  ASSERT_TRUE(SHAppBarMessage(ABM_REMOVE, &top));
  ASSERT_EQ(t_changes.size(), 2u);
  // Removing a bar that never reserved an edge leaves the area as it was.
  APPBARDATA idle = Bar(hwnd, ABE_LEFT, RECT{});
  ASSERT_TRUE(SHAppBarMessage(ABM_NEW, &idle));
  ASSERT_TRUE(SHAppBarMessage(ABM_REMOVE, &idle));
  EXPECT_EQ(t_changes.size(), 2u);

  // WM_QUIT makes GetMessageA return 0, which ends the other thread's loop.
  PostThreadMessageA(otherTid, WM_QUIT, 0, 0);  // served after the queued notices
  other.join();
  // Each notice comes after its change: the first reads the shrunk area,
  // the second the area given back.
  EXPECT_EQ(t_changes[0].what, SPI_SETWORKAREA);
  EXPECT_EQ(t_changes[0].workTop, before.top + 40);
  EXPECT_EQ(t_changes[1].what, SPI_SETWORKAREA);
  EXPECT_EQ(t_changes[1].workTop, before.top);
  // The other thread read its two notices whenever it pumped.
  ASSERT_EQ(seenThere.size(), 2u);
  // Only the kind of notice is checked here. By the time that thread pumps, both changes may be
  // over, so the work area it read is not fixed.
  EXPECT_EQ(seenThere[0].what, SPI_SETWORKAREA);
  EXPECT_EQ(seenThere[1].what, SPI_SETWORKAREA);
  DestroyWindow(here);
}

}  // namespace shell_input_test
