// The window group's showing, enabling, focus and slide members, and the
// slide engine they drive.
#include "htmlhost/qorhs_window_group.h"

#include "core/variant.h"
#include "htmlhost/browser_container.h"
#include "htmlhost/member_helpers.h"
#include "script/qorhs.h"
#include "ui/container_record.h"
#include "ui/keyboard_input.h"
#include "ui/stacked_windows.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"

#include <plat/clock.h>
#include <plat/heap.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace window_show {

constexpr DISPID kShowWindow = 20201;
constexpr DISPID kEnableWindow = 20006;
constexpr DISPID kSetWindowFocus = 20404;
constexpr DISPID kFlashWindow = 20202;
constexpr DISPID kSetWindowForeground = 20405;
constexpr DISPID kSlideWindow = 20106;
constexpr DISPID kSlideContainer = 20109;
constexpr DISPID kShowWindowAsSlideRL = 20203;
constexpr DISPID kShowWindowAsSlideBT = 20204;

// Busy state around a slide: begin and end of the busy counter.
constexpr DWORD kBusyBegin = QORMODAL_BEGIN | QORMODAL_BUSY;
constexpr DWORD kBusyEnd = QORMODAL_END | QORMODAL_BUSY;
// The layout a hidden window's followers get.
constexpr DWORD kHideLayout = 0x310;
// How far an edge slide overshoots, and its step durations.
constexpr LONG kOvershoot = 10;
constexpr DWORD kLongStepMs = 1000;
constexpr DWORD kShortStepMs = 500;
// Time between two steps of a slide.
constexpr DWORD kSlideFrameMs = 10;

std::mutex g_recordLock;
std::vector<QORSlideRequest> g_records;

using qor_member::RawFlag;
using qor_member::Target;
using qor_member::TopOf;
using qor_member::Value;

// True when the word stands in the list (blanks, commas, colons or
// semicolons between words), ASCII case folded.
bool HasWord(const std::string& list, const char* word) {
  std::string token;
  auto matches = [&] {
    if (token.size() != std::char_traits<char>::length(word)) return false;
    for (size_t i = 0; i < token.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(token[i])) != word[i]) return false;
    }
    return true;
  };
  for (char c : list) {
    if (c == ' ' || c == '\t' || c == ',' || c == ':' || c == ';') {
      if (matches()) return true;
      token.clear();
    } else {
      token += c;
    }
  }
  return matches();
}

LONG ShowMember(const DISPPARAMS* params, HWND caller) {
  const UINT count = QORHSArgCount(params);
  // The forms: (show), (show, window), (show, window, placement),
  // (activate, show, window, placement).
  const UINT first = count == 4 ? 1 : 0;
  const bool activate = count == 4 ? VariantToBool(Value(params, 0)) != FALSE : true;
  const bool show = VariantToBool(Value(params, first)) != FALSE;
  std::string placement;
  if (count >= 3) {
    char* text = VariantToAnsi(Value(params, first + 2), 0);
    if (text != nullptr) {
      placement = text;
      HeapFree(GetProcessHeap(), 0, text);
    }
  }
  HWND top = TopOf(Target(params, first + 1, caller));
  if (top == nullptr) return 2;
  if (show) {
    if (HasWord(placement, "center")) {
      CenterWindowOnWorkArea(top, 0);
      if (!IsWindowVisible(top)) ShowContainerWindow(top, SW_SHOW);
    } else if (!HasWord(placement, "auto")) {
      ShowContainerWindow(top, activate ? SW_SHOW : SW_SHOWNA);
    }
    return 0;
  }
  if (SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(top); base.HasObject()) {
    StackedWindowsLayout(nullptr, base.get(), kHideLayout);
  }
  ShowWindowAsyncSafe(top, SW_HIDE);
  return 0;
}

// Enables or disables the window (its disabled style) and tells it when
// that changed.
void SetWindowEnabled(HWND window, bool enable) {
  const LONG_PTR style = GetWindowLongPtrA(window, GWL_STYLE);
  const LONG_PTR changed = enable ? style & ~static_cast<LONG_PTR>(WS_DISABLED) : style | WS_DISABLED;
  if (changed == style) return;
  SetWindowLongPtrA(window, GWL_STYLE, changed);
  SendMessageA(window, WM_ENABLE, enable ? TRUE : FALSE, 0);
}

