// The edit control ("EDIT"): a single-line field (scrolled sideways to keep
// the caret in view) or, with ES_MULTILINE, several lines separated by CR LF.
// ES_PASSWORD shows the password character instead of the text; the text
// itself stays readable through WM_GETTEXT. Typing, Backspace, Delete, the
// arrow, Home and End keys (Shift extends the selection) and clicks edit it;
// each change tells the parent EN_CHANGE. One level of undo keeps the state
// before the last change (a run of typed characters is one change); cut,
// copy and paste go through the process clipboard as CF_TEXT. A password
// field never gives its text to the clipboard.
#include "platform/controls/stdctl_common.h"

#include <plat/clipboard.h>
#include <plat/heap.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace edit_impl {

using namespace stdctl_common;

constexpr size_t kDefaultLimit = 0x7FFFFFFEu;
constexpr int kInset = 2;

struct EditState {
  std::string text;
  size_t anchor = 0;  // the selection runs from anchor to caret
  size_t caret = 0;
  size_t limit = kDefaultLimit;
  char password = 0;
  bool modified = false;
  bool focused = false;
  bool dragging = false;
  int scrollX = 0;  // single-line: pixels scrolled off at the left
  HFONT font = nullptr;
  // The state before the last change, while there is one to go back to.
  bool canUndo = false;
  std::string undoText;
  size_t undoAnchor = 0;
  size_t undoCaret = 0;
  // The last change was a typed character with the caret after it: the next
  // typed one joins the same change.
  bool typingRun = false;
};

EditState* State(HWND hwnd) { return reinterpret_cast<EditState*>(GetWindowLongPtrA(hwnd, 0)); }
bool Multi(HWND hwnd) { return (Style(hwnd) & ES_MULTILINE) != 0; }

size_t SelMin(const EditState& s) { return std::min(s.anchor, s.caret); }
size_t SelMax(const EditState& s) { return std::max(s.anchor, s.caret); }

// Line starts of the text: a line ends at "\r\n" or a lone "\n".
std::vector<size_t> LineStarts(const std::string& t) {
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < t.size(); ++i)
    if (t[i] == '\n') starts.push_back(i + 1);
  return starts;
}
// The length of the line beginning at start, without its line break.
size_t LineLength(const std::string& t, size_t start) {
  size_t end = t.find('\n', start);
  if (end == std::string::npos) end = t.size();
  if (end > start && t[end - 1] == '\r') --end;
  return end - start;
}
size_t LineOf(const std::vector<size_t>& starts, size_t pos) {
  return static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), pos) - starts.begin()) - 1;
}

// What is shown for a run of text: the password character for each byte.
std::string Shown(const EditState& s, const std::string& t) {
  return s.password != 0 ? std::string(t.size(), s.password) : t;
}

int XOf(HDC dc, const EditState& s, size_t lineStart, size_t pos) {
  return Extent(dc, Shown(s, s.text.substr(lineStart, pos - lineStart))).cx;
}

// Runs fn(dc) with the control's font in a screen-compatible device context.
template <typename Fn>
auto WithDc(const EditState& s, Fn fn) {
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, FontOr(s.font));
  auto r = fn(dc);
  SelectObject(dc, old);
  DeleteDC(dc);
  return r;
}

void KeepCaretVisible(HWND hwnd, EditState& s) {
  if (Multi(hwnd)) return;
  RECT rc{};
  GetClientRect(hwnd, &rc);
  const int width = std::max(1, static_cast<int>(rc.right - rc.left) - 2 * kInset);
  const int x = WithDc(s, [&](HDC dc) { return XOf(dc, s, 0, s.caret); });
  if (x - s.scrollX > width) s.scrollX = x - width;
  if (x < s.scrollX) s.scrollX = x;
}

void Changed(HWND hwnd, EditState& s) {
  KeepCaretVisible(hwnd, s);
  InvalidateRect(hwnd, nullptr, TRUE);
}

