// Message loops and pumping waits.
#include "core/msgloop.h"

#include <gtest/gtest.h>
#include <plat/clock.h>
#include <plat/testing/clock.h>
#include <plat/testing/user.h>
#include <plat/wait.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/list.h"

namespace {

TEST(MsgLoop, WaitForHandlePumpingResults) {
  plat::testing::VirtualClock clock;
  // A manual-reset event stays signalled once set, so the later wait finds it signalled without
  // any clock movement.
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Never signalled, 10 ms limit: 0 with 258 after 10 ms of platform time.
  std::atomic<int> result{-1};
  std::atomic<DWORD> err{0};
  // The last error belongs to the thread that waited, so it is read there right after the call and
  // handed over in an atomic.
  std::thread t([&] {
    result = WaitForHandleExt(&ev, 10, nullptr, 0);
    err = GetLastError();
  });
  // The clock may move only once the thread is blocked. An earlier advance would be over before
  // the wait began, and its 10 ms limit would then never be reached.
  ASSERT_TRUE(clock.WaitForBlocked(1));
  EXPECT_EQ(result.load(), -1);
  clock.Advance(10);
  t.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(err.load(), WAIT_TIMEOUT);
  SetEvent(ev);
  EXPECT_EQ(WaitForHandleExt(&ev, 10, nullptr, 0), 1);
  HANDLE bad = INVALID_HANDLE_VALUE;
  // Cleared first, so that the error checked below can only come from the next wait. That wait has
  // no time limit, yet must return at once for an unusable handle.
  SetLastError(0);
  EXPECT_EQ(WaitForHandleExt(&bad, INFINITE, nullptr, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_WAIT_NO_CHILDREN);
  HANDLE none = nullptr;
  EXPECT_EQ(WaitForHandleExt(&none, INFINITE, nullptr, 0), 0);
  EXPECT_EQ(WaitForHandleExt(nullptr, INFINITE, nullptr, 0), 0);
  CloseHandle(ev);
}

TEST(MsgLoop, ShutdownEndsWaitsUnlessAskedToGoOn) {
  plat::testing::VirtualClock clock;
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // The state holds for the whole process, so it is set back to 0 at the end; otherwise waits in
  // later tests would end early too.
  QORSetProcessState(3);
  SetLastError(0);
  std::atomic<int> r{-1};
  std::thread t([&] { r = WaitForHandleExt(&ev, INFINITE, nullptr, 0); });
  // The result is not asserted: a wait that returns without ever blocking is also a right answer
  // here.
  clock.WaitForBlocked(1);
  clock.Advance(10);
  t.join();
  EXPECT_EQ(r.load(), 0);
  // With flag 4 the wait goes on until its own limit.
  std::atomic<DWORD> err{0};
  std::thread t2([&] {
    r = WaitForHandleExt(&ev, 30, nullptr, QORWAIT_DURINGSHUTDOWN);
    err = GetLastError();
  });
  // Three steps of 10 ms reach the limit of 30. Each step first waits until the thread is blocked
  // again, so an advance is not lost if the wait wakes in between.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.WaitForBlocked(1));
    clock.Advance(10);
  }
  t2.join();
  EXPECT_EQ(r.load(), 0);
  EXPECT_EQ(err.load(), WAIT_TIMEOUT);
  QORSetProcessState(0);
  CloseHandle(ev);
}

TEST(MsgLoop, ClearingTheVariableEndsTheWait) {
  plat::testing::VirtualClock clock;
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE var = ev;
  std::atomic<int> r{-1};
  std::atomic<DWORD> err{0};
  std::thread t([&] {
    // The wait gets the address of var and looks at the variable again while it runs, so its owner
    // can end the wait by clearing it.
    r = WaitForHandleExt(&var, INFINITE, nullptr, 0);
    err = GetLastError();
  });
  ASSERT_TRUE(clock.WaitForBlocked(1));
  // The event stays open and unsignalled, so only the cleared variable can end this wait, at the
  // next 10 ms step.
  var = nullptr;
  clock.Advance(10);
  t.join();
  EXPECT_EQ(r.load(), 0);
  EXPECT_EQ(err.load(), ERROR_WAIT_NO_CHILDREN);
  CloseHandle(ev);
}

TEST(MsgLoop, PumpingWaitServesMessagesAndStopsAtQuit) {
  plat::testing::VirtualClock clock;
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  MSG m;
  // Peeking makes sure the thread has a message queue, and PM_NOREMOVE takes nothing from it.
  PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
  PostQuitMessage(9);
  // The quit message belongs to this thread, so the wait runs here and not in a helper. It ends
  // without the event being set, and puts WM_QUIT back with its exit code 9 for the loop outside.
  EXPECT_EQ(WaitForHandleExt(&ev, INFINITE, nullptr, QORWAIT_ALLINPUT), 0);
  EXPECT_EQ(GetLastError(), ERROR_WAIT_NO_CHILDREN);
  ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) << "WM_QUIT posted again";
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 9u);
  CloseHandle(ev);
}

