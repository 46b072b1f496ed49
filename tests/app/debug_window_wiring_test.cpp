// The application's wiring makes the debug output window: a page that
// calls QORShowDebugWindow and then QOROutputDebugString sends its lines to
// that window, owned by the main window; the main window's hot key opens
// the window and closes it again.
#include "app/wiring.h"

#include "core/diag.h"
#include "htmlhost/members/dialog_members.h"
#include "startup/globals.h"
#include "ui/registered_messages.h"
#include "ui/skin/desktop_debug_output.h"
#include "ui/window_procs.h"

#include <plat/user.h>

#include <string>
#include <utility>
#include <vector>

#include "../htmlhost/container_fixture.h"

namespace {
namespace debug_window_wiring_test {

const char kPage[] = "<html><body></body></html>";

// The main window as start-up makes it, with the real procedure.
HWND MakeMainWindow() {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = QORHSMainWindowProc;
  wc.lpszClassName = "DebugWindowWiringMain";
  RegisterClassExA(&wc);
  return CreateWindowExA(0, "DebugWindowWiringMain", "", WS_POPUP, -1024, -1024, 10, 10, nullptr, nullptr, nullptr,
                         nullptr);
}

// Line messages that reach the debug window, recorded on their way to its
// own procedure (which draws and frees them). The main window's diagnostics
// pass writes to the open window too, every 100 ms: its lines, from the
// started line to the SIP line, are counted as passes and not recorded.
std::vector<std::pair<WPARAM, std::string>>* g_lines = nullptr;
int g_passes = 0;
bool g_inPass = false;
WNDPROC g_debugProc = nullptr;
LRESULT RecordLine(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_USER && g_lines != nullptr && lParam != 0) {
    const std::string text = reinterpret_cast<const char*>(lParam);
    if (text.rfind("!RELEASE - [STARTED]", 0) == 0) g_inPass = true;
    if (!g_inPass) {
      g_lines->emplace_back(wParam, text);
    } else if (text.rfind("SIP - ", 0) == 0) {
      g_inPass = false;
      ++g_passes;
    }
  }
  return CallWindowProcA(g_debugProc, hwnd, msg, wParam, lParam);
}

class DebugWindowWiring : public PageHostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHost("qdebugwire"));
    QORAppInstallServices();
    main_ = MakeMainWindow();
    ASSERT_NE(main_, nullptr);
  }
  void TearDown() override {
    if (HWND debug = QORDebugWindow()) DestroyWindow(debug);
    if (page_ != nullptr) DestroyWindow(page_);
    DestroyWindow(main_);
    UnregisterClassA("DebugWindowWiringMain", nullptr);
    QORAppRemoveServices();
    StopBrowser();
    // The main window's destruction marked the process as ending.
    QORSetProcessState(0);
    StopHost();
  }
  std::string Run(const std::string& expr) {
    return RunAndRead(page_, u"window.__r = 'threw'; window.__r = String(" + Wide(expr) + u");");
  }
  void HotKey() {
    SendMessageA(main_, QORMessageId(QORMsg::HotKey), 1, 0);
    Pump();
  }

  HWND main_ = nullptr;
  HWND page_ = nullptr;
};

TEST_F(DebugWindowWiring, APageShowsTheWindowAndItsLinesReachIt) {
  page_ = OpenPage("debugpage", WritePage(kPage));
  ASSERT_NE(page_, nullptr);
  // A signed executable's main window makes none.
  QORHSProcess()->signedBuild = TRUE;
  EXPECT_EQ(Run("external.QORShowDebugWindow()"), "0");
  EXPECT_EQ(QORDebugWindow(), nullptr);
  QORHSProcess()->signedBuild = FALSE;
  EXPECT_EQ(Run("external.QORShowDebugWindow()"), "0");
  HWND debug = QORDebugWindow();
  ASSERT_NE(debug, nullptr);
  // The debug output window itself, made by the main window and owned by it.
  EXPECT_TRUE(IsWindowVisible(debug));
  EXPECT_EQ(GetParent(debug), main_);
  EXPECT_EQ(DebugOutputFontHeight(debug), kDebugOutputFontHeight);
  RECT r{};
  GetWindowRect(debug, &r);
  EXPECT_EQ(r.bottom - r.top, 260);
  std::vector<std::pair<WPARAM, std::string>> lines;
  g_lines = &lines;
  g_debugProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrA(debug, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(RecordLine)));
  ASSERT_NE(g_debugProc, nullptr);
  g_passes = 0;
  EXPECT_EQ(Run("external.QOROutputDebugString(10, -30, 'hello %s')"), "0");
  DiagnosticsTimerProc(main_, WM_TIMER, 0, 0);  // a pass may come between any two lines
  EXPECT_EQ(Run("external.QOROutputDebugString(0, 20, '#!marked')"), "0");
  Pump();
  EXPECT_GE(g_passes, 1);
  // x in the high word, y in the low word (signed), the text as given.
  const std::vector<std::pair<WPARAM, std::string>> expected = {{(10u << 16) | 0xFFE2u, "[QOR] hello %s"},
                                                                {20u, "#!marked"}};
  EXPECT_EQ(lines, expected);
  // Shown again: the same window, its lines still going there.
  EXPECT_EQ(Run("external.QORShowDebugWindow()"), "0");
  EXPECT_EQ(QORDebugWindow(), debug);
  EXPECT_EQ(Run("external.QOROutputDebugString(1, 2, 'again')"), "0");
  Pump();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].second, "[QOR] again");
  SetWindowLongPtrA(debug, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_debugProc));
  g_lines = nullptr;
}

TEST_F(DebugWindowWiring, TheHotKeyOpensAndClosesTheWindowInAnUnsignedExecutable) {
  const struct {
    BOOL signedBuild;
    bool opens;
  } cases[] = {{TRUE, false}, {FALSE, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signedBuild);
    QORHSProcess()->signedBuild = c.signedBuild;
    HotKey();
    HWND debug = QORDebugWindow();
    EXPECT_EQ(debug != nullptr, c.opens);
    if (debug == nullptr) continue;
    EXPECT_EQ(GetParent(debug), main_);
    EXPECT_TRUE(IsWindowVisible(debug));
    HotKey();
    EXPECT_FALSE(IsWindow(debug));
    EXPECT_EQ(QORDebugWindow(), nullptr);
    // Open again after closing: a new window.
    HotKey();
    EXPECT_NE(QORDebugWindow(), nullptr);
  }
  QORHSProcess()->signedBuild = FALSE;
}

}  // namespace debug_window_wiring_test
}  // namespace
