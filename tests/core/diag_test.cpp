// Status lines, text messages, tray refresh and media file names.
#include "core/diag.h"

#include <gtest/gtest.h>
#include <plat/clock.h>
#include <plat/heap.h>
#include <plat/testing/clock.h>
#include <plat/testing/user.h>
#include <plat/thread.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/msgloop.h"

namespace {

// The class is registered once per process through the static initialiser, since registering the
// same name again would fail. The window stays hidden, and each test destroys its own.
HWND MakeWindow() {
  static bool reg = [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "DiagTestClass";
    return RegisterClassExA(&wc) != 0;
  }();
  EXPECT_TRUE(reg);
  return CreateWindowExA(0, "DiagTestClass", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
}

struct Line {
  WPARAM w;
  std::string text;
};

// Takes every WM_USER text line off the queue and frees the texts.
std::vector<Line> TakeLines(HWND h) {
  std::vector<Line> out;
  MSG m;
  // WM_USER as both lower and upper bound leaves other messages in the queue. Lines come out in
  // the order they were posted.
  while (PeekMessageA(&m, h, WM_USER, WM_USER, PM_REMOVE)) {
    char* text = reinterpret_cast<char*>(m.lParam);
    out.push_back({m.wParam, text ? text : ""});
    // The receiver owns the posted text and must release it to the process heap. The line above
    // has already copied it into a std::string, so nothing points at the freed block.
    HeapFree(GetProcessHeap(), 0, text);
  }
  return out;
}

TEST(Diag, PostTextMessageParametersAndThrottle) {
  plat::testing::VirtualClock clock;
  HWND h = MakeWindow();
  EXPECT_TRUE(PostTextMessage(100, nullptr, h, -60, "IBW: %d", 3));
  auto lines = TakeLines(h);
  ASSERT_EQ(lines.size(), 1u);
  // The two numbers are packed into one WPARAM: 100 is 0x0064 in the high word, and -60 as 16 bits
  // is 0xFFC4 in the low word.
  EXPECT_EQ(lines[0].w, 0x0064FFC4u);
  EXPECT_EQ(lines[0].text, "IBW: 3");
  // The stamp starts 1000 ms in the past so that the first throttled post goes through.
  DWORD throttle = GetTickCount() - 1000;
  EXPECT_TRUE(PostTextMessage(0, &throttle, h, 1, "a"));
  clock.Advance(50);
  EXPECT_FALSE(PostTextMessage(0, &throttle, h, 1, "b"));
  clock.Advance(50);
  // The refused post at 50 ms must leave the stamp alone. Measured from "a" this one comes 100 ms
  // later and passes; measured from "b" it would be only 50 ms and be refused again.
  EXPECT_TRUE(PostTextMessage(0, &throttle, h, 1, "c"));
  lines = TakeLines(h);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].text, "c");
  EXPECT_FALSE(PostTextMessage(0, nullptr, nullptr, 0, "x"));
  DestroyWindow(h);
  // The handle is now stale rather than null, and the post must still report failure.
  EXPECT_FALSE(PostTextMessage(0, nullptr, h, 0, "x"));
}

TEST(Diag, StatusLines) {
  HWND h = MakeWindow();
  // Statics can be used in a lambda without a capture, which keeps the source functions below
  // captureless.
  static HWND s_h;
  s_h = h;
  static int mode = 0;
  QORDiagnosticsSources src{};
  src.debugWindow = [] { return s_h; };
  src.runMode = [] { return mode; };
  src.windowRecords = [] { return 4; };
  src.executablePath = [](char* b, size_t n) {
    // The mixed case is deliberate: the location line checked below shows the path in lower case.
    snprintf(b, n, "/Opt/QORHS");
    return true;
  };
  QORDiagnosticsSources old = QORSetDiagnosticsSources(src);
  DiagnosticsTimerProc(nullptr, WM_TIMER, 1, 0);
  auto lines = TakeLines(h);
  ASSERT_EQ(lines.size(), 12u) << "no memory source: the memory line is left out";
  EXPECT_EQ(lines[0].text.rfind("!RELEASE - [STARTED] ", 0), 0u);
  EXPECT_EQ(lines[1].w, 10u);
  EXPECT_EQ(lines[1].text, "!QORHS Location: \"/opt/qorhs\"");
  EXPECT_EQ(lines[4].w, 0x0064FFC4u);
  EXPECT_EQ(lines[4].text, "IBW: 4");
  EXPECT_EQ(lines[11].text.rfind("SIP - Transactions( Allocated: 0, Pushed: 0 )", 0), 0u);
  mode = 1;  // release mode posts nothing
  DiagnosticsTimerProc(nullptr, WM_TIMER, 1, 0);
  EXPECT_TRUE(TakeLines(h).empty());
  mode = 0;
  // The sources are shared by the whole process, so the old set goes back before the window they
  // name is destroyed.
  QORSetDiagnosticsSources(old);
  DestroyWindow(h);
}

