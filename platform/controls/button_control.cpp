// The button control ("BUTTON"): push buttons, check boxes and radio
// buttons (plain and automatic) and owner-drawn buttons. A click is a press
// and a release over the button (or the space key, or BM_CLICK); it tells
// the parent BN_CLICKED, after an automatic check box or radio button has
// changed its check.
#include "platform/controls/stdctl_common.h"

#include <algorithm>

namespace button_impl {

using namespace stdctl_common;

// Each button keeps a heap-allocated ButtonState in its window's extra bytes, created at
// WM_NCCREATE and deleted at WM_DESTROY. ButtonProc offers a message to the shared paint and font
// handler first, then turns mouse, keyboard and BM_ messages into changes of that state. Mouse,
// space key and BM_CLICK meet in Click, which updates the check before it notifies the parent.
// Painting only reads the state, so code that changes something visible must also invalidate the
// window.
constexpr int kCheckSize = 13;

struct ButtonState {
  HFONT font = nullptr;
  UINT check = BST_UNCHECKED;
  bool pushed = false;    // drawn pressed
  bool tracking = false;  // the left button went down on it
  bool focused = false;
};

ButtonState* State(HWND hwnd) { return reinterpret_cast<ButtonState*>(GetWindowLongPtrA(hwnd, 0)); }
DWORD Type(HWND hwnd) { return Style(hwnd) & BS_TYPEMASK; }
bool IsCheckBox(DWORD type) { return type == BS_CHECKBOX || type == BS_AUTOCHECKBOX; }
bool IsRadio(DWORD type) { return type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON; }

// The coordinates are read as signed because a captured mouse can be left of or above the window:
// x = -5 arrives as 65531 in the low word. The right and bottom edges are outside.
bool Contains(HWND hwnd, LPARAM lParam) {
  RECT rc{};
  GetClientRect(hwnd, &rc);
  const int x = static_cast<short>(LOWORD(lParam));
  const int y = static_cast<short>(HIWORD(lParam));
  return x >= rc.left && x < rc.right && y >= rc.top && y < rc.bottom;
}

void SetPushed(HWND hwnd, ButtonState& s, bool pushed) {
  if (s.pushed == pushed) return;
  s.pushed = pushed;
  InvalidateRect(hwnd, nullptr, TRUE);
}

// Unchecks the other automatic radio buttons of the button's group: the
// siblings from the nearest WS_GROUP at or before it to the next WS_GROUP.
void UncheckGroup(HWND hwnd) {
  HWND parent = GetParent(hwnd);
  if (parent == nullptr) return;
  HWND first = hwnd;
  while (!(Style(first) & WS_GROUP)) {
    HWND prev = GetWindow(first, GW_HWNDPREV);
    if (prev == nullptr) break;
    first = prev;
  }
  for (HWND w = first; w != nullptr; w = GetWindow(w, GW_HWNDNEXT)) {
    // The first window may carry WS_GROUP itself, which opens this group and must not end it.
    if (w != first && (Style(w) & WS_GROUP)) break;
    if (w == hwnd) continue;
    char cls[16] = {};
    GetClassNameA(w, cls, sizeof cls);
    if (lstrcmpiA(cls, WC_BUTTONA) == 0 && (Style(w) & BS_TYPEMASK) == BS_AUTORADIOBUTTON)
      SendMessageA(w, BM_SETCHECK, BST_UNCHECKED, 0);
  }
}

// Types other than the two automatic ones keep their check, leaving any change to the parent.
void Click(HWND hwnd, ButtonState& s) {
  const DWORD type = Type(hwnd);
  if (type == BS_AUTOCHECKBOX) {
    s.check = s.check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
    InvalidateRect(hwnd, nullptr, TRUE);
  } else if (type == BS_AUTORADIOBUTTON) {
    s.check = BST_CHECKED;
    UncheckGroup(hwnd);
    InvalidateRect(hwnd, nullptr, TRUE);
  }
  // Comes last, so a parent that asks for BM_GETCHECK in its handler gets the new check, and
  // nothing here or in ButtonProc reads s afterwards.
  Notify(hwnd, BN_CLICKED);
}

// The parent does the drawing during the WM_DRAWITEM call, so di and dc need to live only until
// SendMessageA returns. With no parent nothing is drawn.
void PaintOwnerDrawn(HWND hwnd, const ButtonState& s, HDC dc) {
  HWND parent = GetParent(hwnd);
  if (parent == nullptr) return;
  DRAWITEMSTRUCT di{};
  di.CtlType = ODT_BUTTON;
  di.CtlID = static_cast<UINT>(GetDlgCtrlID(hwnd));
  di.itemAction = ODA_DRAWENTIRE;
  di.itemState = (s.pushed ? ODS_SELECTED : 0u) | (s.focused ? ODS_FOCUS : 0u) |
                 (IsWindowEnabled(hwnd) ? 0u : ODS_DISABLED) | (s.check == BST_CHECKED ? ODS_CHECKED : 0u);
  di.hwndItem = hwnd;
  di.hDC = dc;
  GetClientRect(hwnd, &di.rcItem);
  SendMessageA(parent, WM_DRAWITEM, di.CtlID, reinterpret_cast<LPARAM>(&di));
}

void PaintButton(HWND hwnd, const ButtonState& s, HDC dc) {
  const DWORD type = Type(hwnd);
  if (type == BS_OWNERDRAW) {
    PaintOwnerDrawn(hwnd, s, dc);
    return;
  }
  RECT rc{};
  GetClientRect(hwnd, &rc);
  const std::string text = WindowText(hwnd);
  HGDIOBJ old = SelectObject(dc, FontOr(s.font));
  const COLORREF text0 = IsWindowEnabled(hwnd) ? kText : kGreyText;
  const SIZE ext = Extent(dc, text);
  const int height = rc.bottom - rc.top;
  if (IsCheckBox(type) || IsRadio(type)) {
    // Check boxes and radio buttons take the colours of static text.
    ControlBackground(hwnd, dc, WM_CTLCOLORSTATIC, rc, kFace, text0);
    // Centres the box vertically: a height of 25 gives an offset of (25 - 13) / 2 = 6. In a button
    // lower than the box the offset stays at 0 rather than going negative.
    const int top = rc.top + std::max(0, (height - kCheckSize) / 2);
    const RECT box{rc.left, top, rc.left + kCheckSize, top + kCheckSize};
    Frame(dc, box, kDarkEdge, s.pushed ? kFace : kWhite);
    // An inset of 3 on each side leaves a 7 by 7 mark in the 13 pixel box.
    if (s.check == BST_CHECKED) Fill(dc, RECT{box.left + 3, box.top + 3, box.right - 3, box.bottom - 3}, kText);
    const int x = box.right + 4;
    if (!text.empty()) TextOutA(dc, x, rc.top + (height - ext.cy) / 2, text.data(), static_cast<int>(text.size()));
  } else {
    // A push button draws its own face: the brush fills only what the
    // face leaves, here nothing; the text colour is the parent's.
    ControlBackground(hwnd, dc, WM_CTLCOLORBTN, rc, kFace, text0);
    SetBkMode(dc, TRANSPARENT);
    const bool isDefault = type == BS_DEFPUSHBUTTON;
    Frame(dc, rc, isDefault ? kText : kDarkEdge, s.pushed ? kEdge : kFace);
    // A pressed button shows its label one pixel further right and down.
    const int shift = s.pushed ? 1 : 0;
    if (!text.empty())
      TextOutA(dc, rc.left + (rc.right - rc.left - ext.cx) / 2 + shift, rc.top + (height - ext.cy) / 2 + shift,
               text.data(), static_cast<int>(text.size()));
  }
  // The DC belongs to the caller, so its own font goes back in.
  SelectObject(dc, old);
}

// Tells the dialog manager how to treat the button, for example whether it can take or give up the
// default role. Check boxes and owner-drawn buttons get the plain DLGC_BUTTON.
LRESULT DialogCode(HWND hwnd) {
  const DWORD type = Type(hwnd);
  if (type == BS_DEFPUSHBUTTON) return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
  if (type == BS_PUSHBUTTON) return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
  if (IsRadio(type)) return DLGC_BUTTON | DLGC_RADIOBUTTON;
  return DLGC_BUTTON;
}

LRESULT ButtonProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  ButtonState* s = State(hwnd);
  if (msg == WM_NCCREATE) {
    SetWindowLongPtrA(hwnd, 0, reinterpret_cast<LONG_PTR>(new ButtonState));
    return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
  // The state is missing before WM_NCCREATE and after WM_DESTROY, and windows do get messages at
  // both times.
  if (s == nullptr) return DefWindowProcA(hwnd, msg, wParam, lParam);
  if (LRESULT answer = 0; stdctl_common::PaintAndFontMessage(
          hwnd, msg, wParam, lParam, *s, [&](HDC dc) { PaintButton(hwnd, *s, dc); }, &answer))
    return answer;
  switch (msg) {
    case WM_DESTROY:
      if (GetCapture() == hwnd) ReleaseCapture();
      // Clearing the slot before the delete keeps later messages, such as WM_NCDESTROY, away from
      // the freed state.
      SetWindowLongPtrA(hwnd, 0, 0);
      delete s;
      return 0;
    case WM_SETTEXT: {
      const LRESULT r = DefWindowProcA(hwnd, msg, wParam, lParam);
      InvalidateRect(hwnd, nullptr, TRUE);
      return r;
    }
    case WM_SETFOCUS:
      s->focused = true;
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_KILLFOCUS:
      s->focused = false;
      // Losing the focus cancels a press in progress, so the release that follows does not click.
      s->tracking = false;
      SetPushed(hwnd, *s, false);
      return 0;
    case WM_LBUTTONDOWN:
    // The second press of a double click counts as an ordinary press, so fast clicking loses no
    // clicks.
    case WM_LBUTTONDBLCLK:
      s->tracking = true;
      // The capture keeps moves and the release coming here when the cursor leaves the button.
      SetCapture(hwnd);
      if (GetFocus() != hwnd) SetFocus(hwnd);
      SetPushed(hwnd, *s, true);
      return 0;
    case WM_MOUSEMOVE:
      // Dragging off the button lifts it and dragging back presses it again, while tracking stays
      // set.
      if (s->tracking) SetPushed(hwnd, *s, Contains(hwnd, lParam));
      return 0;
    case WM_LBUTTONUP: {
      // Saved before the reset below. Tracking, capture and pressed look are all ended before
      // Click, so the parent's handler runs with the press finished.
      const bool wasTracking = s->tracking;
      s->tracking = false;
      if (GetCapture() == hwnd) ReleaseCapture();
      const bool inside = Contains(hwnd, lParam);
      SetPushed(hwnd, *s, false);
      if (wasTracking && inside) Click(hwnd, *s);
      return 0;
    }
    case WM_KEYDOWN:
      if (wParam == VK_SPACE) SetPushed(hwnd, *s, true);
      return 0;
    case WM_KEYUP:
      // A space release counts only if the button is still pressed, which a loss of focus in
      // between undoes.
      if (wParam == VK_SPACE && s->pushed) {
        SetPushed(hwnd, *s, false);
        Click(hwnd, *s);
      }
      return 0;
    case BM_CLICK:
      if (IsWindowEnabled(hwnd)) Click(hwnd, *s);
      return 0;
    case BM_GETCHECK:
      return s->check;
    case BM_SETCHECK: {
      const DWORD type = Type(hwnd);
      // Values other than BST_CHECKED, BST_INDETERMINATE included, become unchecked. This message
      // neither notifies the parent nor touches siblings, so UncheckGroup can send it without
      // setting off another round.
      const UINT check = wParam == BST_CHECKED ? BST_CHECKED : BST_UNCHECKED;
      if ((IsCheckBox(type) || IsRadio(type) || type == BS_OWNERDRAW) && s->check != check) {
        s->check = check;
        InvalidateRect(hwnd, nullptr, TRUE);
      }
      return 0;
    }
    case BM_GETSTATE:
      // The flags occupy separate bits: checked (1) with focus (8) reads as 9.
      return s->check | (s->pushed ? BST_PUSHED : 0u) | (s->focused ? BST_FOCUS : 0u);
    case BM_SETSTATE:
      SetPushed(hwnd, *s, wParam != 0);
      return 0;
    case BM_SETSTYLE: {
      const auto style = static_cast<DWORD>(GetWindowLongPtrA(hwnd, GWL_STYLE));
      // Replaces just the type bits. Type reads the style afresh on each call, so the new type
      // takes effect at once.
      SetWindowLongPtrA(hwnd, GWL_STYLE, static_cast<LONG_PTR>((style & ~BS_TYPEMASK) | (wParam & BS_TYPEMASK)));
      if (lParam != 0) InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    }
    case WM_GETDLGCODE:
      return DialogCode(hwnd);
    default:
      break;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

}  // namespace button_impl

namespace plat::controls_detail {
BOOL RegisterButton() { return RegisterOne(WC_BUTTONA, button_impl::ButtonProc); }
}  // namespace plat::controls_detail
