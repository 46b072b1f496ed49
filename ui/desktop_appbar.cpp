/*
 * Keeps a window docked through a record that its window property points to. AppBarAttach
 * registers the window and changes its style, but leaves the placement to a posted message;
 * AppBarPositionChanged then agrees on a strip with the shell and moves the window, and runs again
 * when the shell reports a changed position. An empty savedRect marks a record that has not been
 * placed yet. Undocking leaves the record to its owner, while AppBarOnDestroy frees it.
 */
#include "ui/desktop_appbar.h"

#include "core/record.h"
#include "script/return_data.h"
#include "ui/container_record.h"
#include "ui/registered_messages.h"
#include "ui/window_events.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"

#include <plat/heap.h>
#include <plat/ole.h>
#include <plat/shellapi.h>

#include <atomic>
#include <new>

namespace {

constexpr char kAppBarTag[] = "+QORAPPBAR";

APPBARDATA AppBarData(HWND window) {
  APPBARDATA d{};
  d.cbSize = sizeof d;
  d.hWnd = window;
  d.uCallbackMessage = QORMessageId(QORMsg::AppBar);
  return d;
}

// The zeroed rectangle of a new record counts as empty, since 0 <= 0.
bool RectIsEmpty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

void SetWindowFlag(const SharedHandle<QORBASEWINDOW>& base, DWORD bit, bool on) {
  // The bit is changed in one atomic step, so an atomic change of another bit by another thread is
  // not lost.
  std::atomic_ref<DWORD> flags(base->windowFlags);
  if (on) {
    flags.fetch_or(bit);
  } else {
    flags.fetch_and(~bit);
  }
}

void RecomputeFrame(HWND window) {
  // Windows caches frame data, so a changed style takes effect only after SWP_FRAMECHANGED. The
  // zeros are ignored because size and place are left alone.
  SetWindowPosSafe(window, SWP_FRAMECHANGED | SWP_NOZORDER | SWP_NOSIZE | SWP_NOMOVE, nullptr, 0, 0, 0, 0);
}

// Adds or removes the window's taskbar button through the shell's taskbar
// list; unchanged when the list cannot be made.
void SetTaskbarButton(HWND window, bool shown) {
  ITaskbarList* list = nullptr;
  if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList,
                              reinterpret_cast<void**>(&list))) ||
      list == nullptr) {
    return;
  }
  // HrInit must succeed before the list's other methods may be called.
  if (SUCCEEDED(list->HrInit())) {
    if (shown) {
      list->AddTab(window);
    } else {
      list->DeleteTab(window);
    }
  }
  list->Release();
}

// Topmost when the shell says bars stay on top, else the bottom of the
// z-order.
void ApplyShellZOrder(HWND window) {
  APPBARDATA d = AppBarData(window);
  const bool onTop = (SHAppBarMessage(ABM_GETSTATE, &d) & ABS_ALWAYSONTOP) != 0;
  SetWindowPos(window, onTop ? HWND_TOPMOST : HWND_BOTTOM, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE);
}

}  // namespace

// The caller fills in window, edge and thickness before docking; the zeroed thickness is a width
// of 0 and not the -1 that stands for the current width.
AppBarRecord* AppBarRecordCreate() {
  void* block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(AppBarRecord));
  if (block == nullptr) return nullptr;
  auto* record = new (block) AppBarRecord();
  QORRecordStamp(record, kAppBarTag, nullptr, sizeof(AppBarRecord));
  return record;
}

void AppBarRecordFree(AppBarRecord* record) {
  if (!IsAppBarRecord(record)) return;
  QORRecordUnstamp(record);
  record->~AppBarRecord();
  HeapFree(GetProcessHeap(), 0, record);
}

bool IsAppBarRecord(const void* p) { return QORIsTypedRecord(p, sizeof(AppBarRecord), kAppBarTag); }

AppBarRecord* AppBarRecordOf(HWND window) {
  void* p = GetOwnWindowProp(window, kAppBarProperty);
  return IsAppBarRecord(p) ? static_cast<AppBarRecord*>(p) : nullptr;
}

LONG AppBarAttach(BOOL attach, AppBarRecord* record) {
  if (!IsAppBarRecord(record)) return 0;
  HWND window = record->window;
  APPBARDATA d = AppBarData(window);
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
  if (attach) {
    SHAppBarMessage(ABM_NEW, &d);
    SetPropA(window, kAppBarProperty, record);
    if (base.HasObject()) {
      SetWindowFlag(base, QORWF_NOMOVESIZE, true);
      const LONG_PTR exStyle = GetWindowLongPtrA(window, GWL_EXSTYLE);
      // Read only until a placement has filled savedRect. Docking again later would otherwise find
      // the tool window bit that docking itself had set, and undocking would then leave it on.
      if (RectIsEmpty(record->savedRect)) record->hadToolWindow = static_cast<DWORD>(exStyle & WS_EX_TOOLWINDOW);
      SetWindowLongPtrA(window, GWL_EXSTYLE, exStyle | WS_EX_TOOLWINDOW);
      RecomputeFrame(window);
      SetTaskbarButton(window, false);
    }
    // The property is already set at this point, as the handler of this message finds the record
    // through it.
    PostMessageA(window, QORMessageId(QORMsg::AppBarSetPosition), 0, 0);
    return 1;
  }
  SHAppBarMessage(ABM_REMOVE, &d);
  // The property goes before the window is moved back, so a position message still in the queue
  // finds no record and does not dock the window again.
  RemovePropA(window, kAppBarProperty);
  const RECT& s = record->savedRect;
  // A record that was never placed has no rectangle to go back to. savedRect is not cleared, so a
  // later docking with the same record also ends at the first rectangle.
  if (!RectIsEmpty(s))
    SetWindowPos(window, nullptr, s.left, s.top, s.right - s.left, s.bottom - s.top, SWP_NOZORDER | SWP_NOACTIVATE);
  if (base.HasObject()) {
    SetWindowFlag(base, QORWF_NOMOVESIZE, false);
    if (record->hadToolWindow == 0)
      SetWindowLongPtrA(window, GWL_EXSTYLE, GetWindowLongPtrA(window, GWL_EXSTYLE) & ~LONG_PTR{WS_EX_TOOLWINDOW});
    RecomputeFrame(window);
    SetTaskbarButton(window, true);
  }
  return 1;
}

