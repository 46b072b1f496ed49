// Window-state operations (see window_state.h).
#include "ui/window_state.h"

#include "script/return_data.h"
#include "ui/container_record.h"
#include "ui/input_checks.h"
#include "ui/registered_messages.h"
#include "ui/stacked_windows.h"
#include "ui/window_events.h"
#include "ui/window_framework.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"

#include <atomic>
#include <cstring>

namespace {

// Changes a window's state with the page script consulted around each step. Minimise, restore and
// maximise raise a "before" event and wait for its answer, act, then post an "after" event.
// Closing runs in two stages: WindowFireClose asks and posts a close request, while
// WindowFireClosing raises the closing events and posts the destroy message. The flags and the
// container that receives the events come from the window's base record. User input that is
// disabled can still be admitted by the page, through an event carrying the element under the
// cursor.
std::atomic<QORElementFromCursorProc> g_elementFromCursor{nullptr};

// The window the container's events go to, when the container can take them.
HWND StateEventTarget(const SharedHandle<QORBASEWINDOW>& base) {
  // A null target means that no script is asked; callers then go on with their step as if nobody
  // objected.
  if (!base.HasObject() || !QORBaseContainerIsUsable(base->container)) return nullptr;
  return base->container->window;
}

LONG DeliverState(HWND target, const WCHAR* name, DWORD flags) {
  JSARRAY none;
  return QORRaiseWindowEvent(target, name, &none, nullptr, flags);
}

LONG DeliverStateBool(HWND target, const WCHAR* name, BOOL value, DWORD flags) {
  JSARRAY args;
  QORArgListAddBool(&args, value, QORARG_END);
  const LONG answer = QORRaiseWindowEvent(target, name, &args, nullptr, flags);
  QORArgListClear(&args);
  return answer;
}

// The browser host control of a container window, else the window itself.
HWND BrowserHostOf(HWND window) {
  HWND host = GetBrowserControlWindow(window);
  return host != nullptr ? host : window;
}

}  // namespace

QORElementFromCursorProc QORSetElementFromCursorProc(QORElementFromCursorProc proc) {
  return g_elementFromCursor.exchange(proc);
}

HWND WindowUnderCursor() {
  POINT cursor{0, 0};
  GetCursorPos(&cursor);
  return WindowFromPoint(cursor);
}

LONG FireContainerMouseEvent(HWND window, const WCHAR* event, const SharedHandle<QORBASECONTAINER>& container) {
  LONG answer = QORANSWER_NONE;
  // The match is exact: a child or another window lying over this one under the cursor ends the
  // call with QORANSWER_NONE.
  if (window == nullptr || WindowUnderCursor() != window || !IsWindowOfClass(window, "Internet Explorer_Server")) return answer;
  if (!QORBaseContainerIsUsable(container)) return answer;
  const QORElementFromCursorProc find = g_elementFromCursor.load();
  IDispatch* element = find != nullptr ? find(container->window) : nullptr;
  if (element == nullptr) return answer;
  JSARRAY args;
  QORArgListAddDispatch(&args, element, QORARG_END);
  // Gives up the one reference that the find procedure handed over; from here on only the argument
  // list is used.
  element->Release();
  answer = QORRaiseWindowEvent(container->window, event, &args, nullptr, QOREVENT_ANSWER);
  QORArgListClear(&args);
  return answer;
}

int WindowFireUserInputEnabled(HWND window) {
  const bool gate = WindowInputCheck(window) != 0;
  const bool enabled = !IsUserInputDisabled(window);
  if (gate && enabled) return 1;
  // While input is enabled the gate decides alone and no event is raised; the page is asked only
  // when input is disabled.
  if (enabled) return 0;
  SharedHandle<QORBASECONTAINER> c = GetBaseContainer(FindBaseContainerWindow(window));
  if (!QORBaseContainerIsUsable(c) || (c->flags & QORWB_ALLOWSQOR) == 0) return 0;
  // Anything but continue refuses, including the QORANSWER_NONE that comes back when the cursor is
  // elsewhere or no element is found.
  return FireContainerMouseEvent(window, u"QOROnUserInputEnabled", c) == QORANSWER_CONTINUE ? 1 : 0;
}

void WindowFireMinimize(HWND window, bool events) {
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
  if (!base.HasObject() || GetOwnWindowProp(window, "QORAPPBAR") != nullptr) return;
  // Tested before the event, so the page is not asked about a step that the flags rule out.
  if ((base->windowFlags & QORWF_MINIMIZE) == 0) return;
  // With events off the target stays null, which skips both the question and the later notice.
  const HWND target = events ? StateEventTarget(base) : nullptr;
  if (target != nullptr && DeliverState(target, u"QOROnBeforeMinimizeWindow", QOREVENT_ANSWER) == QORANSWER_CANCEL) return;
  // A hidden window is shown minimised without taking the activation.
  ShowContainerWindow(window, IsWindowVisible(window) ? SW_SHOWMINIMIZED : SW_SHOWMINNOACTIVE);
  if (target != nullptr) DeliverState(target, u"QOROnAfterMinimizeWindow", QOREVENT_NOWAIT);
}

