// Event delivery and message handlers of the window procedures (see window_events.h).
#include "ui/window_events.h"

#include "core/log.h"
#include "core/msgloop.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"

#include <plat/clock.h>
#include <plat/thread.h>

#include <atomic>

namespace {

std::atomic<QORWindowEventProc> g_eventProc{nullptr};
std::atomic<QORMessageHandler> g_handlers[kQORMessageCount];
std::atomic<bool> g_focusSwitch{false};
std::atomic<bool> g_shutdownStarted{false};

// How long the container windows have to close before the shutdown goes on
// without them.
constexpr DWORD kContainersCloseMs = 5000;

// The listed container windows still open (the main window aside).
bool ContainerWindowsOpen(HWND main) {
  for (const SharedHandle<QORBASEWINDOW>& base : QORWindowListEntries())
    if (base->window != nullptr && base->window != main && IsWindow(base->window)) return true;
  return false;
}

DWORD ShutdownWindowsThread(void*) {
  QORSetProcessState(1);
  HWND main = QORGetMainWindow();
  LogPrint("QORHSShutdownWindowsThread: closing the container windows");
  // Each window closes on its own thread, without asking its page: its
  // procedure marks it as closed with all the others.
  for (const SharedHandle<QORBASEWINDOW>& base : QORWindowListEntries()) {
    HWND w = base->window;
    if (w != nullptr && w != main && IsWindow(w)) PostMessageA(w, QORMessageId(QORMsg::CloseWindow), 0, 0);
  }
  const DWORD start = GetTickCount();
  while (ContainerWindowsOpen(main) && GetTickCount() - start < kContainersCloseMs) Sleep(10);
  if (ContainerWindowsOpen(main)) LogPrint("QORHSShutdownWindowsThread: container windows still open; going on");
  // Waits of pages end now, and no call is delivered any more.
  QORSetProcessState(3);
  LogPrint("QORHSShutdownWindowsThread: container windows closed");
  QORRequestShutdown();
  return 0;
}

}  // namespace

QORWindowEventProc QORSetWindowEventProc(QORWindowEventProc proc) { return g_eventProc.exchange(proc); }

LONG QORRaiseWindowEvent(HWND target, const WCHAR* name, JSARRAY* args, VARIANT* result, DWORD flags) {
  const QORWindowEventProc proc = g_eventProc.load();
  if (proc == nullptr || target == nullptr || name == nullptr) return 104;
  return proc(target, name, args, result, flags);
}

QORMessageHandler QORSetMessageHandler(QORMsg message, QORMessageHandler handler) {
  const int index = static_cast<int>(message);
  if (index < 0 || index >= kQORMessageCount) return nullptr;
  return g_handlers[index].exchange(handler);
}

QORMessageHandler QORGetMessageHandler(QORMsg message) {
  const int index = static_cast<int>(message);
  if (index < 0 || index >= kQORMessageCount) return nullptr;
  return g_handlers[index].load(std::memory_order_acquire);
}

void QORRequestShutdown() {
  HWND main = QORGetMainWindow();
  if (main != nullptr && IsWindow(main)) {
    LogPrint("QORRequestShutdown: closing the main window");
    DestroyWindowCrossThread(main, FALSE);
    return;
  }
  // No main window: the calling thread's loop is the one to end.
  PostQuitMessage(0);
}

void QORStartShutdown() {
  if (g_shutdownStarted.exchange(true)) return;
  HANDLE thread = CreateThread(nullptr, 0, ShutdownWindowsThread, nullptr, 0, nullptr);
  if (thread != nullptr) {
    CloseHandle(thread);
    return;
  }
  // Without a thread of its own the shutdown still happens, unordered.
  LogPrint("QORStartShutdown: [FAILED] no shutdown thread");
  QORSetProcessState(3);
  QORRequestShutdown();
}

void QORSetFocusSwitch(bool active) { g_focusSwitch.store(active); }
bool QORFocusSwitch() { return g_focusSwitch.load(); }
