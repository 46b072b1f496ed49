// The foreground and active windows, caption flashing and the taskbar's
// button list.
#include <gtest/gtest.h>
#include <plat/com.h>
#include <plat/errors.h>
#include <plat/ole.h>
#include <plat/shellapi.h>
#include <plat/testing/shell.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace taskbar_activation_test {

// Checks how activation, foreground and focus move between windows and threads, then how caption
// flashes and taskbar buttons are recorded. Plain windows serve where only the resulting state
// matters; listening windows also log the activation and focus messages, so tests can compare
// order and parameters exactly. Tests with a second thread share handles and flags through
// atomics, and that thread must pump its queue before its window hears of a change. Each thread
// logs into its own vector, which the test reads after joining. This helper makes a child when
// given a parent and a popup otherwise.
HWND MakeWindow(HWND parent = nullptr) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "ActivationTestWindow";
  RegisterClassExA(&wc);
  return CreateWindowExA(0, "ActivationTestWindow", "", parent != nullptr ? WS_CHILD : WS_POPUP, 0, 0, 10, 10, parent,
                         nullptr, nullptr, nullptr);
}

TEST(Activation, ForegroundTakesTheTopLevelWindowAndMakesItActive) {
  HWND a = MakeWindow();
  HWND child = MakeWindow(a);
  HWND b = MakeWindow();
  // The child is not top-level, so its top-level parent a takes the foreground.
  ASSERT_TRUE(SetForegroundWindow(child));
  EXPECT_EQ(GetForegroundWindow(), a);
  EXPECT_EQ(GetActiveWindow(), a);
  // Activation alone leaves the foreground where it is.
  EXPECT_EQ(SetActiveWindow(b), a);
  EXPECT_EQ(GetActiveWindow(), b);
  EXPECT_EQ(GetForegroundWindow(), a);
  // Only top-level windows are active: a child activates its own.
  EXPECT_EQ(SetActiveWindow(child), b);
  EXPECT_EQ(GetActiveWindow(), a);
  // A window that is gone is reported as none.
  DestroyWindow(a);
  EXPECT_EQ(GetForegroundWindow(), nullptr);
  DestroyWindow(b);
  EXPECT_EQ(GetActiveWindow(), nullptr);
  EXPECT_FALSE(SetForegroundWindow(b));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(SetForegroundWindow(nullptr));
  // Null is the answer both for a failure and for no previously active window; only the error code
  // tells them apart.
  EXPECT_EQ(SetActiveWindow(b), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST(Activation, AnotherThreadsWindowIsActiveInItsOwnInputGroup) {
  MSG m;
  // Peeking gives the thread a message queue, which AttachThreadInput below depends on.
  PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
  // Drops any activation an earlier test left on this thread, so that the null answers below mean
  // something.
  SetActiveWindow(nullptr);
  std::atomic<HWND> other{nullptr};
  std::atomic<DWORD> otherThread{0};
  std::atomic<bool> done{false};
  std::thread t([&] {
    MSG own;
    PeekMessageA(&own, nullptr, 0, 0, PM_NOREMOVE);
    HWND w = MakeWindow();
    otherThread = GetCurrentThreadId();
    // Stored after otherThread, so once the test sees the handle, the thread id is there as well.
    other = w;
    // The thread keeps dispatching, as an activation caused by another thread reaches the window
    // only when its own thread takes messages.
    while (!done) {
      while (PeekMessageA(&own, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&own);
      std::this_thread::yield();
    }
    // A window can be destroyed only by the thread that made it, so this happens here and not in
    // the test body.
    DestroyWindow(w);
  });
  while (other.load() == nullptr) std::this_thread::yield();
  EXPECT_EQ(SetActiveWindow(other), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The foreground may go to any window; it becomes active for its own thread.
  ASSERT_TRUE(SetForegroundWindow(other));
  EXPECT_EQ(GetForegroundWindow(), other.load());
  EXPECT_EQ(GetActiveWindow(), nullptr);
  // Joined input shares it; separated again, it stays with its thread.
  ASSERT_TRUE(AttachThreadInput(GetCurrentThreadId(), otherThread, TRUE));
  EXPECT_EQ(GetActiveWindow(), other.load());
  // Detaching leaves the activation with the thread that owns the window, so the caller is back to
  // having none.
  ASSERT_TRUE(AttachThreadInput(GetCurrentThreadId(), otherThread, FALSE));
  EXPECT_EQ(GetActiveWindow(), nullptr);
  done = true;
  t.join();
}

// The activation and focus messages, in the order the windows hear them.
struct Heard {
  HWND hwnd;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
  // Compares all four fields, so comparing two logs checks windows, messages, parameters and order
  // at once.
  bool operator==(const Heard&) const = default;
};
// Null means the thread is not recording. The vector belongs to the test, which must outlive the
// recording.
thread_local std::vector<Heard>* t_heard = nullptr;
// The window makes itself active again when told it is (as a container
// does for its browser window).
thread_local bool t_reactivate = false;

// Logs the four messages when recording is on and still passes each message to DefWindowProcA, so
// the window behaves like an ordinary one.
LRESULT ListeningProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (t_heard != nullptr && (msg == WM_NCACTIVATE || msg == WM_ACTIVATE || msg == WM_SETFOCUS || msg == WM_KILLFOCUS))
    t_heard->push_back(Heard{hwnd, msg, wParam, lParam});
  // The low word of wParam holds the activation state; the high word is masked off because it
  // tells whether the window is minimized.
  if (t_reactivate && msg == WM_ACTIVATE && (wParam & 0xFFFF) != WA_INACTIVE) SetActiveWindow(hwnd);
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

HWND MakeListeningWindow() {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = ListeningProc;
  wc.lpszClassName = "ActivationListeningWindow";
  RegisterClassExA(&wc);
  return CreateWindowExA(0, "ActivationListeningWindow", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                         nullptr);
}

// WM_ACTIVATE names the other window in lParam and the focus messages name it in wParam, so
// expected entries need the handles as integers.
LPARAM L(HWND w) { return reinterpret_cast<LPARAM>(w); }
WPARAM W(HWND w) { return reinterpret_cast<WPARAM>(w); }

TEST(ActivationMessages, TheLosingWindowHearsItFirstAndTheFocusFollowsTheActiveWindow) {
  MSG m;
  PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
  // With no active window and no focus to start from, the first activation has no losing window,
  // and its messages carry 0 in place of one.
  SetActiveWindow(nullptr);
  SetFocus(nullptr);
  HWND a = MakeListeningWindow();
  HWND b = MakeListeningWindow();
  std::vector<Heard> heard;
  // Recording starts once both windows exist, so nothing from their creation gets into the log.
  t_heard = &heard;
  EXPECT_EQ(SetActiveWindow(a), nullptr);
  EXPECT_EQ(heard, (std::vector<Heard>{{a, WM_NCACTIVATE, TRUE, 0},
                                        {a, WM_ACTIVATE, WA_ACTIVE, 0},
                                        {a, WM_SETFOCUS, 0, 0}}));
  heard.clear();
  EXPECT_EQ(SetActiveWindow(b), a);
  // The old window is told in full before the new one, and focus moves last. Each side is given
  // the other's handle: a hears of b, and b hears of a.
  EXPECT_EQ(heard, (std::vector<Heard>{{a, WM_NCACTIVATE, FALSE, 0},
                                        {a, WM_ACTIVATE, WA_INACTIVE, L(b)},
                                        {b, WM_NCACTIVATE, TRUE, 0},
                                        {b, WM_ACTIVATE, WA_ACTIVE, L(a)},
                                        {a, WM_KILLFOCUS, W(b), 0},
                                        {b, WM_SETFOCUS, W(a), 0}}));
  EXPECT_EQ(GetFocus(), b);
  // Activating the active window again says nothing.
  heard.clear();
  EXPECT_EQ(SetActiveWindow(b), b);
  EXPECT_TRUE(heard.empty());
  // No active window: the group keeps no focus.
  EXPECT_EQ(SetActiveWindow(nullptr), b);
  EXPECT_EQ(heard, (std::vector<Heard>{{b, WM_NCACTIVATE, FALSE, 0},
                                        {b, WM_ACTIVATE, WA_INACTIVE, 0},
                                        {b, WM_KILLFOCUS, 0, 0}}));
  EXPECT_EQ(GetFocus(), nullptr);
  // Stops recording before the windows go and before the local vector ends, so no later message is
  // written through a dangling pointer.
  t_heard = nullptr;
  DestroyWindow(a);
  DestroyWindow(b);
}

TEST(ActivationMessages, ForegroundOfAnotherThreadDeactivatesTheCallersWindowAndActivatesItsOwn) {
  MSG m;
  PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
  HWND mine = MakeListeningWindow();
  // Done before recording starts, so the log holds only what the loss of the foreground causes.
  ASSERT_TRUE(SetForegroundWindow(mine));
  ASSERT_EQ(GetFocus(), mine);
  std::vector<Heard> heard;
  t_heard = &heard;
  std::atomic<HWND> other{nullptr};
  std::atomic<bool> done{false};
  // A plain vector is enough: only the other thread writes it, and the test reads it after join.
  std::vector<Heard> otherHeard;
  std::atomic<HWND> otherFocus{nullptr};
  std::thread t([&] {
    MSG own;
    PeekMessageA(&own, nullptr, 0, 0, PM_NOREMOVE);
    t_heard = &otherHeard;
    other = MakeListeningWindow();
    while (!done) {
      while (PeekMessageA(&own, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&own);
      // Published on each round, so the test can wait for the focus to arrive without touching the
      // other thread's state.
      otherFocus = GetFocus();
      std::this_thread::yield();
    }
    // Recording ends before the window is destroyed, which keeps the messages of its destruction
    // out of the comparison.
    t_heard = nullptr;
    DestroyWindow(other);
  });
  while (other.load() == nullptr) std::this_thread::yield();
  // The caller's WM_ACTIVATE names the other thread's window, but its WM_KILLFOCUS carries 0, as
  // the focus does not pass to a window of its own group.
  ASSERT_TRUE(SetForegroundWindow(other));
  // The caller's window hears at once; the other thread's in its own time.
  EXPECT_EQ(heard, (std::vector<Heard>{{mine, WM_NCACTIVATE, FALSE, 0},
                                        {mine, WM_ACTIVATE, WA_INACTIVE, L(other)},
                                        {mine, WM_KILLFOCUS, 0, 0}}));
  EXPECT_EQ(GetActiveWindow(), nullptr);
  EXPECT_EQ(GetFocus(), nullptr);
  // Waits at most 2000 rounds of 5 ms, about ten seconds, so a focus that never arrives fails the
  // check below instead of hanging.
  for (int i = 0; i < 2000 && otherFocus.load() != other.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(otherFocus.load(), other.load());
  done = true;
  t.join();
  EXPECT_EQ(otherHeard, (std::vector<Heard>{{other, WM_NCACTIVATE, TRUE, 0},
                                             {other, WM_ACTIVATE, WA_ACTIVE, L(mine)},
                                             {other, WM_SETFOCUS, 0, 0}}));
  t_heard = nullptr;
  DestroyWindow(mine);
}

TEST(Flash, RecordsEachCallAndAnswersThePreviousHighlight) {
  plat::testing::ResetTaskbarRecorders();
  HWND a = MakeWindow();
  struct Step {
    BOOL invert;
    BOOL answer;  // highlighted before the call
  };
  // TRUE flips the highlight and FALSE puts it back to normal. From off, the states run on, off,
  // on, off, off, and each answer is the state before its call.
  const Step steps[] = {{TRUE, FALSE}, {TRUE, TRUE}, {TRUE, FALSE}, {FALSE, TRUE}, {FALSE, FALSE}};
  for (const Step& s : steps) EXPECT_EQ(FlashWindow(a, s.invert), s.answer);
  const std::vector<plat::testing::FlashCall> calls = plat::testing::FlashCalls();
  ASSERT_EQ(calls.size(), std::size(steps));
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].hwnd, a);
    EXPECT_EQ(calls[i].invert, steps[i].invert);
  }
  DestroyWindow(a);
  EXPECT_FALSE(FlashWindow(a, TRUE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // The refused call on the destroyed window was not recorded.
  EXPECT_EQ(plat::testing::FlashCalls().size(), std::size(steps));
}

TEST(TaskbarList, AddsAndDeletesButtonsAfterItsInit) {
  plat::testing::ResetTaskbarRecorders();
  // The class has to be registered before CoCreateInstance can find it.
  plat::user::RegisterShellClasses();
  // S_OK, not S_FALSE, requires that COM was not yet initialised on this thread; CoUninitialize at
  // the end balances it.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  ITaskbarList* list = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList,
                             reinterpret_cast<void**>(&list)),
            S_OK);
  ASSERT_NE(list, nullptr);
  HWND a = MakeWindow();
  HWND b = MakeWindow();
  // Until HrInit has run, the list refuses calls and records nothing.
  EXPECT_EQ(list->AddTab(a), E_UNEXPECTED);
  EXPECT_TRUE(plat::testing::TaskbarTabs().empty());
  ASSERT_EQ(list->HrInit(), S_OK);
  EXPECT_EQ(list->AddTab(a), S_OK);
  EXPECT_EQ(list->AddTab(b), S_OK);
  // Adding a window twice succeeds but keeps one button in its first place, so the list stays a,
  // b.
  EXPECT_EQ(list->AddTab(a), S_OK);
  EXPECT_EQ(plat::testing::TaskbarTabs(), (std::vector<HWND>{a, b}));
  EXPECT_EQ(list->DeleteTab(a), S_OK);
  // Deleting a button that is already gone still succeeds.
  EXPECT_EQ(list->DeleteTab(a), S_OK);
  EXPECT_EQ(plat::testing::TaskbarTabs(), (std::vector<HWND>{b}));
  // A window that is gone loses its button and takes no calls.
  DestroyWindow(b);
  EXPECT_TRUE(plat::testing::TaskbarTabs().empty());
  EXPECT_EQ(list->AddTab(b), E_INVALIDARG);
  // The button of a was deleted above, yet the call succeeds because the window itself still
  // exists.
  EXPECT_EQ(list->ActivateTab(a), S_OK);
  // Zero shows this was the last reference; it is released before COM is shut down.
  EXPECT_EQ(list->Release(), 0u);
  DestroyWindow(a);
  CoUninitialize();
}

// The foreground goes to another thread's window and back before that
// thread takes its messages: the window hears neither change, so its
// handler cannot take the activation back from the state that is now.
TEST(ActivationMessages, AChangeUndoneBeforeTheWindowsThreadRunsIsNotTold) {
  MSG m;
  PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
  HWND mine = MakeListeningWindow();
  ASSERT_TRUE(SetForegroundWindow(mine));
  std::atomic<HWND> other{nullptr};
  // These flags set the order: the other thread takes no messages until pump, reports through
  // pumped when its queue is empty, and keeps its window alive until done.
  std::atomic<bool> pump{false}, pumped{false}, done{false};
  std::atomic<HWND> otherActive{nullptr};
  std::vector<Heard> otherHeard;
  std::thread t([&] {
    MSG own;
    PeekMessageA(&own, nullptr, 0, 0, PM_NOREMOVE);
    t_heard = &otherHeard;
    // Makes a stale notice visible: if the window were told it is active, it would activate itself
    // and otherActive would not be null.
    t_reactivate = true;
    other = MakeListeningWindow();
    while (!pump) std::this_thread::yield();
    while (PeekMessageA(&own, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&own);
    // Stored before pumped is set, so the test reads the state left after the whole queue was
    // served.
    otherActive = GetActiveWindow();
    pumped = true;
    while (!done) std::this_thread::yield();
    t_heard = nullptr;
    DestroyWindow(other);
  });
  while (other.load() == nullptr) std::this_thread::yield();
  ASSERT_TRUE(SetForegroundWindow(other));
  // Both changes happen while the other thread is still waiting for pump, so they cancel out
  // before its window can hear of either.
  ASSERT_TRUE(SetForegroundWindow(mine));
  pump = true;
  while (!pumped) std::this_thread::yield();
  EXPECT_EQ(otherActive.load(), nullptr);
  EXPECT_EQ(GetForegroundWindow(), mine);
  EXPECT_EQ(GetActiveWindow(), mine);
  done = true;
  t.join();
  EXPECT_TRUE(otherHeard.empty()) << otherHeard.size();
  DestroyWindow(mine);
}

}  // namespace taskbar_activation_test
