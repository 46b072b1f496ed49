// The trackbar control ("msctls_trackbar32"): range, position, steps,
// selection and ticks; keys, clicks and thumb drags; plain painting.
#include <plat/gdi.h>
#include <plat/trackbar.h>

#include <algorithm>
#include <set>
#include <vector>

#ifndef WM_PRINTCLIENT
#define WM_PRINTCLIENT 0x0318u
#endif

namespace trackbar_impl {

constexpr int kBarInset = 8;      // channel ends from the control's edges
constexpr int kThumbHalf = 5;     // thumb: 11 pixels across the channel's direction
constexpr int kThumbLength = 18;  // and this long across it
constexpr int kChannelTop = 9;
constexpr int kChannelThickness = 4;
constexpr COLORREF kBarFace = 0x00F0F0F0u;
constexpr COLORREF kBarEdge = 0x00A0A0A0u;
constexpr COLORREF kBarChannel = 0x00FFFFFFu;
constexpr COLORREF kBarSelection = 0x00D77800u;
constexpr COLORREF kBarThumb = 0x00E0E0E0u;
constexpr COLORREF kBarThumbEdge = 0x00707070u;
constexpr COLORREF kBarTick = 0x00000000u;

// One state exists per window. WM_NCCREATE allocates it and keeps its address in the window's
// extra bytes, and WM_DESTROY frees it. The range setters clamp pos again, so a shrinking range
// pulls the thumb along.
struct BarState {
  LONG min = 0;
  LONG max = 100;
  LONG pos = 0;
  LONG line = 1;
  LONG page = 20;
  // A start of -1 means no selection. PaintInto also draws nothing unless selEnd is greater than
  // selStart.
  LONG selStart = -1;
  LONG selEnd = -1;
  LONG freq = 1;
  // Holds interior ticks only, since the two range ends are added where they are drawn or counted.
  std::set<LONG> ticks;  // set by TBM_SETTIC
  // Set by a press on the thumb and cleared by button up; only while it is set do mouse moves
  // change the position.
  bool dragging = false;
  HFONT font = nullptr;
};

// Null before WM_NCCREATE and after WM_DESTROY; TrackBarProc then leaves the message to
// DefWindowProcA.
BarState* Bar(HWND hwnd) { return reinterpret_cast<BarState*>(GetWindowLongPtrA(hwnd, 0)); }
bool Vertical(HWND hwnd) { return (GetWindowLongPtrA(hwnd, GWL_STYLE) & TBS_VERT) != 0; }

// Geometry in a frame where the channel runs along x; vertical bars swap.
struct BarFrame {
  int length;  // along the channel
  int across;
};
BarFrame Frame(HWND hwnd) {
  RECT rc{};
  GetClientRect(hwnd, &rc);
  const int w = rc.right - rc.left;
  const int h = rc.bottom - rc.top;
  return Vertical(hwnd) ? BarFrame{h, w} : BarFrame{w, h};
}
// Swaps x and y for a vertical bar, so all layout can be written once for the horizontal case: {8,
// 9, 92, 13} becomes {9, 8, 13, 92}.
RECT Oriented(HWND hwnd, RECT r) { return Vertical(hwnd) ? RECT{r.top, r.left, r.bottom, r.right} : r; }

// Maps a value to a pixel along the channel. With length 116 the span is 100, so value 25 in
// 0..100 lands at 8 + 25 = 33. The product is taken in 64 bits because a wide range times the span
// can exceed 32.
int Offset(const BarState& s, const BarFrame& f, LONG value) {
  const int span = std::max(f.length - 2 * kBarInset, 0);
  // An empty range would divide by zero below; the thumb rests at the channel's start instead.
  if (s.max <= s.min) return kBarInset;
  return kBarInset + static_cast<int>(static_cast<long long>(value - s.min) * span / (s.max - s.min));
}

// The inverse of Offset, rounded to the nearest value. With length 216 (span 200) and range 0..10,
// values 2 and 3 sit at pixels 48 and 68; pixel 57 gives 590 / 200 = 2 and pixel 58 gives 600 /
// 200 = 3.
LONG ValueAt(const BarState& s, const BarFrame& f, int along) {
  // The span is a divisor here, so it is at least 1 even when the control is narrower than its two
  // insets.
  const int span = std::max(f.length - 2 * kBarInset, 1);
  const long long d = static_cast<long long>(along - kBarInset) * (s.max - s.min);
  // Integer division truncates toward zero, so a negative distance is negated first to round the
  // same way as a positive one.
  const long long v = s.min + (d >= 0 ? (d + span / 2) / span : -((-d + span / 2) / span));
  return static_cast<LONG>(std::clamp<long long>(v, s.min, s.max));
}

RECT ChannelRect(HWND hwnd, const BarState&) {
  const BarFrame f = Frame(hwnd);
  return Oriented(hwnd, RECT{kBarInset, kChannelTop, std::max(f.length - kBarInset, kBarInset),
                             kChannelTop + kChannelThickness});
}

// Serves painting, hit testing and TBM_GETTHUMBRECT alike, so the thumb is grabbed exactly where
// it is drawn. Across the channel it spans 2 to 20, centred on the channel's middle at 11.
RECT ThumbRect(HWND hwnd, const BarState& s) {
  const int c = Offset(s, Frame(hwnd), s.pos);
  const int middle = kChannelTop + kChannelThickness / 2;
  return Oriented(hwnd, RECT{c - kThumbHalf, middle - kThumbLength / 2, c + kThumbHalf + 1,
                             middle - kThumbLength / 2 + kThumbLength});
}

// The minimum and maximum can be set one at a time and may cross for a while. std::clamp needs
// ordered bounds, so a crossed range such as 50..40 yields the minimum, 50.
LONG Clamp(const BarState& s, LONG v) { return std::clamp(v, s.min, std::max(s.min, s.max)); }

// Returns the interior ticks in ascending order without duplicates: range 0..100 with frequency 25
// gives 25, 50, 75, and a tick also set by hand at 50 appears once.
std::vector<LONG> Ticks(HWND hwnd, const BarState& s) {
  std::vector<LONG> out;
  if (GetWindowLongPtrA(hwnd, GWL_STYLE) & TBS_NOTICKS) return out;
  std::set<LONG> all;
  // The range may have changed since a tick was set. Ticks now outside it are skipped but stay
  // stored, so they return if the range widens again.
  for (LONG t : s.ticks)
    if (t > s.min && t < s.max) all.insert(t);
  // A frequency of zero would never advance the loop. The 64-bit counter keeps the last step from
  // overflowing near the top of LONG.
  if ((GetWindowLongPtrA(hwnd, GWL_STYLE) & TBS_AUTOTICKS) && s.freq > 0)
    for (long long t = static_cast<long long>(s.min) + s.freq; t < s.max; t += s.freq) all.insert(static_cast<LONG>(t));
  out.assign(all.begin(), all.end());
  return out;
}

// The high word carries only 16 bits of the value, and the key and page notices pass 0 there, so a
// parent reads the full position with TBM_GETPOS.
void Tell(HWND hwnd, int code, LONG value) {
  HWND parent = GetParent(hwnd);
  if (parent == nullptr) return;
  SendMessageA(parent, Vertical(hwnd) ? WM_VSCROLL : WM_HSCROLL, MAKELONG(code, value),
               reinterpret_cast<LPARAM>(hwnd));
}

void Redraw(HWND hwnd, WPARAM redraw) {
  if (redraw) InvalidateRect(hwnd, nullptr, TRUE);
}

void Fill(HDC dc, RECT r, COLORREF c) {
  HBRUSH b = CreateSolidBrush(c);
  FillRect(dc, &r, b);
  DeleteObject(b);
}

void Boxed(HDC dc, RECT r, COLORREF face, COLORREF edge) {
  Fill(dc, r, edge);
  Fill(dc, RECT{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1}, face);
}

// Later fills cover earlier ones, so the order matters: background, channel, selection, ticks, and
// the thumb last.
void PaintInto(HWND hwnd, const BarState& s, HDC dc) {
  RECT rc{};
  GetClientRect(hwnd, &rc);
  Fill(dc, rc, kBarFace);
  const RECT channel = ChannelRect(hwnd, s);
  Boxed(dc, channel, kBarChannel, kBarEdge);
  const LONG style = static_cast<LONG>(GetWindowLongPtrA(hwnd, GWL_STYLE));
  const BarFrame f = Frame(hwnd);
  if ((style & TBS_ENABLESELRANGE) && s.selStart >= 0 && s.selEnd > s.selStart) {
    // The ends are clamped for drawing only; the stored selection keeps the caller's values. The
    // one-pixel inset leaves the channel's edge visible.
    const RECT sel = Oriented(hwnd, RECT{Offset(s, f, Clamp(s, s.selStart)), kChannelTop + 1,
                                         Offset(s, f, Clamp(s, s.selEnd)) + 1, kChannelTop + kChannelThickness - 1});
    Fill(dc, sel, kBarSelection);
  }
  // Works out to 22, two pixels below the thumb's lower edge at 20.
  const int tickTop = kChannelTop + kChannelThickness / 2 - kThumbLength / 2 + kThumbLength + 2;
  std::vector<LONG> ticks = Ticks(hwnd, s);
  if (!(style & TBS_NOTICKS)) {
    ticks.insert(ticks.begin(), s.min);
    ticks.push_back(s.max);
  }
  for (LONG t : ticks) {
    const int at = Offset(s, f, t);
    Fill(dc, Oriented(hwnd, RECT{at, tickTop, at + 1, tickTop + 3}), kBarTick);
  }
  if (!(style & TBS_NOTHUMB)) Boxed(dc, ThumbRect(hwnd, s), kBarThumb, kBarThumbEdge);
}

// The position is stored before the parent is told, so TBM_GETPOS inside its handler already gives
// the new one. Tell stays last because the handler may destroy the control and with it s.
void MoveBy(HWND hwnd, BarState& s, int code, LONG to) {
  s.pos = Clamp(s, to);
  InvalidateRect(hwnd, nullptr, TRUE);
  Tell(hwnd, code, 0);
}

LRESULT TrackBarProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCCREATE) {
    SetWindowLongPtrA(hwnd, 0, reinterpret_cast<LONG_PTR>(new BarState()));
    return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
  BarState* s = Bar(hwnd);
  if (s == nullptr) return DefWindowProcA(hwnd, msg, wParam, lParam);
  switch (msg) {
    case WM_DESTROY:  // the last message that still reaches the window's extra bytes
      // Cleared before the delete so that later messages, such as WM_NCDESTROY, find null rather
      // than freed memory.
      SetWindowLongPtrA(hwnd, 0, 0);
      delete s;
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps{};
      if (HDC dc = BeginPaint(hwnd, &ps)) PaintInto(hwnd, *s, dc);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_PRINTCLIENT:
      if (wParam != 0) PaintInto(hwnd, *s, reinterpret_cast<HDC>(wParam));
      return 0;
    case 0x0030u:  // WM_SETFONT
      s->font = reinterpret_cast<HFONT>(wParam);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(s->font);
    case WM_GETDLGCODE:
      // Without this a dialog would take the arrow keys to move the focus.
      return DLGC_WANTARROWS;
    case WM_KEYDOWN:
      switch (wParam) {
        case VK_LEFT:
        case VK_UP:
          MoveBy(hwnd, *s, TB_LINEUP, s->pos - s->line);
          return 0;
        case VK_RIGHT:
        case VK_DOWN:
          MoveBy(hwnd, *s, TB_LINEDOWN, s->pos + s->line);
          return 0;
        case VK_PRIOR:
          MoveBy(hwnd, *s, TB_PAGEUP, s->pos - s->page);
          return 0;
        case VK_NEXT:
          MoveBy(hwnd, *s, TB_PAGEDOWN, s->pos + s->page);
          return 0;
        case VK_HOME:
          MoveBy(hwnd, *s, TB_TOP, s->min);
          return 0;
        case VK_END:
          MoveBy(hwnd, *s, TB_BOTTOM, s->max);
          return 0;
        default:
          break;
      }
      break;
    case WM_KEYUP:
      if (wParam == VK_LEFT || wParam == VK_UP || wParam == VK_RIGHT || wParam == VK_DOWN || wParam == VK_PRIOR ||
          wParam == VK_NEXT || wParam == VK_HOME || wParam == VK_END) {
        Tell(hwnd, TB_ENDTRACK, 0);
        return 0;
      }
      break;
    case WM_LBUTTONDOWN: {
      SetFocus(hwnd);
      // The casts keep the sign, as client coordinates can be negative.
      const POINT p{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
      const RECT thumb = ThumbRect(hwnd, *s);
      if (p.x >= thumb.left && p.x < thumb.right && p.y >= thumb.top && p.y < thumb.bottom) {
        s->dragging = true;
        return 0;
      }
      const int along = Vertical(hwnd) ? p.y : p.x;
      const int at = Offset(*s, Frame(hwnd), s->pos);
      // A click off the thumb moves one page toward the pointer, not to it.
      if (along < at) MoveBy(hwnd, *s, TB_PAGEUP, s->pos - s->page);
      else MoveBy(hwnd, *s, TB_PAGEDOWN, s->pos + s->page);
      return 0;
    }
    case WM_MOUSEMOVE:
      if (s->dragging) {
        const int along = Vertical(hwnd) ? static_cast<short>(HIWORD(lParam)) : static_cast<short>(LOWORD(lParam));
        const LONG v = ValueAt(*s, Frame(hwnd), along);
        // Only a changed value repaints, but the parent hears TB_THUMBTRACK on every move of the
        // drag.
        if (v != s->pos) {
          s->pos = v;
          InvalidateRect(hwnd, nullptr, TRUE);
        }
        Tell(hwnd, TB_THUMBTRACK, s->pos);
      }
      return 0;
    case WM_LBUTTONUP:
      if (s->dragging) {
        s->dragging = false;
        Tell(hwnd, TB_THUMBPOSITION, s->pos);
      }
      Tell(hwnd, TB_ENDTRACK, 0);
      return 0;
    case TBM_GETPOS:
      return s->pos;
    case TBM_GETRANGEMIN:
      return s->min;
    case TBM_GETRANGEMAX:
      return s->max;
    case TBM_SETPOS:
      s->pos = Clamp(*s, static_cast<LONG>(lParam));
      Redraw(hwnd, wParam);
      return 0;
    case TBM_SETRANGE:
      // Both halves are signed 16-bit values, so -10..10 works; wider limits need TBM_SETRANGEMIN
      // and TBM_SETRANGEMAX.
      s->min = static_cast<short>(LOWORD(lParam));
      s->max = static_cast<short>(HIWORD(lParam));
      s->pos = Clamp(*s, s->pos);
      Redraw(hwnd, wParam);
      return 0;
    case TBM_SETRANGEMIN:
      s->min = static_cast<LONG>(lParam);
      s->pos = Clamp(*s, s->pos);
      Redraw(hwnd, wParam);
      return 0;
    case TBM_SETRANGEMAX:
      s->max = static_cast<LONG>(lParam);
      s->pos = Clamp(*s, s->pos);
      Redraw(hwnd, wParam);
      return 0;
    case TBM_SETTIC: {
      const LONG t = static_cast<LONG>(lParam);
      if (t <= s->min || t >= s->max) return FALSE;
      s->ticks.insert(t);
      return TRUE;
    }
    case TBM_CLEARTICS:
      s->ticks.clear();
      Redraw(hwnd, wParam);
      return 0;
    case TBM_SETTICFREQ:
      s->freq = static_cast<LONG>(wParam);
      return 0;
    case TBM_GETNUMTICS:
      if (GetWindowLongPtrA(hwnd, GWL_STYLE) & TBS_NOTICKS) return 0;
      // The 2 stands for the range ends, which Ticks leaves out: 0..100 with frequency 25 counts 3
      // + 2 = 5.
      return static_cast<LRESULT>(Ticks(hwnd, *s).size()) + 2;
    case TBM_GETTIC: {
      const std::vector<LONG> ticks = Ticks(hwnd, *s);
      // The index is zero-based over interior ticks, so 0 is the first one after the minimum.
      return wParam < ticks.size() ? ticks[wParam] : -1;
    }
    case TBM_SETSEL:
      s->selStart = static_cast<short>(LOWORD(lParam));
      s->selEnd = static_cast<short>(HIWORD(lParam));
      Redraw(hwnd, wParam);
      return 0;
    case TBM_SETSELSTART:
      s->selStart = static_cast<LONG>(lParam);
      Redraw(hwnd, wParam);
      return 0;
    case TBM_SETSELEND:
      s->selEnd = static_cast<LONG>(lParam);
      Redraw(hwnd, wParam);
      return 0;
    case TBM_GETSELSTART:
      return s->selStart;
    case TBM_GETSELEND:
      return s->selEnd;
    case TBM_CLEARSEL:
      s->selStart = s->selEnd = -1;
      Redraw(hwnd, wParam);
      return 0;
    case TBM_SETPAGESIZE: {
      const LONG old = s->page;
      s->page = static_cast<LONG>(lParam);
      return old;
    }
    case TBM_GETPAGESIZE:
      return s->page;
    case TBM_SETLINESIZE: {
      const LONG old = s->line;
      s->line = static_cast<LONG>(lParam);
      return old;
    }
    case TBM_GETLINESIZE:
      return s->line;
    case TBM_GETTHUMBRECT:
      if (lParam != 0) *reinterpret_cast<RECT*>(lParam) = ThumbRect(hwnd, *s);
      return 0;
    case TBM_GETCHANNELRECT:
      if (lParam != 0) *reinterpret_cast<RECT*>(lParam) = ChannelRect(hwnd, *s);
      return 0;
    default:
      break;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

}  // namespace trackbar_impl

BOOL plat::RegisterTrackBarClass() {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_DBLCLKS;
  wc.lpfnWndProc = trackbar_impl::TrackBarProc;
  // Room for the one pointer that Bar reads at offset 0.
  wc.cbWndExtra = sizeof(void*);
  wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  wc.lpszClassName = TRACKBAR_CLASSA;
  if (RegisterClassExA(&wc) != 0) return TRUE;
  // A repeated registration counts as success, so callers may register more than once.
  return GetLastError() == ERROR_CLASS_ALREADY_EXISTS ? TRUE : FALSE;
}