std::vector<std::pair<DWORD, UINT>> g_shellCalls;
std::set<UINT> g_shown;
bool g_foreignWindow = false;

TEST(Diag, TrayRefreshReAddsLostIcons) {
  // This fake shell answers TRUE only for ids in g_shown, and an add puts the id there. A modify
  // of a lost icon therefore fails, which is the signal to add it again.
  QORSetShellNotifyIcon([](DWORD msg, HWND window, const QORTrayIcon* icon, bool) -> BOOL {
    // Every call names the icon by its own window.
    if (window != icon->window) g_foreignWindow = true;
    g_shellCalls.emplace_back(msg, icon->id);
    if (msg == QOR_NIM_ADD) g_shown.insert(icon->id);
    return g_shown.count(icon->id) ? TRUE : FALSE;
  });
  // The window values are mere markers. They differ so that a call pairing one icon with the
  // other's window sets g_foreignWindow.
  QORTrayIcon a{reinterpret_cast<HWND>(0x10), 1, WM_USER + 1, nullptr, "a"};
  QORTrayIcon b{reinterpret_cast<HWND>(0x20), 2, WM_USER + 1, nullptr, "b"};
  QORTrayIconRegister(a);
  QORTrayIconRegister(b);
  g_shown = {1, 2};
  TrayIconTimerProc(nullptr, WM_TIMER, 0, 0);
  // The list was not cleared after registering, so this count also covers shell calls made during
  // registration.
  EXPECT_EQ(g_shellCalls.size(), 2u) << "icons still shown are only modified";
  g_shown.clear();  // the shell restarted
  g_shellCalls.clear();
  TrayIconTimerProc(nullptr, WM_TIMER, 0, 0);
  // Each icon is finished before the next: the modify fails, then the add follows at once.
  std::vector<std::pair<DWORD, UINT>> want{{QOR_NIM_MODIFY, 1}, {QOR_NIM_ADD, 1}, {QOR_NIM_MODIFY, 2}, {QOR_NIM_ADD, 2}};
  EXPECT_EQ(g_shellCalls, want);
  EXPECT_FALSE(g_foreignWindow);
  g_shellCalls.clear();
  QORSetProcessState(1);
  TrayIconTimerProc(nullptr, WM_TIMER, 0, 0);
  EXPECT_TRUE(g_shellCalls.empty()) << "nothing once shutdown began";
  QORSetProcessState(0);
  QORTrayIconUnregister(1);
  QORTrayIconUnregister(2);
  // The fake is removed last, so the unregister calls above still run against it.
  QORSetShellNotifyIcon(nullptr);
}

TEST(Diag, MediaFilePathsDifferPerTextAndAreCut) {
  QORSetMediaPathSources([] { return "app"; }, nullptr);
  char a[128], b[128], c[128];
  MakeMediaFilePath("page", a, sizeof a, "wav");
  MakeMediaFilePath("page", b, sizeof b, "wav");
  MakeMediaFilePath(nullptr, c, sizeof c, "mp3");
  // Both calls pass the same text, so the difference must come from something else in the name.
  EXPECT_STRNE(a, b);
  // With a null text the file name is just the process id.
  EXPECT_EQ(std::string(c), "qor:app\\load\\mm\\" + std::to_string(GetCurrentProcessId()) + ".mp3");
  EXPECT_EQ(std::string(a).rfind("qor:app\\load\\mm\\", 0), 0u);
  char small[10];
  MakeMediaFilePath("page", small, sizeof small, "wav");
  // The folder prefix alone has 16 characters, so a 10-byte buffer holds 9 of them and the
  // terminator.
  EXPECT_EQ(strlen(small), 9u);
  QORSetMediaPathSources(nullptr, nullptr);
}

}  // namespace
