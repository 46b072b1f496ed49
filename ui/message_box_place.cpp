// Centring a box over its owner.
#include "ui/message_box_place.h"

#include "ui/window_helpers.h"
#include "ui/window_records.h"

#include <algorithm>
#include <atomic>

// Works out where a box goes over another window and moves it there without resizing it. A
// child-modal box gets coordinates relative to its parent's client area, while other boxes get
// screen coordinates. LayoutContainerContent finds the child-modal box through its owner's
// property and sends it through the same centring, then calls the splash procedure held in a
// shared atomic slot.
int CenterWindowOverWindow(HWND window, HWND other, DWORD options) {
  if (other == nullptr) {
    CenterWindowOnWorkArea(window, options);
    return 1;
  }
  const RECT work = GetWorkArea(window);
  RECT mine{};
  RECT theirs{};
  GetWindowRect(window, &mine);
  GetWindowRect(other, &theirs);
  const LONG width = mine.right - mine.left;
  const LONG height = mine.bottom - mine.top;
  const LONG dx = ((theirs.right - theirs.left) - width) / 2;
  const LONG dy = ((theirs.bottom - theirs.top) - height) / 2;
  LONG x = 0;
  LONG y = 0;
  if (GetOwnWindowProp(window, "MESSAGEBOX::CHILDMODAL") != nullptr) {
    x = std::max<LONG>(dx, 0);
    y = std::max<LONG>(dy, 0);
  } else {
    x = theirs.left + dx;
    y = theirs.top + dy;
    // The lower bound is applied last, so it wins for an oversized box: width 2000 against a right
    // edge of 1920 gives -80, then 0.
    if (x + width > work.right) x = work.right - width;
    if (y + height > work.bottom) y = work.bottom - height;
    x = std::max<LONG>(x, 0);
    y = std::max<LONG>(y, 0);
  }
  SetWindowPosSafe(window, SWP_NOSIZE | SWP_NOZORDER, nullptr, x, y, 0, 0);
  if ((options & 0x08) == 0 && !IsWindowVisible(window)) ShowContainerWindow(window, SW_SHOWNORMAL);
  return 1;
}

namespace {
std::atomic<QORSplashLayoutProc> g_splashLayout{nullptr};
}  // namespace

QORSplashLayoutProc QORSetSplashLayoutProc(QORSplashLayoutProc proc) { return g_splashLayout.exchange(proc); }

void LayoutContainerContent(HWND window) {
  if (window == nullptr || !IsOwnWindow(window)) return;
  // The owner names its box; the box itself carries the mark with value 1.
  auto* box = static_cast<HWND>(GetPropA(window, "MESSAGEBOX::CHILDMODAL"));
  // The parent test skips a handle that is not a child of this window. Options 5 leave 0x08 clear,
  // so a hidden box is shown too.
  if (box != nullptr && box != reinterpret_cast<HWND>(1) && IsWindow(box) && GetParent(box) == window)
    CenterWindowOverWindow(box, window, 5);
  if (GetPropA(window, "QORSPLASH") != nullptr)
    if (const QORSplashLayoutProc layout = g_splashLayout.load()) layout(window);
}
