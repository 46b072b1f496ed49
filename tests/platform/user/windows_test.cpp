// Windows, classes, properties and destruction order.
#include <gtest/gtest.h>
#include <plat/testing/user.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Creates and destroys windows through the user API and checks what the calls answer and in which
// order messages arrive. Most tests share one class whose procedure, LogProc, appends pairs of
// window and message to g_log, so a test of message order clears the log, acts and then compares.
// g_createResult lets a test make WM_CREATE refuse. Tests destroy the windows they create, because
// one of them expects the count of live windows to be zero.
std::vector<std::pair<HWND, UINT>> g_log;
// What LogProc answers to WM_CREATE: 0 lets creation go on, -1 makes it fail. A test that changes
// it must put 0 back, or later windows of the class could not be created.
LRESULT g_createResult = 0;

LRESULT LogProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  g_log.emplace_back(h, m);
  if (m == WM_CREATE) return g_createResult;
  if (m == WM_DESTROY) {
    // A WM_DESTROY handler still sees its own posted messages.
    MSG msg;
    // WM_USER + 51 is only a marker in the log, not a message that was sent. PM_NOREMOVE leaves
    // the post queued, so its later disappearance is the work of DestroyWindow.
    if (PeekMessageA(&msg, h, WM_USER + 50, WM_USER + 50, PM_NOREMOVE)) g_log.emplace_back(h, WM_USER + 51);
  }
  return DefWindowProcA(h, m, w, l);
}

void EnsureClass() {
  // The initialiser of the static runs once per process, since a second registration of the name
  // would fail with ERROR_CLASS_ALREADY_EXISTS.
  static bool done = [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = LogProc;
    wc.cbWndExtra = 16;
    wc.lpszClassName = "WinTestClass";
    return RegisterClassExA(&wc) != 0;
  }();
  ASSERT_TRUE(done);
}

std::vector<UINT> MessagesOf(HWND h) {
  std::vector<UINT> out;
  for (auto& [w, m] : g_log)
    if (w == h) out.push_back(m);
  return out;
}

