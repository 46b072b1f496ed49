// Window procedures of the container's classes (see window_procs.h).
#include "ui/window_procs.h"

#include "core/msgloop.h"
#include "services/ipc_channel.h"
#include "startup/launch.h"
#include "ui/window_helpers.h"

#include <atomic>

namespace {
std::atomic<QORMainWindowHook> g_mainWindowHook{nullptr};
}  // namespace

QORMainWindowHook QORSetMainWindowHook(QORMainWindowHook hook) { return g_mainWindowHook.exchange(hook); }

namespace {

// What every window of the container's classes does with a message it does
// not handle itself: a posted destroy request, else the default.
LRESULT CommonWindowDefault(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == QORDestroyWindowMessage()) {
    DestroyWindow(hwnd);
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

}  // namespace

LRESULT QORHSMainWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // A message that arrived on the process's instance channel.
  if (IPCMsgOnWindowMessage(msg, wParam, lParam)) return 0;
  if (const QORMainWindowHook hook = g_mainWindowHook.load()) {
    LRESULT handled = 0;
    if (hook(hwnd, msg, wParam, lParam, &handled)) return handled;
  }
  switch (msg) {
    case WM_CREATE:
      QORSetMainWindow(hwnd);
      return 0;
    case WM_COMMAND:
      if ((wParam & 0xFFFF) == 1000) return QORHSLaunch();
      break;
    case WM_DESTROY:
      // The main loop marks the window; its destruction ends that loop.
      if (GetPropA(hwnd, "POSTQUITONDESTROY") != nullptr) PostQuitMessage(0);
      QORSetMainWindow(nullptr);
      return 0;
    case WM_NCDESTROY:
      QORSetProcessState(0x80000000u);
      return 0;
    default:
      break;
  }
  return CommonWindowDefault(hwnd, msg, wParam, lParam);
}

LRESULT QORHSCtrlWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return CommonWindowDefault(hwnd, msg, wParam, lParam);
}
LRESULT QORHSMenuWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return CommonWindowDefault(hwnd, msg, wParam, lParam);
}
LRESULT dlgMessageBox(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return CommonWindowDefault(hwnd, msg, wParam, lParam);
}