TEST(MsgLoop, MainLoopPostsQuitOnceWhenWindowListEmpties) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "MsgLoopTest";
  RegisterClassExA(&wc);
  HWND h = CreateWindowExA(0, "MsgLoopTest", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  LLListHolder holder{};
  LLListCreate(&holder);
  LLListHolderInsertAt(&holder, h, -1, nullptr, nullptr, 0);
  // A window procedure is a plain function and cannot capture the local holder, so it reaches it
  // through this static pointer.
  static LLListHolder* s_holder;
  s_holder = &holder;
  // The first message empties the list; the loop then posts WM_QUIT once.
  PostMessageA(h, WM_USER, 0, 0);
  plat::testing::Spy spy(h);
  struct Emptier {
    static LRESULT Proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
      if (m == WM_USER) LLListHolderRemoveAt(s_holder, 0);
      return DefWindowProcA(w, m, wp, lp);
    }
  };
  // The message posted above is handled only once the loop dispatches it, so replacing the
  // procedure here is still in time.
  SetWindowLongPtrA(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Emptier::Proc));
  EXPECT_EQ(RunWindowMessageLoop(h, &holder), 1);
  MSG m;
  ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) << "WM_QUIT re-posted for an outer loop";
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) << "exactly once";
  LLListHolderDestroy(&holder);
  DestroyWindow(h);
}

TEST(MsgLoop, PeekMessageExtReportsQuit) {
  MSG m;
  // Neither 0 nor 1, so the check shows that the call writes the flag even when there is no
  // message.
  int quit = 5;
  EXPECT_FALSE(PeekMessageExt(&m, &quit, 0, 0, PM_REMOVE));
  EXPECT_EQ(quit, 0);
  PostQuitMessage(2);
  // The return value is the same as for an empty queue; only the flag tells a caller that WM_QUIT
  // was met.
  EXPECT_FALSE(PeekMessageExt(&m, &quit, 0, 0, PM_REMOVE));
  EXPECT_EQ(quit, 1);
  EXPECT_EQ(PumpPendingMessages(nullptr), 0);  // meets the re-posted WM_QUIT and posts it again
  ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_QUIT);
  // With WM_QUIT taken out above, the queue is empty and the answer is 1, meaning go on; 0 meant
  // quit.
  EXPECT_EQ(PumpPendingMessages(nullptr), 1);
  // GetMessage returns -1 on an error, which counts as true in a condition. Turned into 0, it ends
  // a loop that runs while the value is nonzero.
  EXPECT_EQ(GetMessageExt(-1), 0);
  EXPECT_EQ(GetMessageExt(1), 1);
}

// The hooks append their names here in the order they are called. Nothing empties it between
// calls, so the test clears it before each new check.
std::vector<std::string> g_order;