// Replaces the selection with text (after the field's rules); false when
// nothing could be inserted. A typed character continuing a run of typing
// keeps the undo state of the run's start.
bool Replace(HWND hwnd, EditState& s, std::string text, bool notify, bool typed = false) {
  if (!Multi(hwnd)) {
    const size_t nl = text.find_first_of("\r\n");
    if (nl != std::string::npos) text.resize(nl);
  }
  const size_t lo = SelMin(s);
  const size_t hi = SelMax(s);
  const size_t room = s.limit - std::min(s.limit, s.text.size() - (hi - lo));
  bool cut = false;
  if (text.size() > room) {
    text.resize(room);
    cut = true;
  }
  if (text.empty() && lo == hi) {
    if (cut) Notify(hwnd, EN_MAXTEXT);
    return false;
  }
  if (!typed || !s.typingRun) {
    s.undoText = s.text;
    s.undoAnchor = s.anchor;
    s.undoCaret = s.caret;
    s.canUndo = true;
  }
  s.typingRun = typed;
  s.text.replace(lo, hi - lo, text);
  s.anchor = s.caret = lo + text.size();
  s.modified = true;
  Changed(hwnd, s);
  if (cut) Notify(hwnd, EN_MAXTEXT);
  if (notify) Notify(hwnd, EN_CHANGE);
  return true;
}

// The previous and next caret positions, stepping over a CR LF pair whole.
size_t Prev(const std::string& t, size_t p) {
  if (p == 0) return 0;
  if (p >= 2 && t[p - 1] == '\n' && t[p - 2] == '\r') return p - 2;
  return p - 1;
}
size_t Next(const std::string& t, size_t p) {
  if (p >= t.size()) return t.size();
  if (t[p] == '\r' && p + 1 < t.size() && t[p + 1] == '\n') return p + 2;
  return p + 1;
}

void MoveCaret(HWND hwnd, EditState& s, size_t to, bool extend) {
  s.typingRun = false;
  s.caret = std::min(to, s.text.size());
  if (!extend) s.anchor = s.caret;
  Changed(hwnd, s);
}

// The text position nearest to a point in the client area.
size_t PosAt(HWND hwnd, const EditState& s, int x, int y) {
  return WithDc(s, [&](HDC dc) {
    const std::vector<size_t> starts = LineStarts(s.text);
    size_t line = 0;
    if (Multi(hwnd)) {
      const int h = LineHeight(dc);
      line = static_cast<size_t>(std::clamp((y - kInset) / std::max(h, 1), 0, static_cast<int>(starts.size()) - 1));
    }
    const size_t start = starts[line];
    const size_t len = Multi(hwnd) ? LineLength(s.text, start) : s.text.size();
    const int target = x - kInset + (Multi(hwnd) ? 0 : s.scrollX);
    size_t best = start;
    for (size_t i = 0; i <= len; ++i) {
      const int cx = XOf(dc, s, start, start + i);
      if (cx > target) {
        const int before = XOf(dc, s, start, start + (i > 0 ? i - 1 : 0));
        best = start + ((i > 0 && target - before < cx - target) ? i - 1 : i);
        return best;
      }
      best = start + i;
    }
    return best;
  });
}

void KeyDown(HWND hwnd, EditState& s, WPARAM key) {
  const bool shift = (GetKeyState(VK_SHIFT) & 0x8000) != 0;
  const std::vector<size_t> starts = LineStarts(s.text);
  const size_t line = LineOf(starts, s.caret);
  switch (key) {
    case VK_LEFT:
      if (!shift && s.anchor != s.caret) return MoveCaret(hwnd, s, SelMin(s), false);
      return MoveCaret(hwnd, s, Prev(s.text, s.caret), shift);
    case VK_RIGHT:
      if (!shift && s.anchor != s.caret) return MoveCaret(hwnd, s, SelMax(s), false);
      return MoveCaret(hwnd, s, Next(s.text, s.caret), shift);
    case VK_HOME:
      return MoveCaret(hwnd, s, Multi(hwnd) ? starts[line] : 0, shift);
    case VK_END:
      return MoveCaret(hwnd, s, Multi(hwnd) ? starts[line] + LineLength(s.text, starts[line]) : s.text.size(),
                       shift);
    case VK_UP:
    case VK_DOWN: {
      if (!Multi(hwnd)) return;
      if ((key == VK_UP && line == 0) || (key == VK_DOWN && line + 1 >= starts.size())) return;
      const size_t column = s.caret - starts[line];
      const size_t to = key == VK_UP ? line - 1 : line + 1;
      return MoveCaret(hwnd, s, starts[to] + std::min(column, LineLength(s.text, starts[to])), shift);
    }
    case VK_DELETE:
      if (Style(hwnd) & ES_READONLY) return;
      if (s.anchor == s.caret) s.caret = Next(s.text, s.caret);
      Replace(hwnd, s, std::string(), true);
      return;
    default:
      return;
  }
}

