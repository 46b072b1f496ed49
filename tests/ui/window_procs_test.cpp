// The main window of the container: its destruction ends the main loop.
#include "ui/window_procs.h"

#include "core/msgloop.h"

#include <gtest/gtest.h>
#include <plat/user.h>

namespace {

constexpr UINT kProbe = WM_USER + 71;

// On kProbe, posted behind the close message: the quit must already be
// pending, else the probe ends the loop with code 77 (the test then fails
// instead of hanging).
LRESULT ProbeProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == kProbe) {
    MSG m;
    if (!PeekMessageA(&m, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE)) PostQuitMessage(77);
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

HWND MakeWindow(const char* className, WNDPROC proc) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = proc;
  wc.lpszClassName = className;
  RegisterClassExA(&wc);
  return CreateWindowExA(0, className, "", WS_POPUP, -1024, -1024, 10, 10, nullptr, nullptr, nullptr, nullptr);
}

class MainWindowTest : public ::testing::Test {
 protected:
  void TearDown() override {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
    QORSetProcessState(0);
    QORSetMainWindow(nullptr);
  }
};

TEST_F(MainWindowTest, ClosingTheMarkedMainWindowEndsTheMainLoop) {
  HWND main = MakeWindow("QORHS Main Window Test", QORHSMainWindowProc);
  HWND probe = MakeWindow("QORHS Probe Window Test", ProbeProc);
  ASSERT_NE(main, nullptr);
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(QORGetMainWindow(), main);
  // As the main container does when it closes.
  PostMessageA(main, WM_CLOSE, 0, 0);
  PostMessageA(probe, kProbe, 0, 0);
  EXPECT_EQ(RunWindowMessageLoop(main, nullptr), 1);
  EXPECT_FALSE(IsWindow(main));
  EXPECT_EQ(QORGetMainWindow(), nullptr);
  EXPECT_EQ(QORGetProcessState(), 0x80000000u);
  // The loop passes the quit on for an enclosing loop, with code 0.
  MSG m;
  ASSERT_TRUE(PeekMessageA(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(m.wParam, 0u);
  DestroyWindow(probe);
}

TEST_F(MainWindowTest, AnUnmarkedMainWindowPostsNoQuit) {
  HWND main = MakeWindow("QORHS Main Window Test", QORHSMainWindowProc);
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(DestroyWindow(main));
  MSG m;
  EXPECT_FALSE(PeekMessageA(&m, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE));
  EXPECT_EQ(QORGetProcessState(), 0x80000000u);
}

}  // namespace