TEST(UserWindows, ClassRegistration) {
  EnsureClass();
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = LogProc;
  wc.lpszClassName = "wintestCLASS";
  SetLastError(0);
  EXPECT_EQ(RegisterClassExA(&wc), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
  HWND h = CreateWindowExA(0, "WINTESTCLASS", "x", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  // Refused while h exists. The class has to stay registered, because EnsureClass does not
  // register it again for later tests.
  EXPECT_FALSE(UnregisterClassA("WinTestClass", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
  char name[64];
  EXPECT_EQ(GetClassNameA(h, name, sizeof name), 12);
  EXPECT_STREQ(name, "WinTestClass");
  DestroyWindow(h);
}

TEST(UserWindows, HandlesAreSmallIntegersAndStaleOnesFail) {
  EnsureClass();
  HWND h = CreateWindowExA(0, "WinTestClass", "x", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  uint32_t v = plat::HwndToU32(h);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h), v);
  EXPECT_NE(v & 0xFFFF, 0u);
  EXPECT_GE(v & 0xFFFF, 0x10u);
  EXPECT_LT(static_cast<int32_t>(v), 0x7FFFFFFF);
  EXPECT_GT(static_cast<int32_t>(v), 1);
  EXPECT_TRUE(IsWindow(h));
  DestroyWindow(h);
  EXPECT_FALSE(IsWindow(h));
  SetLastError(0);
  EXPECT_EQ(GetWindowLongPtrA(h, GWLP_USERDATA), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // A new window never gets the stale value back at once.
  HWND h2 = CreateWindowExA(0, "WinTestClass", "x", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  EXPECT_NE(h2, h);
  DestroyWindow(h2);
}

TEST(UserWindows, CreationAndDestructionSequence) {
  EnsureClass();
  g_log.clear();
  HWND top = CreateWindowExA(0, "WinTestClass", "top", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0,
                             nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(MessagesOf(top), (std::vector<UINT>{WM_GETMINMAXINFO, WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, WM_SIZE,
                                                 WM_MOVE}));
  HWND child = CreateWindowExA(0, "WinTestClass", "c", WS_CHILD, 0, 0, 5, 5, top, nullptr, nullptr, nullptr);
  HWND owned = CreateWindowExA(0, "WinTestClass", "o", WS_POPUP, 0, 0, 5, 5, top, nullptr, nullptr, nullptr);
  EXPECT_EQ(GetParent(child), top);
  // For an owned popup GetParent answers the owner, so it cannot tell a child from an owned
  // window; GW_OWNER can.
  EXPECT_EQ(GetParent(owned), top);
  EXPECT_EQ(GetWindow(owned, GW_OWNER), top);
  EXPECT_EQ(GetAncestor(child, GA_ROOT), top);
  EXPECT_EQ(GetAncestor(top, GA_PARENT), GetDesktopWindow());
  EXPECT_TRUE(IsChild(top, child));
  EXPECT_TRUE(SetTimer(top, 1, 100, nullptr));
  PostMessageA(top, WM_USER + 50, 0, 0);
  g_log.clear();
  EXPECT_TRUE(DestroyWindow(top));
  // Owned first; WM_DESTROY parent first (its handler still peeks its posts);
  // WM_NCDESTROY children first.
  std::vector<std::pair<HWND, UINT>> want{{owned, WM_DESTROY},     {owned, WM_NCDESTROY}, {top, WM_DESTROY},
                                          {top, WM_USER + 51},     {child, WM_DESTROY},   {child, WM_NCDESTROY},
                                          {top, WM_NCDESTROY}};
  EXPECT_EQ(g_log, want);
  EXPECT_FALSE(IsWindow(top));
  EXPECT_FALSE(IsWindow(child));
  MSG m;
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) << "posts and timers of the window are gone";
  EXPECT_EQ(plat::testing::LiveTimerCount(), 0u);
}

TEST(UserWindows, CreateFailsWhenProcedureRefuses) {
  EnsureClass();
  g_createResult = -1;
  g_log.clear();
  SetLastError(0);
  HWND h = CreateWindowExA(0, "WinTestClass", "x", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  // Put back before any check, since a failed ASSERT leaves the test at once and would keep -1 for
  // later tests.
  g_createResult = 0;
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  ASSERT_GE(g_log.size(), 2u);
  // A window refused with -1 is still torn down through its procedure, so the log ends with
  // WM_DESTROY and then WM_NCDESTROY, whatever creation messages came before.
  EXPECT_EQ(g_log[g_log.size() - 2].second, WM_DESTROY);
  EXPECT_EQ(g_log.back().second, WM_NCDESTROY);
  EXPECT_EQ(plat::testing::LiveWindowCount(), 0u);
}

TEST(UserWindows, DestroyFromAnotherThreadIsDenied) {
  EnsureClass();
  HWND h = CreateWindowExA(0, "WinTestClass", "x", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  DWORD err = 0;
  BOOL ok = TRUE;
  std::thread([&] {
    ok = DestroyWindow(h);
    // The last error is kept per thread, so it must be read here, before the thread ends.
    err = GetLastError();
  }).join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, ERROR_ACCESS_DENIED);
  DestroyWindow(h);
}

TEST(UserWindows, PropertiesLongsAndText) {
  EnsureClass();
  HWND h = CreateWindowExA(0, "WinTestClass", "title", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  int x = 0;
  EXPECT_TRUE(SetPropA(h, "POSTQUITONDESTROY", &x));
  HANDLE fromOther = nullptr;
  // The join blocks this thread, so the read has to succeed without the window's owner pumping
  // messages. The lower-case name must find the property too.
  std::thread([&] { fromOther = GetPropA(h, "postquitondestroy"); }).join();
  EXPECT_EQ(fromOther, &x);
  EXPECT_EQ(RemovePropA(h, "PostQuitOnDestroy"), &x);
  EXPECT_EQ(GetPropA(h, "POSTQUITONDESTROY"), nullptr);
  EXPECT_EQ(SetWindowLongPtrA(h, GWLP_USERDATA, 77), 0);
  EXPECT_EQ(GetWindowLongPtrA(h, GWLP_USERDATA), 77);
  SetWindowLongPtrA(h, 8, 0x1234);
  EXPECT_EQ(GetWindowLongPtrA(h, 8), 0x1234);
  SetLastError(0);
  // An 8-byte value at offset 12 would end at 20, beyond the 16 bytes of cbWndExtra, while the one
  // at 8 ends exactly at 16.
  EXPECT_EQ(GetWindowLongPtrA(h, 12), 0) << "past the extra bytes";
  EXPECT_NE(GetLastError(), 0u);
  char buf[16];
  EXPECT_EQ(GetWindowTextA(h, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "title");
  // Cross-thread text goes through the owner's pump (here: our Peek).
  std::thread t([&] { SetWindowTextA(h, "\xE9t\xE9"); });
  MSG m;
  while (GetWindowTextLengthA(h) != 3) PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
  // Joined only after the loop has seen length 3: SetWindowTextA waits for this thread to take its
  // message, so joining first would hang both.
  t.join();
  EXPECT_EQ(GetWindowTextA(h, buf, 3), 2);
  EXPECT_STREQ(buf, "\xE9t");
  EXPECT_EQ(FindWindowA("wintestclass", "\xE9t\xE9"), h);
  DestroyWindow(h);
}

// Properties stay readable and removable while the window takes WM_NCDESTROY.
HANDLE g_propAtNcDestroy = nullptr;
HANDLE g_removedAtNcDestroy = nullptr;
// The window's thread and process answer there too (a clean-up asks whether
// the window is its own).
DWORD g_threadAtNcDestroy = 0, g_processAtNcDestroy = 0;
// Keeps the answers in globals for the test to check once DestroyWindow has returned. GetPropA
// comes before RemovePropA, because a read after the removal would find nothing.
LRESULT NcDestroyPropProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_NCDESTROY) {
    g_propAtNcDestroy = GetPropA(h, "KEPT");
    g_removedAtNcDestroy = RemovePropA(h, "KEPT");
    g_threadAtNcDestroy = GetWindowThreadProcessId(h, &g_processAtNcDestroy);
  }
  return DefWindowProcA(h, m, w, l);
}

TEST(UserWindows, PropertiesLastThroughNcDestroy) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = NcDestroyPropProc;
  wc.lpszClassName = "WinTestNcDestroyProps";
  RegisterClassExA(&wc);
  HWND h = CreateWindowExA(0, "WinTestNcDestroyProps", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  int x = 0;
  ASSERT_TRUE(SetPropA(h, "KEPT", &x));
  DestroyWindow(h);
  EXPECT_EQ(g_propAtNcDestroy, &x);
  EXPECT_EQ(g_removedAtNcDestroy, &x);
  EXPECT_EQ(GetPropA(h, "KEPT"), nullptr);  // gone with the window
  EXPECT_EQ(g_threadAtNcDestroy, GetCurrentThreadId());
  EXPECT_EQ(g_processAtNcDestroy, GetCurrentProcessId());
  EXPECT_EQ(GetWindowThreadProcessId(h, nullptr), 0u);  // and not after it
}

}  // namespace