LONG FocusMember(const DISPPARAMS* params, HWND caller) {
  HWND top = TopOf(Target(params, 0, caller));
  if (top == nullptr) return 2;
  if (HWND document = FindDescendantOfClass(top, "Internet Explorer_Server"); document != nullptr) {
    SetFocusSelectAll(document);
  }
  SetFocusSelectAll(top);
  return 0;
}

// Draws attention to a window that is not the foreground one: its flash is
// switched off and on again and its record marks it as flashing.
LONG FlashMember(const DISPPARAMS* params, HWND caller) {
  HWND top = TopOf(Target(params, 0, caller));
  if (top == nullptr) return 2;
  if (GetForegroundWindow() == top) return 0;
  FlashWindow(top, FALSE);
  FlashWindow(top, TRUE);
  if (SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(top); base.HasObject()) {
    // The record may belong to a window of another thread.
    std::atomic_ref<LONG>(base->flashCount).store(1);
  }
  return 0;
}

LONG ForegroundMember(const DISPPARAMS* params, HWND caller) {
  HWND top = TopOf(Target(params, 0, caller));
  if (top == nullptr) return 2;
  SetForegroundWindow(top);
  return 0;
}

LONG SlideMember(const DISPPARAMS* params, HWND caller) {
  SharedHandle<QORBASECONTAINER> c = QORScriptObjectContainer(QORHSArg(params, 0), caller);
  HWND top = TopOf(c);
  SharedHandle<QORBASEWINDOW> base = top != nullptr ? GetWindowBaseWindow(top) : SharedHandle<QORBASEWINDOW>();
  if (!base.HasObject()) return 2;
  const RECT to{VariantToInt(Value(params, 1)), VariantToInt(Value(params, 2)), VariantToInt(Value(params, 3)),
                VariantToInt(Value(params, 4))};
  const LONG duration = VariantToInt(Value(params, 5));
  const DWORD flags = static_cast<DWORD>(VariantToInt(Value(params, 6)));
  SetWindowModalState(top, kBusyBegin, base);
  ShowSlideWindow(0, top, base->zOrderAnchor, to, duration, flags);
  SetWindowModalState(top, kBusyEnd, base);
  return 0;
}

RECT Shifted(RECT r, LONG dx, LONG dy) { return RECT{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy}; }

// The window at the bottom-right corner of the primary monitor's work area,
// its size kept; where it is when the work area cannot be read.
RECT CornerRect(HWND window) {
  RECT now{};
  GetWindowRect(window, &now);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoA(MonitorFromWindow(nullptr, MONITOR_DEFAULTTOPRIMARY), &info)) return now;
  const LONG width = now.right - now.left, height = now.bottom - now.top;
  return RECT{info.rcWork.right - width, info.rcWork.bottom - height, info.rcWork.right, info.rcWork.bottom};
}

void SlideIn(HWND window, bool right, DWORD options) {
  const RECT corner = CornerRect(window);
  SetWindowPosSafe(window, SWP_NOZORDER | SWP_NOSIZE, nullptr, corner.left, corner.top, 0, 0);
  const RECT out = right ? Shifted(corner, -kOvershoot, 0) : Shifted(corner, 0, -kOvershoot);
  ShowSlideWindow(0, window, HWND_TOPMOST, out, kLongStepMs, options | QORSLIDE_IN);
  ShowSlideWindow(0, window, HWND_TOPMOST, corner, kShortStepMs, options | QORSLIDE_MOVE);
}

void SlideOut(HWND window, bool right, DWORD options) {
  if (!IsWindowVisible(window)) return;
  RECT now{};
  GetWindowRect(window, &now);
  const RECT back = right ? Shifted(now, -kOvershoot, 0) : Shifted(now, 0, -kOvershoot);
  ShowSlideWindow(0, window, HWND_TOPMOST, back, kShortStepMs, options | QORSLIDE_MOVE);
  const RECT gone = right ? Shifted(back, GetSystemMetrics(SM_CXSCREEN) - back.left, 0)
                          : Shifted(back, 0, GetSystemMetrics(SM_CYSCREEN) - back.top);
  ShowSlideWindow(0, window, HWND_TOPMOST, gone, kLongStepMs, options | QORSLIDE_OUT);
}

LONG EdgeSlideMember(DISPID id, const DISPPARAMS* params, HWND caller) {
  HWND top = TopOf(QORScriptObjectContainer(QORHSArg(params, 0), caller));
  if (top == nullptr) return 2;
  const bool show = RawFlag(params, 1);
  const DWORD options = static_cast<DWORD>(VariantToInt(Value(params, 2)));
  const bool right = id == kShowWindowAsSlideRL;
  if (show) {
    SlideIn(top, right, options);
  } else {
    SlideOut(top, right, options);
  }
  return 0;
}

