// Keyboard input of container windows (see keyboard_input.h).
#include "ui/keyboard_input.h"

#include "script/return_data.h"
#include "ui/container_record.h"
#include "ui/image_stream.h"
#include "ui/window_events.h"
#include "ui/window_framework.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"
#include "ui/window_state.h"

#include <plat/boxes.h>

#include <atomic>
#include <cstring>

namespace {

// Null while no HTML host has installed a procedure; element events then refuse nothing.
std::atomic<QORElementKeyEventProc> g_elementKeyEvent{nullptr};

bool ShiftHeld() { return (GetKeyState(VK_SHIFT) & 0x8000) != 0; }

// The window whose document receives the window's key events, or null.
HWND KeyEventTarget(HWND window) {
  HWND host = FindBaseContainerWindow(window);
  if (host == nullptr) return nullptr;
  SharedHandle<QORBASECONTAINER> c = GetBaseContainer(host);
  // Without a usable container there is no target, and KeyEventCancelled lets the key through.
  if (!QORBaseContainerIsUsable(c)) return nullptr;
  return c->window;
}

// Fires a named key event; true when the handler answered cancel.
bool KeyEventCancelled(HWND window, const WCHAR* name, WPARAM code, LPARAM lParam) {
  HWND target = KeyEventTarget(window);
  if (target == nullptr) return false;
  JSARRAY args;
  QORArgListAddUInt(&args, static_cast<ULONG>(code), QORARG_END);
  QORArgListAddUInt(&args, GetInputStateFlags(), QORARG_END);
  // Bit 30 of lParam tells whether the key was already down, so on a key press TRUE marks an
  // automatic repeat.
  QORArgListAddBool(&args, (lParam & 0x40000000) != 0 ? TRUE : FALSE, QORARG_END);
  const LONG answer = QORRaiseWindowEvent(target, name, &args, nullptr, QOREVENT_ANSWER);
  QORArgListClear(&args);
  return answer == QORANSWER_CANCEL;
}

bool ElementKeyEventRefused(HWND window, const char* event, WPARAM key) {
  // Loaded once, so a change by another thread between the test and the call cannot leave a null
  // pointer to call.
  QORElementKeyEventProc fire = g_elementKeyEvent.load();
  return fire != nullptr && !fire(window, event, static_cast<UINT>(key));
}

// Sounds the beep itself when input is locked, so it should be asked once for each message.
bool InputRefused(HWND window) {
  if (WindowFireUserInputEnabled(window) != 0) return false;
  MessageBeep(MB_ICONASTERISK);
  return true;
}

// Enter: the default button's id, or 0.
int DefaultButtonId(HWND window, HWND* parentOut) {
  const auto style = static_cast<DWORD>(GetWindowLongPtrA(window, GWL_STYLE));
  if ((style & WS_CHILD) == 0) {
    *parentOut = window;
    return static_cast<int>(reinterpret_cast<intptr_t>(GetOwnWindowProp(window, "DEFAULTBUTTON")));
  }
  HWND parent = GetParent(window);
  *parentOut = parent;
  if (IsWindowOfClass(window, "BUTTON")) return GetDlgCtrlID(window);
  if (IsWindowOfClass(window, "EDIT")) return static_cast<int>(reinterpret_cast<intptr_t>(GetOwnWindowProp(parent, "DEFAULTBUTTON")));
  if (IsWindowOfClass(window, "COMBOBOX") && SendMessageA(window, CB_GETDROPPEDSTATE, 0, 0) == 0)
    return static_cast<int>(reinterpret_cast<intptr_t>(GetOwnWindowProp(parent, "DEFAULTBUTTON")));
  return 0;
}

void TabHandling(HWND window) {
  HWND focused = GetFocus();
  HWND parent = GetNonDesktopParent(window);
  const bool back = ShiftHeld();
  HWND named = focused != nullptr ? static_cast<HWND>(GetOwnWindowProp(focused, back ? "PREVTAB" : "NEXTTAB")) : nullptr;
  // The property may hold the handle of a window since destroyed; the search below then takes
  // over. Without a parent there is no search, and only a named neighbour can get the focus.
  HWND next = named != nullptr && IsWindow(named) ? named : nullptr;
  // The next tab stop among all the windows of the window's top-level
  // window: a control may sit in a window that only hosts it.
  HWND root = parent != nullptr ? GetAncestor(window, GA_ROOT) : nullptr;
  if (next == nullptr && root != nullptr) next = GetNextDlgTabItem(root, focused, back ? TRUE : FALSE);
  if (next != nullptr) SetFocusSelectAll(next);
}

}  // namespace

