// The window group's showing, enabling, focus and slide members; the slides
// are those of ui/desktop_slide.h.
#include "htmlhost/members/qorhs_window_group.h"

#include "core/variant.h"
#include "htmlhost/browser_container.h"
#include "htmlhost/members/member_helpers.h"
#include "script/qorhs.h"
#include "ui/container_record.h"
#include "ui/desktop_slide.h"
#include "ui/keyboard_input.h"
#include "ui/stacked_windows.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"

#include <plat/heap.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <atomic>
#include <cctype>
#include <string>

namespace window_show {

// Carries out script calls that show, hide, enable, focus, flash and slide windows.
// QORHSInvokeWindowShowMembers passes the id to the code-method table, then handles enabling and
// the two edge slides itself. Each member resolves its window argument to a top window first and
// returns 2 without acting when there is none; otherwise it returns 0, which does not prove that
// the system granted the request. The window record is needed only by SlideMember; hiding and
// flashing use it when it exists.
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
using qor_member::RawFlag;
using qor_member::Target;
using qor_member::TopOf;
using qor_member::Value;

// True when the word stands in the list (blanks, commas, colons or
// semicolons between words), ASCII case folded.
bool HasWord(const std::string& list, const char* word) {
  // Collects characters up to a separator and compares each finished word. "Center, auto" gives
  // "center", an empty word between comma and blank, and "auto"; the empty one matches no real
  // word.
  std::string token;
  auto matches = [&] {
    if (token.size() != std::char_traits<char>::length(word)) return false;
    for (size_t i = 0; i < token.size(); ++i) {
      // Only the list's letters are folded, so the word searched for must be given in lower case.
      // The cast keeps characters above 127 from reaching tolower as negative numbers.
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
  // The last word has no separator behind it and is compared here.
  return matches();
}

LONG ShowMember(const DISPPARAMS* params, HWND caller) {
  const UINT count = QORHSArgCount(params);
  // The forms: (show), (show, window), (show, window, placement),
  // (activate, show, window, placement).
  const UINT first = count == 4 ? 1 : 0;
  // Only the four-argument form carries the activate flag; the shorter ones activate.
  const bool activate = count == 4 ? VariantToBool(Value(params, 0)) != FALSE : true;
  const bool show = VariantToBool(Value(params, first)) != FALSE;
  std::string placement;
  // The placement stands two places after the show flag: argument 2 of three, argument 3 of four.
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
    // "center" is tested first and wins when both words are present. With "auto" alone no show
    // call is made and the result is still 0.
    if (HasWord(placement, "center")) {
      CenterWindowOnWorkArea(top, 0);
      if (!IsWindowVisible(top)) ShowContainerWindow(top, SW_SHOW);
    } else if (!HasWord(placement, "auto")) {
      ShowContainerWindow(top, activate ? SW_SHOW : SW_SHOWNA);
    }
    return 0;
  }
  // The followers get their layout before the window itself is hidden. A window without a record
  // skips this step and is hidden all the same.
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
  // Nothing is written or sent when the window is already in the wanted state, so WM_ENABLE
  // reports real changes only.
  if (changed == style) return;
  SetWindowLongPtrA(window, GWL_STYLE, changed);
  // Writing the style bit directly does not notify the window as EnableWindow would, so the
  // message is sent by hand.
  SendMessageA(window, WM_ENABLE, enable ? TRUE : FALSE, 0);
}

LONG FocusMember(const DISPPARAMS* params, HWND caller) {
  HWND top = TopOf(Target(params, 0, caller));
  if (top == nullptr) return 2;
  // The browser's document window, when there is one, is handled before the top window, which gets
  // its own call in either case.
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
  // Switching the flash off first returns the caption to its normal state, so the next call starts
  // from a known one.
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
  // Windows may refuse to change the foreground window; the result is not looked at, so 0 means
  // only that a window was found.
  SetForegroundWindow(top);
  return 0;
}

// Serves both slide ids, which take the same seven arguments: the window, four rectangle values,
// the duration and the flags.
LONG SlideMember(const DISPPARAMS* params, HWND caller) {
  SharedHandle<QORBASECONTAINER> c = QORScriptObjectContainer(QORHSArg(params, 0), caller);
  HWND top = TopOf(c);
  SharedHandle<QORBASEWINDOW> base = top != nullptr ? GetWindowBaseWindow(top) : SharedHandle<QORBASEWINDOW>();
  if (!base.HasObject()) return 2;
  // The four values fill the rectangle in the order left, top, right, bottom.
  const RECT to{VariantToInt(Value(params, 1)), VariantToInt(Value(params, 2)), VariantToInt(Value(params, 3)),
                VariantToInt(Value(params, 4))};
  const LONG duration = VariantToInt(Value(params, 5));
  const DWORD flags = static_cast<DWORD>(VariantToInt(Value(params, 6)));
  // The busy begin must be matched by the end below, so no return may be placed between them. The
  // same record handle is held across the slide and given to both calls.
  SetWindowModalState(top, kBusyBegin, base);
  ShowSlideWindow(top, base->zOrderAnchor, to, duration, flags);
  SetWindowModalState(top, kBusyEnd, base);
  return 0;
}

// The id picks the edge and the flag the direction. Only the two edge-slide ids reach this method,
// so anything other than kShowWindowAsSlideRL means the bottom edge.
LONG EdgeSlideMember(DISPID id, const DISPPARAMS* params, HWND caller) {
  HWND top = TopOf(QORScriptObjectContainer(QORHSArg(params, 0), caller));
  if (top == nullptr) return 2;
  const bool show = RawFlag(params, 1);
  const DWORD options = static_cast<DWORD>(VariantToInt(Value(params, 2)));
  const bool right = id == kShowWindowAsSlideRL;
  if (show) {
    if (right) SlideInFromRight(top, options);
    else SlideInFromBottom(top, options);
  } else if (right) {
    // The slide-out functions take the options first and the window second, the reverse of the
    // slide-in ones.
    SlideOutRight(options, top);
  } else {
    SlideOutDown(options, top);
  }
  return 0;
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

// Table methods receive only the parameters and the caller. The edge slides also need the id to
// tell their two forms apart, so they are called from the switch.
HRESULT QORHSInvokeWindowShowMembers(CQORDispatchEx* object, DISPID id, WORD flags, DISPPARAMS* params,
                                     VARIANT* result) {
  using namespace window_show;
  HWND caller = object->owner();
  HRESULT hr = S_OK;
  if (qor_member::AnswerCodeMethod(kShowCodeMethods, id, flags, params, caller, result, &hr)) return hr;
  switch (id) {
    case kEnableWindow: {
      if ((hr = QORHSCheckCall(flags, params, 1, 2)) != S_OK) return hr;
      // The flag comes first and the window second, and the window may be left out, since one
      // argument is enough.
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
