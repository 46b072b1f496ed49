/*
 * Draws status lines straight onto a window's client area as WM_USER messages arrive and keeps no
 * copy of the text. While CreateDebugOutputDialog builds the dialog, WM_INITDIALOG creates the
 * base window record and the normal and bold fonts held in it. A WM_USER message then passes
 * through DrawLineMessage to DebugOutputDrawLine, which picks one of the two fonts. The plus and
 * minus keys rebuild the pair at a new height.
 */
#include "ui/skin/desktop_debug_output.h"

#include "ui/skin/skin.h"
#include "ui/window_procs.h"
#include "ui/window_records.h"
#include "ui/window_skin.h"

#include <plat/dialog.h>
#include <plat/heap.h>

#include <cstdint>

namespace {

constexpr char kFontHeightProperty[] = "QORDEBUGFONTHEIGHT";

// The words after the header must follow it without a gap: 0 for no menu, 0 for the standard
// dialog class, then the zero-terminated UTF-16 title.
struct BaseTemplate {
  DLGTEMPLATE head;
  WORD menu = 0;
  WORD windowClass = 0;
  char16_t title[5] = u"Base";
};

void MakeFonts(HWND dialog, LONG height) {
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(dialog);
  if (base.get() == nullptr) return;
  HFONT normal = CreateFontA(height, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, "Courier new");
  HFONT bold = CreateFontA(height, 0, 0, 0, 700, 0, 0, 0, 0, 0, 0, 0, 0, "Courier new");
  if (normal == nullptr || bold == nullptr) {
    // The old pair stays in use.
    if (normal != nullptr) DeleteObject(normal);
    if (bold != nullptr) DeleteObject(bold);
    return;
  }
  for (HANDLE& font : base->fonts) {
    if (font != nullptr) DeleteObject(font);
  }
  base->fonts[0] = normal;
  base->fonts[1] = bold;
  // Set only after both fonts are in place, so the property matches the pair in use. The height
  // travels as a pointer-sized integer, which keeps its sign: -12 reads back as -12.
  SetPropA(dialog, kFontHeightProperty, reinterpret_cast<HANDLE>(static_cast<intptr_t>(height)));
}

void DrawLineMessage(HWND dialog, WPARAM wParam, char* text) {
  // x is in the high word and y in the low one. The cast to short keeps negative positions: 0xFF9C
  // becomes -100.
  const int x = static_cast<short>(HIWORD(wParam)), y = static_cast<short>(LOWORD(wParam));
  RECT client{};
  GetClientRect(dialog, &client);
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(dialog);
  HDC dc = GetDC(dialog);
  RECT drawn = DebugOutputDrawLine(dc, SIZE{client.right, client.bottom}, x, y, text,
                                   base.get() != nullptr ? static_cast<HFONT>(base->fonts[0]) : nullptr,
                                   base.get() != nullptr ? static_cast<HFONT>(base->fonts[1]) : nullptr);
  ReleaseDC(dialog, dc);
  InvalidateRect(dialog, &drawn, FALSE);
}

}  // namespace

RECT DebugOutputDrawLine(HDC dc, SIZE client, int x, int y, const char* text, HFONT normal, HFONT bold) {
  const char* shown = text != nullptr ? text : "";
  HFONT font = normal;
  if (*shown == '!') {
    ++shown;
    font = bold;
  }
  SetBkMode(dc, OPAQUE);
  SetTextColor(dc, 0);
  SetBkColor(dc, 0xFFFFFF);
  SetViewportOrgEx(dc, 0, 0, nullptr);
  SetViewportOrgEx(dc, x, y, nullptr);
  RECT r{};
  // In a client area 800 by 260, x = -100 gives left 705, and y = -20 gives top 240 and bottom
  // 260.
  r.left = (x < 0 ? x + client.cx : x) + 5;
  r.top = y < 0 ? y + client.cy : y;
  r.right = client.cx;
  r.bottom = r.top + 20;
  HGDIOBJ old = font != nullptr ? SelectObject(dc, font) : nullptr;
  FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  DrawTextA(dc, shown, -1, &r, kDebugOutputTextFormat);
  if (old != nullptr) SelectObject(dc, old);
  return r;
}

LONG DebugOutputFontHeight(HWND dialog) {
  return static_cast<LONG>(reinterpret_cast<intptr_t>(GetPropA(dialog, kFontHeightProperty)));
}

INT_PTR DebugOutputDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (PreprocessWindowMessage(lParam, dialog, message) != 0) return 1;
  switch (message) {
    case WM_INITDIALOG: {
      // The record has to exist before MakeFonts, which looks it up through the dialog and does
      // nothing without it.
      SharedHandle<QORBASEWINDOW> base = CreateBaseWindow(dialog, nullptr, "QORHSDebug", 0x80030);
      if (base.get() != nullptr) CreateToolTipWindow(dialog, "Debug Output", base->skin);
      MakeFonts(dialog, kDebugOutputFontHeight);
      return 1;
    }
    case WM_ERASEBKGND: {
      RECT client{};
      GetClientRect(dialog, &client);
      FillRect(reinterpret_cast<HDC>(wParam), &client, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
      return 1;
    }
    case WM_CHAR:
      if (wParam == '+' || wParam == '-') {
        // A more negative height is a larger font.
        MakeFonts(dialog, DebugOutputFontHeight(dialog) + (wParam == '+' ? -1 : 1));
        InvalidateRect(dialog, nullptr, TRUE);
      }
      return static_cast<INT_PTR>(CommonWindowProcEntry(dialog, message, wParam, lParam));
    // The sender hands over the text, which must come from the process heap because it is freed
    // here. The common procedure then gets 0 in place of the dangling pointer.
    case WM_USER: {
      char* text = reinterpret_cast<char*>(lParam);
      DrawLineMessage(dialog, wParam, text);
      if (text != nullptr) HeapFree(GetProcessHeap(), 0, text);
      return static_cast<INT_PTR>(CommonWindowProcEntry(dialog, message, wParam, 0));
    }
    default:
      return static_cast<INT_PTR>(CommonWindowProcEntry(dialog, message, wParam, lParam));
  }
}

HWND CreateDebugOutputDialog(HWND owner) {
  BaseTemplate t{};
  t.head.style = WS_POPUP | WS_CLIPSIBLINGS;
  t.head.dwExtendedStyle = WS_EX_TOOLWINDOW;
  t.head.cx = 27;
  t.head.cy = 26;
  HWND dialog = CreateDialogIndirectParamA(nullptr, &t.head, owner, DebugOutputDialogProc, 0);
  if (dialog == nullptr) return nullptr;
  const int width = GetSystemMetrics(SM_CXMAXIMIZED), height = GetSystemMetrics(SM_CYMAXIMIZED);
  // The template has no WS_VISIBLE, so the window first appears here at its final size. A
  // maximised height of 1040 puts it from 740 to 1000.
  SetWindowPos(dialog, nullptr, 50, height - 300, width - 100, 260, SWP_NOZORDER | SWP_SHOWWINDOW);
  return dialog;
}
