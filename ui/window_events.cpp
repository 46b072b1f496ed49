// Event delivery and message handlers of the window procedures (see window_events.h).
#include "ui/window_events.h"

#include "core/log.h"
#include "core/msgloop.h"
#include "ui/window_helpers.h"

#include <atomic>

namespace {

std::atomic<QORWindowEventProc> g_eventProc{nullptr};
std::atomic<QORMessageHandler> g_handlers[kQORMessageCount];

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