void Char(HWND hwnd, EditState& s, WPARAM ch) {
  const DWORD style = Style(hwnd);
  if (style & ES_READONLY) {
    MessageBeep(0);
    return;
  }
  if (ch == '\b') {
    if (s.anchor == s.caret) s.anchor = Prev(s.text, s.caret);
    Replace(hwnd, s, std::string(), true);
    return;
  }
  if (ch == '\r' || ch == '\n') {
    if (Multi(hwnd)) Replace(hwnd, s, "\r\n", true);
    return;
  }
  if (ch < 0x20 && ch != '\t') return;
  if (ch == '\t' && !Multi(hwnd)) return;
  if ((style & ES_NUMBER) && (ch < '0' || ch > '9')) {
    MessageBeep(0);
    return;
  }
  Replace(hwnd, s, std::string(1, static_cast<char>(ch)), true, true);
}

bool ReadOnly(HWND hwnd) { return (Style(hwnd) & ES_READONLY) != 0; }

// Goes back to the state before the last change; a second undo redoes it.
BOOL Undo(HWND hwnd, EditState& s) {
  if (!s.canUndo || ReadOnly(hwnd)) return FALSE;
  std::swap(s.text, s.undoText);
  std::swap(s.anchor, s.undoAnchor);
  std::swap(s.caret, s.undoCaret);
  s.anchor = std::min(s.anchor, s.text.size());
  s.caret = std::min(s.caret, s.text.size());
  s.typingRun = false;
  s.modified = true;
  Changed(hwnd, s);
  Notify(hwnd, EN_CHANGE);
  return TRUE;
}

// Puts the selection on the clipboard as CF_TEXT; false when there is none,
// the field hides its text, or the clipboard is held by another thread.
bool CopySelection(HWND hwnd, const EditState& s) {
  if (s.password != 0 || s.anchor == s.caret) return false;
  const std::string part = s.text.substr(SelMin(s), SelMax(s) - SelMin(s));
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, part.size() + 1);
  if (block == nullptr) return false;
  auto* bytes = static_cast<char*>(GlobalLock(block));
  std::memcpy(bytes, part.data(), part.size());
  bytes[part.size()] = 0;
  GlobalUnlock(block);
  if (!OpenClipboard(hwnd)) {
    GlobalFree(block);
    return false;
  }
  EmptyClipboard();
  const bool put = SetClipboardData(CF_TEXT, block) != nullptr;
  if (!put) GlobalFree(block);
  CloseClipboard();
  return put;
}

// The clipboard's CF_TEXT, read no further than its block.
bool ClipboardText(HWND hwnd, std::string* text) {
  if (!OpenClipboard(hwnd)) return false;
  bool found = false;
  if (HANDLE block = GetClipboardData(CF_TEXT)) {
    const SIZE_T size = GlobalSize(block);
    if (const auto* bytes = static_cast<const char*>(GlobalLock(block))) {
      const auto* end = static_cast<const char*>(std::memchr(bytes, 0, size));
      text->assign(bytes, end != nullptr ? static_cast<size_t>(end - bytes) : size);
      GlobalUnlock(block);
      found = true;
    }
  }
  CloseClipboard();
  return found;
}