LONG Interpolate(LONG from, LONG to, ULONGLONG elapsed, ULONGLONG duration) {
  return from + static_cast<LONG>((static_cast<long long>(to) - from) * static_cast<long long>(elapsed) /
                                  static_cast<long long>(duration));
}

// The members that answer one code.
constexpr qor_member::CodeMethod kShowCodeMethods[] = {
    {kShowWindow, 1, 4, ShowMember},
    {kSetWindowFocus, 0, 1, FocusMember},
    {kFlashWindow, 0, 1, FlashMember},
    {kSetWindowForeground, 0, 1, ForegroundMember},
    {kSlideWindow, 7, 7, SlideMember},
    {kSlideContainer, 7, 7, SlideMember},
};

}  // namespace window_show

// Marked stand-in for the window layer's slide engine: the window moves
// from where it is to the rectangle in steps on the platform clock and ends
// exactly on it. A slide in shows the window first; a slide out hides it at
// the end. The insert-after window (HWND_TOPMOST for -1) places it in the
// z-order; null leaves the z-order alone.
void ShowSlideWindow(DWORD unused, HWND window, HWND insertAfter, const RECT& target, LONG duration,
                     DWORD flags) {
  using namespace window_show;
  (void)unused;
  QORSlideRequest record{window, insertAfter, target, duration, flags, GetTickCount64(), 0};
  RECT from{};
  if (IsWindow(window) && GetWindowRect(window, &from)) {
    const UINT z = insertAfter != nullptr ? 0 : SWP_NOZORDER;
    const bool slideIn = (flags & QORSLIDE_IN) == QORSLIDE_IN;
    const bool slideOut = !slideIn && (flags & QORSLIDE_OUT) == QORSLIDE_OUT;
    if (slideIn && !IsWindowVisible(window)) {
      SetWindowPosSafe(window, z | SWP_NOSIZE | SWP_NOMOVE | SWP_SHOWWINDOW, insertAfter, 0, 0, 0, 0);
    }
    const ULONGLONG start = GetTickCount64();
    const ULONGLONG length = duration > 0 ? static_cast<ULONGLONG>(duration) : 0;
    for (;;) {
      const ULONGLONG elapsed = std::min(GetTickCount64() - start, length);
      RECT r = target;
      if (elapsed < length) {
        r = RECT{Interpolate(from.left, target.left, elapsed, length),
                 Interpolate(from.top, target.top, elapsed, length),
                 Interpolate(from.right, target.right, elapsed, length),
                 Interpolate(from.bottom, target.bottom, elapsed, length)};
      }
      if (!SetWindowPosSafe(window, z, insertAfter, r.left, r.top, r.right - r.left, r.bottom - r.top)) break;
      if (elapsed >= length) break;
      Sleep(kSlideFrameMs);
    }
    if (slideOut) ShowWindowAsyncSafe(window, SW_HIDE);
  }
  record.endTick = GetTickCount64();
  std::lock_guard<std::mutex> g(g_recordLock);
  g_records.push_back(record);
}

std::vector<QORSlideRequest> QORTakeSlideRequests() {
  std::lock_guard<std::mutex> g(window_show::g_recordLock);
  return std::exchange(window_show::g_records, {});
}

HRESULT QORHSInvokeWindowShowMembers(CQORDispatchEx* object, DISPID id, WORD flags, DISPPARAMS* params,
                                     VARIANT* result) {
  using namespace window_show;
  HWND caller = object->owner();
  HRESULT hr = S_OK;
  if (qor_member::AnswerCodeMethod(kShowCodeMethods, id, flags, params, caller, result, &hr)) return hr;
  switch (id) {
    case kEnableWindow: {
      if ((hr = QORHSCheckCall(flags, params, 1, 2)) != S_OK) return hr;
      HWND top = TopOf(Target(params, 1, caller));
      if (top != nullptr) SetWindowEnabled(top, RawFlag(params, 0));
      QORHSReturnInt(result, top != nullptr ? 0 : 2);
      return S_OK;
    }
    case kShowWindowAsSlideRL:
    case kShowWindowAsSlideBT:
      if ((hr = QORHSCheckCall(flags, params, 3, 3)) != S_OK) return hr;
      QORHSReturnInt(result, EdgeSlideMember(id, params, caller));
      return S_OK;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}