QORElementKeyEventProc QORSetElementKeyEventProc(QORElementKeyEventProc proc) {
  // The exchange returns the earlier procedure in the same step, so the caller can put it back
  // later.
  return g_elementKeyEvent.exchange(proc);
}

void SetFocusSelectAll(HWND window) {
  if (window == nullptr || !IsWindow(window)) return;
  if (GetFocus() != window) SetFocus(window);
  if (IsWindowOfClass(window, "EDIT")) SendMessageA(window, EM_SETSEL, 0, -1);
}

// Combo boxes and windows whose base window holds a container let Escape go on. A window without a
// skin also answers 0, though nothing is minimised or closed.
int KeyboardEscapeAction(HWND window) {
  HWND top = GetTopLevelWindow(window);
  if (top == nullptr) top = window;
  if (IsWindowOfClass(top, "COMBOBOX")) return 1;
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(top);
  if (base.HasObject() && base->container.HasObject()) return 1;
  SharedHandle<QORBASESKIN> skin = base.HasObject() ? base->skin : SharedHandle<QORBASESKIN>();
  if (skin.HasObject()) {
    // A window with a minimise or maximise flag is only minimised; the others are closed.
    if ((base->windowFlags & (QORWF_MINIMIZE | QORWF_MAXIMIZE)) != 0) {
      WindowFireMinimize(top, true);
    } else {
      WindowFireClose(top);
    }
  }
  return 0;
}

LRESULT WindowKeyboardInput(HWND window, WNDPROC previous, UINT msg, WPARAM wParam, LPARAM lParam) {
  (void)previous;
  switch (msg) {
    case WM_KEYDOWN: {
      // The lock is asked before script, so a locked window reports no key press.
      if (InputRefused(window)) return 0;
      if (KeyEventCancelled(window, u"QOROnKeyDown", wParam, lParam)) return 0;
      // Escape is acted on later, when its character 27 arrives as WM_CHAR. Leaving here also
      // means that the element gets no "onkeydown" for it.
      if (wParam == VK_ESCAPE) return 1;
      if (IsWindowOfClass(window, "BUTTON")) InvalidateWindow(window);
      if (wParam == VK_RETURN) {
        HWND parent = nullptr;
        const int id = DefaultButtonId(window, &parent);
        if (id != 0 && parent != nullptr) {
          // Shift+Enter goes on to the previous procedure and does not press the default button.
          if (ShiftHeld()) return 1;
          // With the id alone in wParam the notification code is 0, which a button uses for a
          // click.
          PostMessageA(parent, WM_COMMAND, static_cast<WPARAM>(id), reinterpret_cast<LPARAM>(GetDlgItem(parent, id)));
          return 0;
        }
      }
      // Comes before the Tab step, so an element that refuses the key also keeps the focus where
      // it is.
      if (ElementKeyEventRefused(window, "onkeydown", wParam)) return 0;
      if (wParam == VK_TAB) TabHandling(window);
      return 1;
    }
    case WM_KEYUP:
      // Key releases reach script even while input is locked.
      if (KeyEventCancelled(window, u"QOROnKeyUp", wParam, lParam)) return 0;
      if (ElementKeyEventRefused(window, "onkeyup", wParam)) return 0;
      return 1;
    case WM_CHAR:
    case WM_SYSCHAR:
      if (InputRefused(window)) return 0;
      if (KeyEventCancelled(window, u"QOROnCharCode", wParam, lParam)) return 0;
      if (wParam == 27) return KeyboardEscapeAction(window);
      // The key press has already dealt with Tab and Enter; a single-line edit would beep at the
      // Enter character.
      if (wParam == 9 || (wParam == 13 && IsWindowOfClass(window, "EDIT"))) return 0;
      return 1;
    case WM_SYSKEYDOWN:
      if (wParam == VK_TAB) TabHandling(window);
      return 1;
    case WM_PASTE:
      return InputRefused(window) ? 0 : 1;
    default:
      return 1;
  }
}