void PaintEdit(HWND hwnd, const EditState& s, HDC dc) {
  RECT rc{};
  GetClientRect(hwnd, &rc);
  const bool readOnly = (Style(hwnd) & ES_READONLY) != 0 || !IsWindowEnabled(hwnd);
  // A read-only or disabled field takes the colours of static text.
  ControlBackground(hwnd, dc, readOnly ? WM_CTLCOLORSTATIC : WM_CTLCOLOREDIT, rc, readOnly ? kFace : kWhite,
                    IsWindowEnabled(hwnd) ? kText : kGreyText);
  const COLORREF textColor = GetTextColor(dc);
  HGDIOBJ old = SelectObject(dc, FontOr(s.font));
  SaveDC(dc);
  IntersectClipRect(dc, rc.left + kInset, rc.top + kInset, rc.right - kInset, rc.bottom - kInset);
  // The text lies over the fill and the selection.
  SetBkMode(dc, TRANSPARENT);
  const int h = LineHeight(dc);
  const std::vector<size_t> starts = LineStarts(s.text);
  const size_t lo = SelMin(s);
  const size_t hi = SelMax(s);
  const size_t lines = Multi(hwnd) ? starts.size() : 1;
  for (size_t i = 0; i < lines; ++i) {
    const size_t start = starts[i];
    const size_t len = Multi(hwnd) ? LineLength(s.text, start) : s.text.size();
    const int x0 = kInset - (Multi(hwnd) ? 0 : s.scrollX);
    const int y = kInset + static_cast<int>(i) * h;
    if (y > rc.bottom) break;
    const std::string shown = Shown(s, s.text.substr(start, len));
    // Selection behind the text, while the field has the focus.
    if (s.focused && lo != hi && hi >= start && lo <= start + len) {
      const size_t a = std::max(lo, start) - start;
      const size_t b = std::min(hi, start + len) - start;
      const int xa = Extent(dc, shown.substr(0, a)).cx;
      const int xb = Extent(dc, shown.substr(0, b)).cx;
      Fill(dc, RECT{x0 + xa, y, x0 + xb, y + h}, kHighlight);
    }
    SetTextColor(dc, textColor);
    if (!shown.empty()) TextOutA(dc, x0, y, shown.data(), static_cast<int>(shown.size()));
    if (s.focused && s.caret >= start && s.caret <= start + len && lo == hi) {
      const int xc = x0 + Extent(dc, shown.substr(0, s.caret - start)).cx;
      Fill(dc, RECT{xc, y, xc + 1, y + h}, kText);
    }
  }
  RestoreDC(dc, -1);
  SelectObject(dc, old);
}

