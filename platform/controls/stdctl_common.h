// Helpers the standard controls share: notifying the parent, fonts, fills.
#pragma once
#include <plat/gdi.h>
#include <plat/crt.h>
#include <plat/thread.h>
#include <plat/stdctl.h>
#include <plat/treeview.h>

#include <cstdlib>
#include <string>

namespace stdctl_common {

inline constexpr COLORREF kFace = 0x00F0F0F0u;
inline constexpr COLORREF kEdge = 0x00A0A0A0u;
inline constexpr COLORREF kDarkEdge = 0x00707070u;
inline constexpr COLORREF kWhite = 0x00FFFFFFu;
inline constexpr COLORREF kText = 0x00000000u;
inline constexpr COLORREF kGreyText = 0x00808080u;
inline constexpr COLORREF kHighlight = 0x00D77800u;

inline DWORD Style(HWND hwnd) { return static_cast<DWORD>(GetWindowLongPtrA(hwnd, GWL_STYLE)); }

// WM_COMMAND to the parent: the id and code in wParam, the control in lParam.
inline void Notify(HWND hwnd, UINT code) {
  HWND parent = GetParent(hwnd);
  if (parent == nullptr) return;
  const int id = GetDlgCtrlID(hwnd);
  SendMessageA(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), static_cast<WORD>(code)),
               reinterpret_cast<LPARAM>(hwnd));
}

// A mouse move (`keys` and `lParam` of WM_MOUSEMOVE) over a control that
// remembers a press (`*pressButton`, MK_LBUTTON or MK_RBUTTON, 0 for none, at
// `pressPoint`): the pressed button when the move begins that press's drag,
// else 0. The press is forgotten once its button is up or its drag begins;
// moves within half the drag distance begin none.
inline UINT DragBeginButton(UINT* pressButton, POINT pressPoint, WPARAM keys, LPARAM lParam) {
  const UINT button = *pressButton;
  if (button == 0) return 0;
  if (!(keys & button)) {
    *pressButton = 0;
    return 0;
  }
  const POINT at{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
  if (std::abs(at.x - pressPoint.x) <= GetSystemMetrics(SM_CXDRAG) / 2 &&
      std::abs(at.y - pressPoint.y) <= GetSystemMetrics(SM_CYDRAG) / 2)
    return 0;
  *pressButton = 0;
  return button;
}

inline HFONT FontOr(HFONT font) {
  return font != nullptr ? font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

inline void Fill(HDC dc, RECT r, COLORREF c) {
  HBRUSH b = CreateSolidBrush(c);
  FillRect(dc, &r, b);
  DeleteObject(b);
}

// Asks the parent for the control's colours before it paints: the DC gets
// the control's text colour, its face as the background colour and an
// opaque background, then WM_CTLCOLOR* (msg) goes to the parent with the
// DC and the control (a parent of this thread only). The brush answered fills `r` (none: the face); the
// text colour, background colour and mode are left as the parent set them.
// Answers the brush, or null.
inline HBRUSH ControlBackground(HWND hwnd, HDC dc, UINT msg, const RECT& r, COLORREF face, COLORREF text) {
  SetTextColor(dc, text);
  SetBkColor(dc, face);
  SetBkMode(dc, OPAQUE);
  // Unlike Windows, a parent on another thread is not asked: a control
  // painting while that thread is busy keeps its own colours.
  HWND parent = GetParent(hwnd);
  if (parent != nullptr && GetWindowThreadProcessId(parent, nullptr) != GetCurrentThreadId()) parent = nullptr;
  auto brush = parent != nullptr ? reinterpret_cast<HBRUSH>(SendMessageA(parent, msg, reinterpret_cast<WPARAM>(dc),
                                                                           reinterpret_cast<LPARAM>(hwnd)))
                                 : nullptr;
  if (brush != nullptr)
    FillRect(dc, &r, brush);
  else
    Fill(dc, r, face);
  return brush;
}

inline void Frame(HDC dc, RECT r, COLORREF edge, COLORREF face) {
  Fill(dc, r, edge);
  Fill(dc, RECT{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1}, face);
}

inline std::string WindowText(HWND hwnd) {
  const int n = GetWindowTextLengthA(hwnd);
  std::string s(static_cast<size_t>(n > 0 ? n : 0) + 1, '\0');
  const int got = GetWindowTextA(hwnd, s.data(), static_cast<int>(s.size()));
  s.resize(static_cast<size_t>(got > 0 ? got : 0));
  return s;
}

inline SIZE Extent(HDC dc, const std::string& s) {
  SIZE size{0, 0};
  if (!s.empty()) GetTextExtentPoint32A(dc, s.data(), static_cast<int>(s.size()), &size);
  return size;
}

inline int LineHeight(HDC dc) {
  TEXTMETRICA tm{};
  GetTextMetricsA(dc, &tm);
  return tm.tmHeight > 0 ? static_cast<int>(tm.tmHeight) : 13;
}

// The messages every standard control answers alike: painting (also into a
// DC it is handed) and its font. True, with the answer, when msg was one.
template <typename State, typename Paint>
bool PaintAndFontMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, State& s, Paint paint, LRESULT* answer) {
  *answer = 0;
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps{};
      if (HDC dc = BeginPaint(hwnd, &ps)) paint(dc);
      EndPaint(hwnd, &ps);
      return true;
    }
    case WM_PRINTCLIENT:
      if (wParam != 0) paint(reinterpret_cast<HDC>(wParam));
      return true;
    case WM_SETFONT:
      s.font = reinterpret_cast<HFONT>(wParam);
      if (lParam != 0) InvalidateRect(hwnd, nullptr, TRUE);
      return true;
    case WM_GETFONT:
      *answer = reinterpret_cast<LRESULT>(s.font);
      return true;
    default:
      return false;
  }
}