void WindowFireRestoreMaximize(HWND window, bool events) {
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
  if (!base.HasObject() || GetOwnWindowProp(window, "QORAPPBAR") != nullptr) return;
  const HWND target = events ? StateEventTarget(base) : nullptr;
  // Restoring comes first and does not need QORWF_MAXIMIZE; that flag guards only the step from
  // normal to maximised.
  if (IsIconic(window) || IsZoomed(window)) {
    if (target != nullptr && DeliverState(target, u"QOROnBeforeRestoreWindow", QOREVENT_ANSWER) == QORANSWER_CANCEL) return;
    ShowContainerWindow(window, SW_RESTORE);
    if (target != nullptr) DeliverState(target, u"QOROnAfterRestoreWindow", QOREVENT_NOWAIT);
    return;
  }
  if ((base->windowFlags & QORWF_MAXIMIZE) == 0) return;
  if (target != nullptr && DeliverState(target, u"QOROnBeforeMaximizeWindow", QOREVENT_ANSWER) == QORANSWER_CANCEL) return;
  ShowContainerWindow(window, SW_SHOWMAXIMIZED);
  if (target != nullptr) DeliverState(target, u"QOROnAfterMaximizeWindow", QOREVENT_NOWAIT);
}

void WindowToggleMinimize(HWND window) {
  if (!IsIconic(window) && !IsZoomed(window)) {
    WindowFireMinimize(window, true);
  } else {
    WindowFireRestoreMaximize(window, true);
  }
}

void WindowFireClose(HWND window) {
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
  if (!base.HasObject() || (base->windowFlags & QORWF_NOCLOSE) != 0) return;
  // Stricter than the other steps, where only cancel stops: QORANSWER_IGNORE also keeps the window
  // open here. Without a usable container the close request is posted unasked.
  if (const HWND target = StateEventTarget(base)) {
    const LONG answer = DeliverState(target, u"QOROnCloseWindow", QOREVENT_ANSWER);
    // Only an explicit continue, or no handler at all, lets the window close.
    if (answer != QORANSWER_CONTINUE && answer != QORANSWER_NONE) return;
  }
  PostCloseWindow(TRUE, window, 0);
}

void WindowFireShowMenu(HWND window) {
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
  // The delivery waits for the handler, but its answer is dropped.
  if (const HWND target = StateEventTarget(base)) DeliverState(target, u"QOROnShowWindowMenu", QOREVENT_ANSWER);
}

int WindowFireClosing(BOOL closing, HWND window) {
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
  if (!base.HasObject() || (base->windowFlags & QORWF_NOCLOSE) != 0) {
    ResetClosingMarks(window);
    return 0;
  }
  // Marks the closing before any handler runs. A cancel takes the mark off again; when the close
  // goes on, it stays set.
  base->stateFlags |= QORWS_CLOSINGEVENT;
  SharedHandle<QORBASECONTAINER> c = base->container;
  // QORWS_CLOSINGALL skips both events, so neither the parent nor the window's own page is asked.
  if ((base->stateFlags & QORWS_CLOSINGALL) == 0 && QORBaseContainerIsUsable(c)) {
    SharedHandle<QORBASECONTAINER> parent = c->baseContainer;
    // The parent is told first and without waiting, so it can hear of a closing that the window's
    // own page then cancels. A parent sharing the same window is passed over, which avoids telling
    // that window twice.
    if (QORBaseContainerIsUsable(parent) && parent->window != nullptr && parent->window != c->window)
      DeliverStateBool(BrowserHostOf(parent->window), u"QOROnClosingChildWindow", closing, QOREVENT_NOWAIT);
    if (DeliverStateBool(BrowserHostOf(c->window), u"QOROnClosingWindow", closing, QOREVENT_ANSWER) ==
        QORANSWER_CANCEL) {
      base->stateFlags &= ~QORWS_CLOSINGEVENT;
      return 0;
    }
  }
  // Reached only once the close can no longer be refused, so a cancelled close keeps its
  // remembered entry.
  QORForgetWindow(window);
  // The window goes on its own thread, after what is queued for it.
  PostMessageA(window, QORMessageId(QORMsg::DestroyWnd), 0, 0);
  return 1;
}