LRESULT EditProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  EditState* s = State(hwnd);
  if (msg == WM_NCCREATE) {
    auto* st = new EditState;
    const auto* cs = reinterpret_cast<const CREATESTRUCTA*>(lParam);
    if (cs != nullptr && cs->lpszName != nullptr) st->text = cs->lpszName;
    if (cs != nullptr && (static_cast<DWORD>(cs->style) & ES_PASSWORD)) st->password = '*';
    if (cs != nullptr && !(static_cast<DWORD>(cs->style) & ES_MULTILINE)) {
      const size_t nl = st->text.find_first_of("\r\n");
      if (nl != std::string::npos) st->text.resize(nl);
    }
    SetWindowLongPtrA(hwnd, 0, reinterpret_cast<LONG_PTR>(st));
    return TRUE;
  }
  if (s == nullptr) return DefWindowProcA(hwnd, msg, wParam, lParam);
  if (LRESULT answer = 0; stdctl_common::PaintAndFontMessage(
          hwnd, msg, wParam, lParam, *s, [&](HDC dc) { PaintEdit(hwnd, *s, dc); }, &answer))
    return answer;
  switch (msg) {
    case WM_DESTROY:
      if (GetCapture() == hwnd) ReleaseCapture();
      SetWindowLongPtrA(hwnd, 0, 0);
      delete s;
      return 0;
    case WM_SETTEXT: {
      const char* t = reinterpret_cast<const char*>(lParam);
      s->anchor = 0;
      s->caret = s->text.size();
      Replace(hwnd, *s, t != nullptr ? t : "", false);
      if (t == nullptr || *t == 0) Changed(hwnd, *s);
      // New text starts a new history.
      s->canUndo = false;
      s->typingRun = false;
      s->anchor = s->caret = 0;
      s->scrollX = 0;
      s->modified = false;
      Notify(hwnd, EN_CHANGE);
      return TRUE;
    }
    case WM_GETTEXT: {
      if (wParam == 0 || lParam == 0) return 0;
      const size_t n = std::min(s->text.size(), static_cast<size_t>(wParam) - 1);
      std::memcpy(reinterpret_cast<char*>(lParam), s->text.data(), n);
      reinterpret_cast<char*>(lParam)[n] = 0;
      return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH:
      return static_cast<LRESULT>(s->text.size());
    case WM_SETFOCUS:
      s->focused = true;
      InvalidateRect(hwnd, nullptr, TRUE);
      Notify(hwnd, EN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      s->focused = false;
      InvalidateRect(hwnd, nullptr, TRUE);
      Notify(hwnd, EN_KILLFOCUS);
      return 0;
    case WM_LBUTTONDOWN: {
      if (GetFocus() != hwnd) SetFocus(hwnd);
      const size_t p = PosAt(hwnd, *s, static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam)));
      MoveCaret(hwnd, *s, p, (wParam & 0x0004u) != 0);  // MK_SHIFT extends
      s->dragging = true;
      SetCapture(hwnd);
      return 0;
    }
    case WM_MOUSEMOVE:
      if (s->dragging)
        MoveCaret(hwnd, *s, PosAt(hwnd, *s, static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))),
                  true);
      return 0;
    case WM_LBUTTONUP:
      s->dragging = false;
      if (GetCapture() == hwnd) ReleaseCapture();
      return 0;
    case WM_KEYDOWN:
      KeyDown(hwnd, *s, wParam);
      return 0;
    case WM_CHAR:
      // Ctrl+C, Ctrl+V, Ctrl+X and Ctrl+Z arrive as control characters.
      if (wParam == 0x03) return SendMessageA(hwnd, WM_COPY, 0, 0);
      if (wParam == 0x16) return SendMessageA(hwnd, WM_PASTE, 0, 0);
      if (wParam == 0x18) return SendMessageA(hwnd, WM_CUT, 0, 0);
      if (wParam == 0x1A) return SendMessageA(hwnd, WM_UNDO, 0, 0);
      Char(hwnd, *s, wParam);
      return 0;
    case EM_GETSEL: {
      const auto lo = static_cast<DWORD>(SelMin(*s));
      const auto hi = static_cast<DWORD>(SelMax(*s));
      if (wParam != 0) *reinterpret_cast<DWORD*>(wParam) = lo;
      if (lParam != 0) *reinterpret_cast<DWORD*>(lParam) = hi;
      return MAKELONG(std::min<DWORD>(lo, 0xFFFF), std::min<DWORD>(hi, 0xFFFF));
    }
    case EM_SETSEL: {
      // A start of -1 removes the selection; an end of -1 (or past the
      // text) reaches the end.
      const auto start = static_cast<long long>(static_cast<int>(wParam));
      const auto end = static_cast<long long>(static_cast<int>(lParam));
      const auto size = static_cast<long long>(s->text.size());
      if (start < 0) {
        s->anchor = s->caret;
      } else {
        s->anchor = static_cast<size_t>(std::min(start, size));
        s->caret = static_cast<size_t>(end < 0 ? size : std::min(end, size));
      }
      Changed(hwnd, *s);
      return 0;
    }
    case EM_REPLACESEL:
      // wParam FALSE: the replacement cannot be undone.
      Replace(hwnd, *s, lParam != 0 ? reinterpret_cast<const char*>(lParam) : "", true);
      if (wParam == 0) s->canUndo = false;
      return 0;
    case EM_GETLINECOUNT:
      return Multi(hwnd) ? static_cast<LRESULT>(LineStarts(s->text).size()) : 1;
    case EM_LINEINDEX: {
      const std::vector<size_t> starts = LineStarts(s->text);
      const auto line = static_cast<int>(wParam);
      if (!Multi(hwnd)) return line <= 0 ? 0 : -1;
      if (line < 0) return static_cast<LRESULT>(starts[LineOf(starts, s->caret)]);
      return static_cast<size_t>(line) < starts.size() ? static_cast<LRESULT>(starts[static_cast<size_t>(line)]) : -1;
    }
    case EM_LINEFROMCHAR: {
      if (!Multi(hwnd)) return 0;
      const std::vector<size_t> starts = LineStarts(s->text);
      const auto at = static_cast<int>(wParam);
      return static_cast<LRESULT>(LineOf(starts, at < 0 ? s->caret : std::min<size_t>(static_cast<size_t>(at), s->text.size())));
    }
    case EM_LINELENGTH: {
      // The length of the line holding the character (single-line: the
      // whole text).
      if (!Multi(hwnd)) return static_cast<LRESULT>(s->text.size());
      const std::vector<size_t> starts = LineStarts(s->text);
      const auto at = static_cast<int>(wParam);
      const size_t pos = at < 0 ? s->caret : std::min<size_t>(static_cast<size_t>(at), s->text.size());
      return static_cast<LRESULT>(LineLength(s->text, starts[LineOf(starts, pos)]));
    }
    case EM_GETLINE: {
      // The buffer's first WORD gives its size; the line is copied without
      // a terminating NUL.
      if (lParam == 0) return 0;
      const std::vector<size_t> starts = LineStarts(s->text);
      const size_t line = Multi(hwnd) ? static_cast<size_t>(wParam) : 0;
      if (line >= starts.size()) return 0;
      WORD room = 0;
      std::memcpy(&room, reinterpret_cast<const void*>(lParam), sizeof room);
      const size_t n = std::min<size_t>(room, Multi(hwnd) ? LineLength(s->text, starts[line]) : s->text.size());
      std::memcpy(reinterpret_cast<char*>(lParam), s->text.data() + starts[line], n);
      return static_cast<LRESULT>(n);
    }
    case EM_LIMITTEXT:
      s->limit = wParam == 0 ? kDefaultLimit : static_cast<size_t>(wParam);
      return 0;
    case EM_GETLIMITTEXT:
      return static_cast<LRESULT>(s->limit);
    case EM_CANUNDO:
      return s->canUndo ? TRUE : FALSE;
    case EM_EMPTYUNDO:
      s->canUndo = false;
      s->typingRun = false;
      return 0;
    case EM_UNDO:
    case WM_UNDO:
      return Undo(hwnd, *s);
    case WM_COPY:
      CopySelection(hwnd, *s);
      return 0;
    case WM_CUT:
      if (!ReadOnly(hwnd) && CopySelection(hwnd, *s)) Replace(hwnd, *s, std::string(), true);
      return 0;
    case WM_CLEAR:
      if (!ReadOnly(hwnd) && s->anchor != s->caret) Replace(hwnd, *s, std::string(), true);
      return 0;
    case WM_PASTE: {
      std::string text;
      if (!ReadOnly(hwnd) && ClipboardText(hwnd, &text)) Replace(hwnd, *s, text, true);
      return 0;
    }
    case EM_GETMODIFY:
      return s->modified ? TRUE : FALSE;
    case EM_SETMODIFY:
      s->modified = wParam != 0;
      return 0;
    case EM_SETPASSWORDCHAR:
      s->password = static_cast<char>(wParam);
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case EM_GETPASSWORDCHAR:
      return static_cast<unsigned char>(s->password);
    case EM_SETREADONLY: {
      const auto style = static_cast<DWORD>(GetWindowLongPtrA(hwnd, GWL_STYLE));
      SetWindowLongPtrA(hwnd, GWL_STYLE,
                        static_cast<LONG_PTR>(wParam != 0 ? (style | ES_READONLY) : (style & ~ES_READONLY)));
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
    case WM_GETDLGCODE: {
      LRESULT code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
      if (!Multi(hwnd)) return code;
      // A multi-line field takes Enter only with ES_WANTRETURN; Tab and
      // Escape stay with the dialog.
      const auto* m = reinterpret_cast<const MSG*>(lParam);
      const bool enter = m != nullptr && ((m->message == WM_KEYDOWN && m->wParam == VK_RETURN) ||
                                          (m->message == WM_CHAR && m->wParam == '\r'));
      if (enter && (Style(hwnd) & ES_WANTRETURN)) code |= DLGC_WANTMESSAGE;
      return code;
    }
    default:
      break;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

}  // namespace edit_impl

namespace plat::controls_detail {
BOOL RegisterEdit() { return RegisterOne(WC_EDITA, edit_impl::EditProc); }
}  // namespace plat::controls_detail
