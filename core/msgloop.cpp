// Message loops and waits that keep a thread's windows alive.
#include "core/msgloop.h"

#include <plat/clock.h>
#include <plat/thread.h>
#include <plat/wait.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <plat/crt.h>

#include "core/helpers.h"
#include "core/list.h"
#include "core/log.h"

namespace {
// Runs window threads' message loops, and waits that keep dispatching messages until a time passes
// or a handle is signalled. A message taken by a loop or pump first goes through
// PreTranslateContainerMessage, which offers it to the accelerator and dialog hooks; it is
// translated and dispatched only when neither consumes it. A removed WM_QUIT is posted again, so
// that the enclosing loop of the thread also ends. The process state, main window and hooks are
// separate atomics shared by all threads.
std::atomic<DWORD> g_processState{0};
std::atomic<uint32_t> g_mainWindow{0};
std::atomic<QORAcceleratorHook> g_accelerator{nullptr};
std::atomic<QORDialogMessageHook> g_dialog{nullptr};

bool IsKeyboardMessage(UINT m) { return m >= WM_KEYFIRST && m <= WM_KEYLAST; }

bool IsBrowserWindow(HWND hwnd) {
  char name[64];
  if (!hwnd || GetClassNameA(hwnd, name, sizeof name) <= 0) return false;
  return _stricmp(name, "Internet Explorer_Server") == 0;
}

// The handle variable still names a handle to wait on.
bool HandleLive(const HANDLE* handle) {
  // Null and INVALID_HANDLE_VALUE both count as gone, so clearing the variable ends a wait on it.
  return handle && *handle != nullptr && *handle != INVALID_HANDLE_VALUE;
}
}  // namespace

DWORD QORGetProcessState() { return g_processState.load(); }
void QORSetProcessState(DWORD state) { g_processState.store(state); }

void QORSetMainWindow(HWND hwnd) { g_mainWindow.store(plat::HwndToU32(hwnd)); }
HWND QORGetMainWindow() { return plat::U32ToHwnd(g_mainWindow.load()); }

// The previous hook is returned so that the caller can put it back; null removes the hook.
QORAcceleratorHook QORSetAcceleratorHook(QORAcceleratorHook hook) { return g_accelerator.exchange(hook); }
QORDialogMessageHook QORSetDialogMessageHook(QORDialogMessageHook hook) { return g_dialog.exchange(hook); }

// Keys for a browser window go to the accelerator hook first; the dialog hook sees what that one
// declined and all other messages. A null message answers 0, so nobody dispatches it.
int PreTranslateContainerMessage(HWND dialog, MSG* msg) {
  if (!msg) return 0;
  if (IsKeyboardMessage(msg->message) && IsBrowserWindow(msg->hwnd)) {
    // Loaded once, so that a hook exchanged by another thread cannot turn null between the test
    // and the call.
    QORAcceleratorHook hook = g_accelerator.load();
    if (hook && hook(msg->hwnd, msg)) return 0;
  }
  if (dialog) {
    QORDialogMessageHook hook = g_dialog.load();
    if (hook && hook(dialog, msg)) return 0;
  }
  return 1;
}

LRESULT DispatchContainerMessage(MSG* msg, HWND dialog) {
  if (!msg || !PreTranslateContainerMessage(dialog, msg)) return 0;
  TranslateMessage(msg);
  return DispatchMessageA(msg);
}

// Without a list the window itself is the dialog for every message, and the loop runs until a
// WM_QUIT arrives or GetMessageA fails. With a list the dialog is looked up again for each
// message.
int RunWindowMessageLoop(HWND hwnd, LLListHolder* windows) {
  HWND dialog = nullptr;
  if (!windows) {
    SetPropA(hwnd, "POSTQUITONDESTROY", reinterpret_cast<HANDLE>(1));
    dialog = hwnd;
  }
  bool quitPosted = false;
  MSG msg;
  for (;;) {
    BOOL r = GetMessageA(&msg, nullptr, 0, 0);
    // GetMessageA has three outcomes; a plain truth test would take -1 for a message and dispatch
    // an unfilled msg.
    if (r == -1) {
      LogPrint("*** CRITICAL: GetMessageExt: returned -1");
      return 1;
    }
    if (r == 0) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      return 1;
    }
    if (windows) {
      LLListHolderLock(windows);
      if (windows->list && LLListCount(windows->list) > 0) {
        LLList* l = windows->list;
        dialog = l->noGet ? nullptr : static_cast<HWND>(LLListGetItem(l, 0, FALSE));
      }
      // Released before dispatching, so that window procedures run without this loop holding the
      // list.
      LLListHolderUnlock(windows);
    }
    if (PreTranslateContainerMessage(dialog, &msg)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
    // Checked after the dispatch, which may have removed the last window. The loop goes on after
    // posting, so messages still queued are handled before WM_QUIT is fetched.
    if (windows && !quitPosted) {
      LLListHolderLock(windows);
      bool empty = !windows->list || LLListCount(windows->list) == 0;
      LLListHolderUnlock(windows);
      if (empty) {
        quitPosted = true;
        PostQuitMessage(0);
      }
    }
  }
}

int RunMessageLoop(HWND hwnd) {
  MSG msg;
  for (;;) {
    BOOL r = GetMessageA(&msg, nullptr, 0, 0);
    if (r == -1) {
      LogPrint("*** CRITICAL: GetMessageExt: returned -1");
      return 1;
    }
    if (r == 0) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      return 1;
    }
    if (PreTranslateContainerMessage(hwnd, &msg)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
    // A window destroyed while GetMessageA blocks is noticed only after the next message.
    if (!IsWindow(hwnd)) return 1;
  }
}