// NM_CUSTOMDRAW to the parent at one drawing stage; the parent's answer.
inline LRESULT SendCustomDrawStage(HWND hwnd, NMCUSTOMDRAW* cd, DWORD stage) {
  cd->hdr.hwndFrom = hwnd;
  cd->hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(hwnd));
  cd->hdr.code = NM_CUSTOMDRAW;
  cd->dwDrawStage = stage;
  HWND parent = GetParent(hwnd);
  return parent != nullptr ? SendMessageA(parent, WM_NOTIFY, cd->hdr.idFrom, reinterpret_cast<LPARAM>(cd)) : 0;
}

// A row's or line's label: filled, then its text clipped to it, 2 pixels in
// and centred vertically.
inline void PaintLabelText(HDC dc, const RECT& label, const std::string& text, COLORREF color) {
  if (text.empty()) return;
  SIZE ext{};
  GetTextExtentPoint32A(dc, text.data(), static_cast<int>(text.size()), &ext);
  const int saved = SaveDC(dc);
  IntersectClipRect(dc, label.left, label.top, label.right, label.bottom);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, color);
  TextOutA(dc, label.left + 2, label.top + (label.bottom - label.top - ext.cy) / 2, text.data(),
           static_cast<int>(text.size()));
  RestoreDC(dc, saved);
}

inline void PaintLabel(HDC dc, const RECT& label, const std::string& text, COLORREF color, COLORREF background) {
  Fill(dc, label, background);
  PaintLabelText(dc, label, text, color);
}

// The edit child of a running label edit (lists and trees): Enter, Escape
// (cancel) and the lost focus call end with the control. The control
// forgets the edit (ForgetLabelEdit) when its edit ends, so that an edit
// on its way out ends nothing again.
using LabelEditEnd = void (*)(HWND control, bool cancel);
HWND CreateLabelEdit(HWND control, const std::string& text, const RECT& r, LabelEditEnd end);
void ForgetLabelEdit(HWND edit);

}  // namespace stdctl_common

namespace plat::controls_detail {
// Registers one control class (again: TRUE): one pointer of window extra.
BOOL RegisterOne(const char* name, WNDPROC proc);
BOOL RegisterStatic();
BOOL RegisterButton();
BOOL RegisterEdit();
BOOL RegisterComboBox();
BOOL RegisterListBox();
}  // namespace plat::controls_detail
