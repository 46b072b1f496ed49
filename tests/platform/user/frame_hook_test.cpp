// The dispatch-frame hook: one enter/leave pair around each message turn of
// the hooked thread, nested turns nested, a throwing procedure still closed.
#include <gtest/gtest.h>
#include <plat/testing/user.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace {

std::string g_trace;

void Hook(void* context, bool entering) {
  EXPECT_EQ(context, &g_trace);
  g_trace += entering ? "[" : "]";
}

constexpr UINT kNote = WM_APP + 10;
constexpr UINT kNest = WM_APP + 11;
constexpr UINT kThrow = WM_APP + 12;

LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
  switch (m) {
    case kNote: g_trace += "n"; return 0;
    case kNest:
      g_trace += "<";
      PostMessageA(h, kNote, 0, 0);
      plat::testing::PumpUntilIdle();
      g_trace += ">";
      return 0;
    case kThrow: throw std::runtime_error("procedure failed");
  }
  return DefWindowProcA(h, m, w, l);
}

void TimerProc(HWND, UINT, UINT_PTR id, DWORD) {
  g_trace += "t";
  KillTimer(nullptr, id);
}

HWND MakeWindow() {
  static const bool registered = [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = "FrameHookTestClass";
    return RegisterClassExA(&wc) != 0;
  }();
  EXPECT_TRUE(registered);
  return CreateWindowExA(0, "FrameHookTestClass", "", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
}

TEST(DispatchFrameHook, BracketsEveryMessageTurn) {
  HWND w = MakeWindow();
  ASSERT_NE(w, nullptr);
  plat::testing::PumpUntilIdle();
  g_trace.clear();
  plat::user::SetDispatchFrameHook(&Hook, &g_trace);

  PostMessageA(w, kNote, 0, 0);
  plat::testing::PumpUntilIdle();
  EXPECT_EQ(g_trace, "[n]");

  // A nested loop inside a dispatch nests its frames.
  g_trace.clear();
  PostMessageA(w, kNest, 0, 0);
  plat::testing::PumpUntilIdle();
  EXPECT_EQ(g_trace, "[<[n]>]");

  // A same-thread send is a direct call, not a message turn.
  g_trace.clear();
  SendMessageA(w, kNote, 0, 0);
  EXPECT_EQ(g_trace, "n");

  // A message sent from another thread is served in a frame of its own.
  g_trace.clear();
  std::thread sender([w] { SendMessageA(w, kNote, 0, 0); });
  while (g_trace.find(']') == std::string::npos) {
    MSG m;
    PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);  // serves the sent message
  }
  sender.join();
  EXPECT_EQ(g_trace, "[n]");

  // Timer procedures.
  g_trace.clear();
  ASSERT_NE(SetTimer(nullptr, 0, 10, &TimerProc), 0u);
  while (g_trace.empty()) {
    MSG m;
    if (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
  }
  EXPECT_EQ(g_trace, "[t]");

  // A procedure that throws still closes its frame.
  g_trace.clear();
  MSG m{w, kThrow, 0, 0, 0, {}};
  EXPECT_THROW(DispatchMessageA(&m), std::runtime_error);
  EXPECT_EQ(g_trace, "[]");

  // Removed: nothing more is signalled.
  plat::user::SetDispatchFrameHook(nullptr, nullptr);
  g_trace.clear();
  PostMessageA(w, kNote, 0, 0);
  plat::testing::PumpUntilIdle();
  EXPECT_EQ(g_trace, "n");
  DestroyWindow(w);
}

// The hook belongs to the thread that set it.
TEST(DispatchFrameHook, OtherThreadsAreNotSignalled) {
  g_trace.clear();
  plat::user::SetDispatchFrameHook(&Hook, &g_trace);
  std::thread([] {
    HWND w = MakeWindow();
    PostMessageA(w, kNote, 0, 0);
    plat::testing::PumpUntilIdle();
    DestroyWindow(w);
  }).join();
  plat::user::SetDispatchFrameHook(nullptr, nullptr);
  EXPECT_EQ(g_trace, "n");
}

}  // namespace
