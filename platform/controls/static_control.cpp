// The static control ("STATIC"): a line of text, aligned by SS_LEFT,
// SS_CENTER or SS_RIGHT; with SS_NOTIFY a click tells the parent.
#include "platform/controls/stdctl_common.h"

#include <algorithm>

namespace static_impl {

using namespace stdctl_common;

// Implements a window class that paints aligned lines of text and can report clicks to its parent.
// StaticProc allocates a StaticState on WM_NCCREATE, keeps its pointer in the window's extra bytes
// and frees it on WM_DESTROY. Messages outside that span find a null pointer and go to
// DefWindowProcA. Painting and font messages pass first through the shared helper, which calls
// back into PaintStatic. RegisterOne reserves the extra bytes that State reads.
struct StaticState {
  HFONT font = nullptr;
};

StaticState* State(HWND hwnd) { return reinterpret_cast<StaticState*>(GetWindowLongPtrA(hwnd, 0)); }

void PaintStatic(HWND hwnd, const StaticState& s, HDC dc) {
  RECT rc{};
  GetClientRect(hwnd, &rc);
  ControlBackground(hwnd, dc, WM_CTLCOLORSTATIC, rc, kFace, IsWindowEnabled(hwnd) ? kText : kGreyText);
  const std::string text = WindowText(hwnd);
  HGDIOBJ old = SelectObject(dc, FontOr(s.font));
  const int lineHeight = LineHeight(dc);
  const DWORD align = Style(hwnd) & SS_TYPEMASK;
  int y = rc.top;
  size_t start = 0;
  // Using <= lets empty text or a trailing newline make one last empty pass. For "ab\r\ncd" start
  // goes 0, 4, 7 and the loop ends, since 7 exceeds the size of 6.
  while (start <= text.size() && y < rc.bottom) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const int w = Extent(dc, line).cx;
    int x = rc.left;
    // A 40-wide line in a 100-wide area starts 30 in; one wider than the area is held at the left
    // edge.
    if (align == SS_CENTER) x = rc.left + std::max(0, (rc.right - rc.left - w) / 2);
    if (align == SS_RIGHT) x = rc.right - w;
    if (!line.empty()) TextOutA(dc, x, y, line.data(), static_cast<int>(line.size()));
    y += lineHeight;
    start = end + 1;
  }
  // The caller's DC must get its earlier font back.
  SelectObject(dc, old);
}

LRESULT StaticProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  StaticState* s = State(hwnd);
  if (msg == WM_NCCREATE) {
    SetWindowLongPtrA(hwnd, 0, reinterpret_cast<LONG_PTR>(new StaticState));
    return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
  if (s == nullptr) return DefWindowProcA(hwnd, msg, wParam, lParam);
  if (LRESULT answer = 0; stdctl_common::PaintAndFontMessage(
          hwnd, msg, wParam, lParam, *s, [&](HDC dc) { PaintStatic(hwnd, *s, dc); }, &answer))
    return answer;
  switch (msg) {
    case WM_DESTROY:
      // The slot is cleared before the delete, so later messages such as WM_NCDESTROY see null
      // instead of a freed pointer.
      SetWindowLongPtrA(hwnd, 0, 0);
      delete s;
      return 0;
    case WM_SETTEXT: {
      // The default handler stores the new text first; the repaint then reads it through
      // WindowText.
      const LRESULT r = DefWindowProcA(hwnd, msg, wParam, lParam);
      InvalidateRect(hwnd, nullptr, TRUE);
      return r;
    }
    case WM_LBUTTONUP:
      if (Style(hwnd) & SS_NOTIFY) Notify(hwnd, STN_CLICKED);
      return 0;
    case WM_GETDLGCODE:
      return DLGC_STATIC;
    default:
      break;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

}  // namespace static_impl

BOOL plat::controls_detail::RegisterOne(const char* name, WNDPROC proc) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_DBLCLKS;
  wc.lpfnWndProc = proc;
  // Room for the one pointer at offset 0; a window procedure registered here can keep its state
  // there.
  wc.cbWndExtra = sizeof(void*);
  wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  wc.lpszClassName = name;
  if (RegisterClassExA(&wc) != 0) return TRUE;
  // A repeated registration counts as success, so calling this twice for a name is harmless.
  return GetLastError() == ERROR_CLASS_ALREADY_EXISTS ? TRUE : FALSE;
}

namespace plat::controls_detail {
BOOL RegisterStatic() { return RegisterOne(WC_STATICA, static_impl::StaticProc); }
}  // namespace plat::controls_detail