TEST(MsgLoop, BrowserKeysGoToAcceleratorsBeforeDialog) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "Internet Explorer_Server";
  RegisterClassExA(&wc);
  // Window class names ignore case, so this finds the class registered above in mixed case.
  HWND browser = CreateWindowExA(0, "internet explorer_server", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr,
                                 nullptr);
  // A made-up value, not a real window; the hooks below ignore the window they are given.
  HWND dialog = reinterpret_cast<HWND>(0x4321);
  // Static, so that the hook can read it without a capture.
  static bool consume = false;
  auto prevA = QORSetAcceleratorHook([](HWND, MSG*) {
    g_order.push_back("accelerator");
    return consume;
  });
  auto prevD = QORSetDialogMessageHook([](HWND, MSG*) {
    g_order.push_back("dialog");
    return false;
  });
  MSG key{browser, WM_KEYDOWN, 'C', 0, 0, {}};
  // 1 means that nobody consumed the message and it should still be dispatched. Here both hooks
  // decline, so both are called, accelerators first.
  EXPECT_EQ(PreTranslateContainerMessage(dialog, &key), 1);
  EXPECT_EQ(g_order, (std::vector<std::string>{"accelerator", "dialog"}));
  consume = true;
  g_order.clear();
  // The accelerator hook now takes the key, so the answer is 0 and the dialog hook is not asked.
  EXPECT_EQ(PreTranslateContainerMessage(dialog, &key), 0);
  EXPECT_EQ(g_order, (std::vector<std::string>{"accelerator"}));
  g_order.clear();
  MSG mouse{browser, WM_MOUSEFIRST, 0, 0, 0, {}};
  EXPECT_EQ(PreTranslateContainerMessage(nullptr, &mouse), 1);
  EXPECT_TRUE(g_order.empty()) << "only keyboard messages go to the browser";
  // The hooks outlive this test, so the earlier ones are put back for the tests that follow.
  QORSetAcceleratorHook(prevA);
  QORSetDialogMessageHook(prevD);
  DestroyWindow(browser);
}

TEST(MsgLoop, ContainerLoopRepostsQuitAndMarksWindow) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "MsgLoopTest2";
  RegisterClassExA(&wc);
  HWND h = CreateWindowExA(0, "MsgLoopTest2", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  PostQuitMessage(5);
  // WM_QUIT is waiting before the loop starts, so the loop ends without any window message. The
  // mark it leaves on the window and the re-posted WM_QUIT are checked next.
  EXPECT_EQ(RunWindowMessageLoop(h, nullptr), 1);
  EXPECT_EQ(GetPropA(h, "POSTQUITONDESTROY"), reinterpret_cast<HANDLE>(1));
  MSG m;
  ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 5u);
  // RunMessageLoop ends when its window is gone.
  PostMessageA(h, WM_CLOSE, 0, 0);
  // DefWindowProc answers WM_CLOSE by destroying the window, which is what ends this loop; no
  // WM_QUIT is needed.
  EXPECT_EQ(RunMessageLoop(h), 1);
  EXPECT_FALSE(IsWindow(h));
}

TEST(MsgLoop, SleepPumpMessagesDispatchesWhileSleeping) {
  plat::testing::VirtualClock clock;
  clock.set_sleep_advances(true);
  static int dispatched = 0;
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_USER) ++dispatched;
    return DefWindowProcA(h, m, w, l);
  };
  wc.lpszClassName = "MsgLoopTest3";
  RegisterClassExA(&wc);
  HWND h = CreateWindowExA(0, "MsgLoopTest3", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  // The poster acts only when the sleeping thread is blocked: first it posts a message that
  // interrupts the sleep, then, once the thread sleeps again, it advances the clock by the full
  // 100 ms.
  std::thread poster([&] {
    ASSERT_TRUE(clock.WaitForBlocked(1));
    PostMessageA(h, WM_USER, 0, 0);
    ASSERT_TRUE(clock.WaitForBlocked(1));
    clock.Advance(100);
  });
  DWORD start = GetTickCount();
  SleepPumpMessages(100);
  poster.join();
  EXPECT_EQ(dispatched, 1);
  // The interruption must not shorten the sleep. The unsigned difference stays right even if the
  // tick count wraps around.
  EXPECT_GE(GetTickCount() - start, 100u);
  DestroyWindow(h);
}