// Answers 0 when it met WM_QUIT. The caller must then stop pumping, because the quit posted again
// would be fetched by the next call.
int PumpPendingMessages(HWND dialog) {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      return 0;
    }
    if (PreTranslateContainerMessage(dialog, &msg)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
  return 1;
}

BOOL PeekMessageExt(MSG* msg, int* quit, UINT min, UINT max, UINT remove) {
  if (quit) *quit = 0;
  BOOL r = PeekMessageA(msg, nullptr, min, max, remove);
  // A quit that was only peeked at is still queued and needs no second post.
  if (r && (remove & PM_REMOVE) && msg->message == WM_QUIT) {
    if (quit) *quit = 1;
    PostQuitMessage(static_cast<int>(msg->wParam));
    return 0;
  }
  return r;
}

// Maps the error value -1 to 0, so that a loop testing the result for truth stops instead of
// spinning.
BOOL GetMessageExt(BOOL result) {
  if (result == -1) {
    LogPrint("*** CRITICAL: GetMessageExt: returned -1");
    return 0;
  }
  return result;
}

int SleepExt(DWORD ms) {
  try {
    DWORD start = GetTickCount();
    while (GetElapsedTicks(start) < ms) Sleep(10);
  } catch (...) {
    LogPrint("!SleepExt: Unexpected exception...");
    return 0;
  }
  return 1;
}

void SleepPumpMessages(DWORD ms) {
  DWORD start = GetTickCount();
  for (;;) {
    DWORD elapsed = GetElapsedTicks(start);
    if (elapsed >= ms) return;
    // With no handles, WAIT_OBJECT_0 means input. MWMO_INPUTAVAILABLE also wakes for messages
    // already seen but left in the queue. With ms 100 and 30 elapsed, it waits at most 70.
    DWORD r = MsgWaitForMultipleObjectsEx(0, nullptr, ms - elapsed, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (r == WAIT_OBJECT_0) {
      MSG msg;
      while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
          // Posted again for the loop outside; this pass of pumping ends.
          PostQuitMessage(static_cast<int>(msg.wParam));
          // Wait out the rest without taking the quit again.
          DWORD left = ms - std::min(ms, GetElapsedTicks(start));
          if (left) Sleep(left);
          return;
        }
        if (PreTranslateContainerMessage(nullptr, &msg)) {
          TranslateMessage(&msg);
          DispatchMessageA(&msg);
        }
      }
    } else if (r == WAIT_FAILED) {
      return;
    }
  }
}

int WaitForHandleExt(HANDLE* handle, DWORD ms, HWND dialog, DWORD flags) {
  if (!HandleLive(handle)) {
    SetLastError(ERROR_WAIT_NO_CHILDREN);
    return 0;
  }
  return WaitForHandlePumping(handle, ms, dialog, flags);
}

int WaitForHandleExtCo(HANDLE* handle, DWORD ms, HWND dialog) {
  // The COM flag is tested first in the wait, so the input flag has no effect beside it.
  return WaitForHandleExt(handle, ms, dialog, QORWAIT_ALLINPUT | QORWAIT_COM);
}

int WaitForHandlePumping(HANDLE* handle, DWORD ms, HWND dialog, DWORD flags) {
  if (!HandleLive(handle)) {
    SetLastError(ERROR_WAIT_NO_CHILDREN);
    return 0;
  }
  // A handle already signalled succeeds even during shutdown or with ms 0.
  if (WaitForSingleObject(*handle, 0) == WAIT_OBJECT_0) return 1;
  DWORD start = GetTickCount();
  while (HandleLive(handle)) {
    // Read again in each round of about 10 ms, so a variable cleared meanwhile ends the loop.
    HANDLE h = *handle;
    DWORD r;
    try {
      if (flags & QORWAIT_COM) {
        DWORD index = 0;
        HRESULT hr = CoWaitForMultipleHandles(0, 10, 1, &h, &index);
        r = hr == 0 ? WAIT_OBJECT_0 + index : WAIT_TIMEOUT;
      } else {
        r = MsgWaitForMultipleObjectsEx(1, &h, 10, (flags & QORWAIT_ALLINPUT) ? QS_ALLINPUT : 0, 0);
      }
    } catch (...) {
      r = WAIT_ABANDONED_0;
    }
    // State 1 lets the wait go on, 3 ends it; the comparison is unsigned, so 0x80000000 ends it
    // too.
    if (!(flags & QORWAIT_DURINGSHUTDOWN) && QORGetProcessState() >= 2) break;
    if (r == WAIT_OBJECT_0) return 1;
    if (r == WAIT_OBJECT_0 + 1) {
      if (!PumpPendingMessages(dialog)) break;
      // Treated as a time-out, so that a steady stream of messages cannot hold off the deadline
      // test.
      r = WAIT_TIMEOUT;
    }
    if (r == WAIT_TIMEOUT) {
      if (ms != INFINITE && GetElapsedTicks(start) >= ms) {
        SetLastError(WAIT_TIMEOUT);
        return 0;
      }
      continue;
    }
    if (r == WAIT_ABANDONED_0) break;
    SetLastError(r);
    return 0;
  }
  SetLastError(ERROR_WAIT_NO_CHILDREN);
  return 0;
}

int ReleaseMutexAndClose(HANDLE mutex) {
  // Closing a handle does not give up ownership, so the release comes first; the calling thread
  // must own the mutex.
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  return 1;
}