LONG AppBarPositionChanged(AppBarRecord* record) {
  if (!IsAppBarRecord(record)) return 0;
  HWND window = record->window;
  RECT current{};
  GetWindowRect(window, &current);
  // Saved before the first move and never overwritten, since later calls see the docked rectangle.
  if (RectIsEmpty(record->savedRect)) record->savedRect = current;
  RECT monitor{};
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (GetMonitorInfoA(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info)) monitor = info.rcMonitor;
  // With -1 a window 300 wide keeps that width: on a monitor from 0 to 1920 a right bar proposes
  // 1620 to 1920.
  const LONG t = record->thickness == -1 ? current.right - current.left : record->thickness;
  APPBARDATA d = AppBarData(window);
  d.uEdge = static_cast<UINT>(record->edge);
  switch (record->edge) {
    case ABE_LEFT: d.rc = RECT{monitor.left, monitor.top, monitor.left + t, monitor.bottom}; break;
    case ABE_RIGHT: d.rc = RECT{monitor.right - t, monitor.top, monitor.right, monitor.bottom}; break;
    default: return 0;
  }
  // Windows here run at one device pixel per pixel, so the rectangles the
  // shell sees need no DPI scaling.
  SHAppBarMessage(ABM_QUERYPOS, &d);
  // The shell may push the strip away from other bars, which narrows it. If a left bar of 200 is
  // moved from 0 to start at 60, its right side becomes 260 and not 200.
  if (record->edge == static_cast<LONG>(ABE_LEFT)) {
    d.rc.right = d.rc.left + t;
  } else {
    d.rc.left = d.rc.right - t;
  }
  SHAppBarMessage(ABM_SETPOS, &d);
  // The window takes the rectangle as ABM_SETPOS left it, since the shell may adjust it once more.
  SetWindowPos(window, nullptr, d.rc.left, d.rc.top, d.rc.right - d.rc.left, d.rc.bottom - d.rc.top,
               SWP_NOZORDER | SWP_NOACTIVATE);
  if (!IsWindowVisible(window)) ShowContainerWindow(window, SW_SHOWNA);
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
  if (base.HasObject() && QORBaseContainerIsUsable(base->container)) {
    JSARRAY args;
    QORArgListAddBool(&args, TRUE, QORARG_END);
    QORRaiseWindowEvent(base->container->window, u"QOROnAfterAppBarPosChange", &args, nullptr, QOREVENT_QUEUED);
    QORArgListClear(&args);
  }
  return 1;
}

void AppBarRegister(HWND window, BOOL reg) {
  APPBARDATA d = AppBarData(window);
  SHAppBarMessage(reg ? ABM_NEW : ABM_REMOVE, &d);
}

void AppBarTellShell(HWND window, DWORD message) {
  if (AppBarRecordOf(window) == nullptr) return;
  APPBARDATA d = AppBarData(window);
  SHAppBarMessage(message, &d);
}

LONG AppBarRegisterAndRemove(HWND window) {
  AppBarRegister(window, TRUE);
  AppBarRegister(window, FALSE);
  return 1;
}

void AppBarOnNotify(HWND window, WPARAM notice, LPARAM lParam) {
  switch (notice) {
    case ABN_STATECHANGE: ApplyShellZOrder(window); break;
    case ABN_POSCHANGED:
      // A changed taskbar or another bar can move the strip, so the whole placement is run again.
      if (AppBarRecord* record = AppBarRecordOf(window)) AppBarPositionChanged(record);
      break;
    case ABN_FULLSCREENAPP: {
      APPBARDATA d = AppBarData(window);
      const bool onTop = (SHAppBarMessage(ABM_GETSTATE, &d) & ABS_ALWAYSONTOP) != 0;
      // A non-zero lParam means a full-screen application is opening, zero that the last one has
      // closed. On closing, the z-order changes only when bars stay on top.
      if (lParam != 0) {
        ApplyShellZOrder(window);
      } else if (onTop) {
        SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE);
      }
      break;
    }
    default: break;
  }
}

void AppBarOnSetPosition(HWND window) {
  // The window may have been undocked between the posting and the arrival of the message; then
  // there is no record and nothing is placed.
  if (AppBarRecord* record = AppBarRecordOf(window)) AppBarPositionChanged(record);
}

void AppBarOnDestroy(HWND window) {
  AppBarRecord* record = AppBarRecordOf(window);
  if (record == nullptr) return;
  // The shell is told while the window handle is still valid, and the property is removed before
  // the record is freed so that no lookup can reach released memory. Style and rectangle are not
  // restored, as the window is going away.
  AppBarRegister(window, FALSE);
  RemovePropA(window, kAppBarProperty);
  AppBarRecordFree(record);
}
