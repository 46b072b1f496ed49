// Window operations (see window_ops.h).
#include "ui/window_ops.h"

#include "ui/container_record.h"
#include "ui/window_records.h"

bool HasChildBrowserContainer(HWND window) {
  if (!IsOwnWindow(window)) return false;
  HWND child = GetDlgItem(window, kBrowserHostControlId);
  if (child == nullptr || GetParent(child) != window) return false;
  // The control's presence alone is not enough: a child whose container is not usable still gives
  // false.
  return QORBaseContainerIsUsable(GetBaseContainer(child));
}

bool SubclassWindowOnce(HWND window, WNDPROC procedure) {
  if (procedure == nullptr) return false;
  QORWINDOWPARAM* param = GetWindowParam(window);
  // A second install would overwrite the saved procedure with the first replacement, losing the
  // one RemoveWindowParam must put back; without a record there is nowhere to keep it, so nothing
  // is replaced.
  if (param == nullptr || param->previousProc != nullptr) return false;
  param->previousProc =
      reinterpret_cast<WNDPROC>(SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(procedure)));
  return true;
}