// The dispatch of one message: pre-translation first, then the window procedure's answer.
TEST(MsgLoop, DispatchContainerMessageAnswersWithTheWindowProcedure) {
  static int seen = 0;
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_USER + 7) {
      ++seen;
      // A value unlike 0, which stands for a consumed message, so the result can only be the
      // window procedure's own answer.
      return 77;
    }
    return DefWindowProcA(h, m, w, l);
  };
  wc.lpszClassName = "MsgLoopDispatchTest";
  RegisterClassExA(&wc);
  HWND h = CreateWindowExA(0, "MsgLoopDispatchTest", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  MSG m{h, WM_USER + 7, 0, 0, 0, {}};
  EXPECT_EQ(DispatchContainerMessage(&m, nullptr), 77);
  EXPECT_EQ(seen, 1);
  // A dialog that handles the message consumes it: nothing reaches the window.
  auto prev = QORSetDialogMessageHook([](HWND, MSG*) { return true; });
  // The window is passed as the dialog as well, and the hook claims the message, so the answer is
  // 0 and the counter stays at 1.
  EXPECT_EQ(DispatchContainerMessage(&m, h), 0);
  EXPECT_EQ(seen, 1);
  QORSetDialogMessageHook(prev);
  EXPECT_EQ(DispatchContainerMessage(nullptr, nullptr), 0);
  DestroyWindow(h);
}

// The COM-serving wait: the same results as the plain wait.
TEST(MsgLoop, WaitForHandleExtCoResults) {
  plat::testing::VirtualClock clock;
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> result{-1};
  std::atomic<DWORD> err{0};
  std::thread t([&] {
    result = WaitForHandleExtCo(&ev, 20, nullptr);
    err = GetLastError();
  });
  // Two steps of 10 ms make up the limit of 20.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clock.WaitForBlocked(1));
    clock.Advance(10);
  }
  t.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(err.load(), WAIT_TIMEOUT);
  SetEvent(ev);
  EXPECT_EQ(WaitForHandleExtCo(&ev, 20, nullptr), 1);
  HANDLE bad = INVALID_HANDLE_VALUE;
  EXPECT_EQ(WaitForHandleExtCo(&bad, INFINITE, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_WAIT_NO_CHILDREN);
  CloseHandle(ev);
}

// Releasing and closing: another thread can take the mutex at once afterwards.
TEST(MsgLoop, ReleaseMutexAndCloseFreesTheMutex) {
  HANDLE mine = CreateMutexA(nullptr, TRUE, "MsgLoopTestMutex");
  ASSERT_NE(mine, nullptr);
  HANDLE other = nullptr;
  // A mutex is owned by a thread, but a handle is good in the whole process, so the one opened
  // here still serves the later threads.
  std::thread([&] { other = OpenMutexA(SYNCHRONIZE, FALSE, "MsgLoopTestMutex"); }).join();
  ASSERT_NE(other, nullptr);
  DWORD before = 0;
  // The probe needs another thread: the owner could take its own mutex again at once, and the wait
  // would prove nothing.
  std::thread([&] { before = WaitForSingleObject(other, 0); }).join();
  EXPECT_EQ(before, static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(ReleaseMutexAndClose(mine), 1);
  DWORD after = 0;
  std::thread([&] {
    after = WaitForSingleObject(other, 0);
    // Only the thread that took the mutex can release it, so this is done before the thread ends.
    if (after == WAIT_OBJECT_0) ReleaseMutex(other);
  }).join();
  EXPECT_EQ(after, WAIT_OBJECT_0);
  CloseHandle(other);
}

}  // namespace
