// The header control: items, geometry, hit testing, the user's clicks and
// divider drags with their notices to the parent, and painting. Notices go
// out for user input only, never for the message that changed an item.
// The window manager has no mouse capture, so a drag follows the mouse
// messages that reach the control itself.
#include <plat/header.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One column of the header. Its place in the vector is its item index and also its left-to-right
// order; no position is stored, so edges are summed from the widths each time. CopyIn keeps width
// at 0 or more. The defaults stand for any field an insert leaves out of its mask.
struct HeaderColumn {
  std::string text;
  int width = 0;
  int fmt = HDF_LEFT | HDF_STRING;
  LPARAM param = 0;
};

// Per-window state, allocated in WM_NCCREATE, kept in the window's extra bytes and freed in
// WM_DESTROY. pressed and tracking are indices into columns with -1 for none, so deleting a column
// has to adjust both.
struct HeaderState {
  std::vector<HeaderColumn> columns;
  HFONT font = nullptr;
  int pressed = -1;  // item under a held button (HDS_BUTTONS)
  int tracking = -1;  // item whose divider is dragged
  int trackStartX = 0;
  int trackStartWidth = 0;
  // The last width the parent let through during the drag. EndTrack applies this one, not the
  // width at the latest mouse position.
  int trackWidth = 0;
};

// Null before WM_NCCREATE and after WM_DESTROY. Handlers also compare the result with their own s
// after a notice, to learn whether the parent destroyed the window, without touching freed memory.
HeaderState* StateOf(HWND hwnd) { return reinterpret_cast<HeaderState*>(GetWindowLongPtrA(hwnd, 0)); }

int ClientHeight(HWND hwnd) {
  RECT r{};
  GetClientRect(hwnd, &r);
  return r.bottom - r.top;
}

// Column edges add up in 64 bits: widths come from callers unchecked.
LONG ClampEdge(long long x) { return static_cast<LONG>(std::clamp<long long>(x, 0, INT32_MAX)); }

// The index must be valid; callers check it. With widths 50 and 30, item 1 spans 50 to 80. Both
// edges are clamped after the 64-bit sum, so columns beyond the LONG range come out empty instead
// of wrapping to negative positions.
RECT ItemRect(HWND hwnd, const HeaderState& s, int index) {
  long long left = 0;
  for (int i = 0; i < index; ++i) left += s.columns[static_cast<size_t>(i)].width;
  return RECT{ClampEdge(left), 0, ClampEdge(left + s.columns[static_cast<size_t>(index)].width), ClientHeight(hwnd)};
}

// Returns the item index or -1 and fills in flags and iItem to match. A point outside the client
// area can carry two flags, such as HHT_TOLEFT with HHT_ABOVE, and is never matched to an item.
int HitTest(HWND hwnd, const HeaderState& s, HDHITTESTINFO* info) {
  RECT client{};
  GetClientRect(hwnd, &client);
  const POINT pt = info->pt;
  info->flags = 0;
  info->iItem = -1;
  if (pt.x < client.left) info->flags |= HHT_TOLEFT;
  if (pt.x >= client.right) info->flags |= HHT_TORIGHT;
  if (pt.y < client.top) info->flags |= HHT_ABOVE;
  if (pt.y >= client.bottom) info->flags |= HHT_BELOW;
  if (info->flags != 0) return -1;
  // Dividers first, the last one whose grip holds the point winning, so a
  // column dragged down to width 0 can still be widened again.
  long long right = 0;
  // Starts at the right edge of the last column and steps back one width per turn. With widths 50
  // and 0 both dividers lie at x = 50, and the scan reaches item 1 first, so the empty column is
  // the one picked.
  for (const HeaderColumn& c : s.columns) right += c.width;
  for (int i = static_cast<int>(s.columns.size()) - 1; i >= 0; --i) {
    if (pt.x >= right - plat::kHeaderDividerGrip && pt.x < right + plat::kHeaderDividerGrip) {
      info->flags = HHT_ONDIVIDER;
      info->iItem = i;
      return i;
    }
    right -= s.columns[static_cast<size_t>(i)].width;
  }
  long long left = 0;
  for (size_t i = 0; i < s.columns.size(); ++i) {
    const long long w = s.columns[i].width;
    // The range is half open: a shared edge belongs to the column on its right, and a column of
    // width 0 never matches here.
    if (pt.x >= left && pt.x < left + w) {
      info->flags = HHT_ONHEADER;
      info->iItem = static_cast<int>(i);
      return info->iItem;
    }
    left += w;
  }
  // Inside the client area but right of the last column.
  info->flags = HHT_NOWHERE;
  return -1;
}

// Sends synchronously and returns the parent's answer, or 0 without a parent, which the drag code
// reads as consent. The parent may delete columns or destroy the window before this returns, so
// callers must check the state again before using it.
LRESULT Notify(HWND hwnd, UINT code, int item, HDITEMA* pitem) {
  NMHEADERA nm{};
  nm.hdr.hwndFrom = hwnd;
  nm.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(hwnd));
  nm.hdr.code = code;
  nm.iItem = item;
  nm.iButton = 0;
  nm.pitem = pitem;
  HWND parent = GetParent(hwnd);
  if (parent == nullptr) return 0;
  return SendMessageA(parent, WM_NOTIFY, nm.hdr.idFrom, reinterpret_cast<LPARAM>(&nm));
}

// The item lives on this stack frame, so the parent may read it only while it handles the notice.
LRESULT NotifyWidth(HWND hwnd, UINT code, int item, int width) {
  HDITEMA it{};
  it.mask = HDI_WIDTH;
  it.cxy = width;
  return Notify(hwnd, code, item, &it);
}

// Only fields named in the mask change, which lets HDM_SETITEMA update one field and leave the
// rest. A null text pointer with HDI_TEXT clears the text.
void CopyIn(HeaderColumn* c, const HDITEMA& it) {
  if (it.mask & HDI_WIDTH) c->width = std::max(0, it.cxy);
  if (it.mask & HDI_TEXT) c->text = it.pszText != nullptr ? it.pszText : "";
  if (it.mask & HDI_FORMAT) c->fmt = it.fmt;
  if (it.mask & HDI_LPARAM) c->param = it.lParam;
}

void CopyOut(const HeaderColumn& c, int index, HDITEMA* it) {
  if (it->mask & HDI_WIDTH) it->cxy = c.width;
  if (it->mask & HDI_FORMAT) it->fmt = c.fmt;
  if (it->mask & HDI_LPARAM) it->lParam = c.param;
  if (it->mask & HDI_ORDER) it->iOrder = index;
  if ((it->mask & HDI_TEXT) && it->pszText != nullptr && it->cchTextMax > 0) {
    // Leaves room for the terminating NUL: with cchTextMax 5, "Quantity" comes back as "Quan".
    const size_t n = std::min(c.text.size(), static_cast<size_t>(it->cchTextMax - 1));
    std::memcpy(it->pszText, c.text.data(), n);
    it->pszText[n] = '\0';
  }
}

int RowHeight(HWND hwnd, const HeaderState& s) {
  if (GetWindowLongPtrA(hwnd, GWL_STYLE) & HDS_HIDDEN) return 0;
  int text = 13;  // the default GUI font's cell
  if (s.font != nullptr) {
    LOGFONTA lf{};
    // lfHeight is negative when it gives a character height and positive for a cell height; its
    // size is used either way. A height of -11 gives a row of 18, and no font gives 20.
    if (GetObjectA(s.font, sizeof lf, &lf) != 0 && lf.lfHeight != 0) text = lf.lfHeight < 0 ? -lf.lfHeight : lf.lfHeight;
  }
  return text + 7;
}

void Paint(HWND hwnd, HeaderState* s, HDC dc) {
  RECT client{};
  GetClientRect(hwnd, &client);
  HBRUSH face = CreateSolidBrush(RGB(240, 240, 240));
  HBRUSH line = CreateSolidBrush(RGB(160, 160, 160));
  FillRect(dc, &client, face);
  HGDIOBJ oldFont = s->font != nullptr ? SelectObject(dc, s->font) : nullptr;
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(0, 0, 0));
  HWND parent = GetParent(hwnd);
  for (size_t i = 0; i < s->columns.size(); ++i) {
    const HeaderColumn& c = s->columns[i];
    RECT r = ItemRect(hwnd, *s, static_cast<int>(i));
    // Skips columns of width 0 and those whose clamped edges coincide; otherwise the separator
    // would be drawn one pixel to the left, over the previous column.
    if (r.right <= r.left) continue;
    // The parent paints the whole item, separator included. Without a parent the item falls
    // through to the normal text drawing.
    if ((c.fmt & HDF_OWNERDRAW) && parent != nullptr) {
      DRAWITEMSTRUCT di{};
      di.CtlType = ODT_HEADER;
      di.CtlID = static_cast<UINT>(GetDlgCtrlID(hwnd));
      di.itemID = static_cast<UINT>(i);
      di.itemAction = ODA_DRAWENTIRE;
      di.itemState = static_cast<int>(i) == s->pressed ? ODS_SELECTED : 0;
      di.hwndItem = hwnd;
      di.hDC = dc;
      di.rcItem = r;
      di.itemData = static_cast<ULONG_PTR>(c.param);
      SendMessageA(parent, WM_DRAWITEM, di.CtlID, reinterpret_cast<LPARAM>(&di));
      continue;
    }
    RECT edge{r.right - 1, r.top, r.right, r.bottom};
    FillRect(dc, &edge, line);
    if (!c.text.empty()) {
      SIZE ext{};
      GetTextExtentPoint32A(dc, c.text.data(), static_cast<int>(c.text.size()), &ext);
      int x = r.left + 6;
      if ((c.fmt & HDF_JUSTIFYMASK) == HDF_RIGHT) x = r.right - 6 - ext.cx;
      // Centres by splitting the spare width: an item 100 wide with text 40 wide starts 30 in.
      // Text wider than the item makes x fall left of it, and the clip below cuts it off.
      if ((c.fmt & HDF_JUSTIFYMASK) == HDF_CENTER) x = r.left + (r.right - r.left - ext.cx) / 2;
      const int saved = SaveDC(dc);
      // Stops one pixel short on the right to keep the text off the separator. RestoreDC lifts the
      // clip again, or the next item and the bottom line would be cut away.
      IntersectClipRect(dc, r.left, r.top, r.right - 1, r.bottom);
      TextOutA(dc, x, r.top + (r.bottom - r.top - ext.cy) / 2, c.text.data(), static_cast<int>(c.text.size()));
      RestoreDC(dc, saved);
    }
  }
  RECT bottom{client.left, client.bottom - 1, client.right, client.bottom};
  FillRect(dc, &bottom, line);
  // The caller's device context gets its own font back.
  if (oldFont != nullptr) SelectObject(dc, oldFont);
  DeleteObject(face);
  DeleteObject(line);
}

// Ignores an index out of range, because the parent can shorten the column list during the notice
// that comes before this call.
void SetWidth(HWND hwnd, HeaderState* s, int item, int width) {
  if (item < 0 || item >= static_cast<int>(s->columns.size())) return;
  s->columns[static_cast<size_t>(item)].width = std::max(0, width);
  InvalidateRect(hwnd, nullptr, TRUE);
}

// Ends a divider drag: the end notice with the final width, then the width.
void EndTrack(HWND hwnd, HeaderState* s) {
  const int item = s->tracking;
  const int width = s->trackWidth;
  // Cleared before the notice goes out, so a mouse or cancel message arriving while the parent
  // handles it cannot end the same drag twice.
  s->tracking = -1;
  NotifyWidth(hwnd, HDN_ENDTRACKA, item, width);
  // The parent may have deleted columns meanwhile.
  if (StateOf(hwnd) == s) SetWidth(hwnd, s, item, width);
}

// The casts to short keep the sign: a low word of 0xFFF6 is x = -10, not 65526.
POINT PointOf(LPARAM l) { return POINT{static_cast<short>(LOWORD(l)), static_cast<short>(HIWORD(l))}; }

LRESULT HeaderProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  HeaderState* s = StateOf(hwnd);
  // Messages that arrive before the state exists or after it is freed get default handling; the
  // cases below can rely on s, except WM_NCCREATE, which creates it.
  if (s == nullptr && msg != WM_NCCREATE) return DefWindowProcA(hwnd, msg, wParam, lParam);
  // A snapshot from the start of the message. After a notice to the parent it may be stale, so the
  // drag code reads columns.size() again.
  const int count = s != nullptr ? static_cast<int>(s->columns.size()) : 0;
  switch (msg) {
    case WM_NCCREATE:
      SetWindowLongPtrA(hwnd, 0, reinterpret_cast<LONG_PTR>(new HeaderState));
      return TRUE;
    case WM_DESTROY:
      // The window's own data cannot be read once it is dead (WM_NCDESTROY).
      SetWindowLongPtrA(hwnd, 0, 0);
      // The slot is already zero here, so later messages and the StateOf checks of handlers still
      // on the stack see that the state is gone.
      delete s;
      return 0;
    case WM_SETFONT:
      s->font = reinterpret_cast<HFONT>(wParam);
      if (LOWORD(lParam) != 0) InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(s->font);
    case HDM_GETITEMCOUNT:
      return count;
    case HDM_INSERTITEMA: {
      const auto* it = reinterpret_cast<const HDITEMA*>(lParam);
      if (it == nullptr) return -1;
      // An index past the end appends, and a negative one inserts at the front; the index really
      // used is returned.
      const int index = std::clamp(static_cast<int>(wParam), 0, count);
      HeaderColumn c;
      CopyIn(&c, *it);
      s->columns.insert(s->columns.begin() + index, std::move(c));
      InvalidateRect(hwnd, nullptr, TRUE);
      return index;
    }
    case HDM_DELETEITEM: {
      const int index = static_cast<int>(wParam);
      if (index < 0 || index >= count) return FALSE;
      s->columns.erase(s->columns.begin() + index);
      // A drag or press on the deleted item is dropped, and one further right moves down with its
      // column: deleting item 1 turns tracking 3 into 2. The -1 set here cannot pass the next
      // test, as index is at least 0.
      if (s->tracking == index) s->tracking = -1;
      if (s->tracking > index) --s->tracking;
      if (s->pressed == index) s->pressed = -1;
      if (s->pressed > index) --s->pressed;
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
    case HDM_GETITEMA:
    case HDM_SETITEMA: {
      const int index = static_cast<int>(wParam);
      auto* it = reinterpret_cast<HDITEMA*>(lParam);
      if (it == nullptr || index < 0 || index >= count) return FALSE;
      if (msg == HDM_GETITEMA) {
        CopyOut(s->columns[static_cast<size_t>(index)], index, it);
      } else {
        CopyIn(&s->columns[static_cast<size_t>(index)], *it);
        InvalidateRect(hwnd, nullptr, TRUE);
      }
      return TRUE;
    }
    case HDM_GETITEMRECT: {
      const int index = static_cast<int>(wParam);
      auto* r = reinterpret_cast<RECT*>(lParam);
      if (r == nullptr || index < 0 || index >= count) return FALSE;
      *r = ItemRect(hwnd, *s, index);
      return TRUE;
    }
    case HDM_HITTEST: {
      auto* info = reinterpret_cast<HDHITTESTINFO*>(lParam);
      if (info == nullptr) return -1;
      return HitTest(hwnd, *s, info);
    }
    case HDM_LAYOUT: {
      auto* layout = reinterpret_cast<HDLAYOUT*>(lParam);
      if (layout == nullptr || layout->prc == nullptr || layout->pwpos == nullptr) return FALSE;
      const int h = RowHeight(hwnd, *s);
      RECT* r = layout->prc;
      *layout->pwpos = WINDOWPOS{hwnd, nullptr, r->left, r->top, r->right - r->left, h, 0};
      // The header takes its row off the top of the caller's rectangle: top 0 and a height of 20
      // leave the content starting at 20. The window position must be filled in first, since it
      // uses the old top. With HDS_HIDDEN the height is 0 and the rectangle stays whole.
      r->top += h;
      return TRUE;
    }
    case WM_LBUTTONDOWN: {
      HDHITTESTINFO info{PointOf(lParam), 0, -1};
      HitTest(hwnd, *s, &info);
      if (info.flags & HHT_ONDIVIDER) {
        const int width = s->columns[static_cast<size_t>(info.iItem)].width;
        if (NotifyWidth(hwnd, HDN_BEGINTRACKA, info.iItem, width) != 0) return 0;  // vetoed
        // The parent has just run code of its own: the window may be gone, or the item may no
        // longer exist.
        if (StateOf(hwnd) != s || info.iItem >= static_cast<int>(s->columns.size())) return 0;
        s->tracking = info.iItem;
        s->trackStartX = info.pt.x;
        s->trackStartWidth = width;
        s->trackWidth = width;
      } else if ((info.flags & HHT_ONHEADER) && (GetWindowLongPtrA(hwnd, GWL_STYLE) & HDS_BUTTONS)) {
        s->pressed = info.iItem;
        InvalidateRect(hwnd, nullptr, TRUE);
      }
      return 0;
    }
    case WM_MOUSEMOVE: {
      if (s->tracking < 0) return 0;
      // Measured from the start of the drag, not from the last move, so steps add no error.
      // Starting at x = 100 with width 50, x = 130 gives 80, and x = 40 gives -10, clamped to 0.
      const int width = ClampEdge(static_cast<long long>(s->trackStartWidth) + PointOf(lParam).x - s->trackStartX);
      // A nonzero answer ends the drag at the previously accepted width; the width just refused is
      // not stored.
      if (NotifyWidth(hwnd, HDN_TRACKA, s->tracking, width) != 0) {
        if (StateOf(hwnd) == s && s->tracking >= 0) EndTrack(hwnd, s);
        return 0;
      }
      if (StateOf(hwnd) != s || s->tracking < 0) return 0;
      s->trackWidth = width;
      // Without HDS_FULLDRAG the column keeps its old width until EndTrack.
      if (GetWindowLongPtrA(hwnd, GWL_STYLE) & HDS_FULLDRAG) SetWidth(hwnd, s, s->tracking, width);
      return 0;
    }
    case WM_LBUTTONUP: {
      if (s->tracking >= 0) {
        EndTrack(hwnd, s);
        return 0;
      }
      const int pressed = s->pressed;
      if (pressed < 0) return 0;
      s->pressed = -1;
      InvalidateRect(hwnd, nullptr, TRUE);
      HDHITTESTINFO info{PointOf(lParam), 0, -1};
      HitTest(hwnd, *s, &info);
      // A click counts only when the button goes up on the item it went down on. As pressed is set
      // only under HDS_BUTTONS, headers without that style send no HDN_ITEMCLICKA. The state is
      // not used after the notice, so the parent may destroy the window in its handler.
      if ((info.flags & HHT_ONHEADER) && info.iItem == pressed) Notify(hwnd, HDN_ITEMCLICKA, pressed, nullptr);
      return 0;
    }
    case WM_LBUTTONDBLCLK: {
      HDHITTESTINFO info{PointOf(lParam), 0, -1};
      HitTest(hwnd, *s, &info);
      if (info.flags & HHT_ONDIVIDER) Notify(hwnd, HDN_DIVIDERDBLCLICKA, info.iItem, nullptr);
      else if (info.flags & HHT_ONHEADER) Notify(hwnd, HDN_ITEMDBLCLICKA, info.iItem, nullptr);
      return 0;
    }
    case WM_RBUTTONUP: {
      NMHDR nm{hwnd, static_cast<UINT_PTR>(GetDlgCtrlID(hwnd)), NM_RCLICK};
      if (HWND parent = GetParent(hwnd)) SendMessageA(parent, WM_NOTIFY, nm.idFrom, reinterpret_cast<LPARAM>(&nm));
      return 0;
    }
    case WM_CANCELMODE:
      // A cancelled drag keeps the last accepted width; it does not go back to the starting one.
      if (s->tracking >= 0) EndTrack(hwnd, s);
      s->pressed = -1;
      return 0;
    case WM_PRINTCLIENT:
      if (wParam != 0) Paint(hwnd, s, reinterpret_cast<HDC>(wParam));
      return 0;
    case WM_PAINT: {
      // A device context passed in wParam is painted directly. BeginPaint is not called on this
      // path, so ValidateRect has to clear the update region, or WM_PAINT would keep coming.
      if (wParam != 0) {
        Paint(hwnd, s, reinterpret_cast<HDC>(wParam));
        ValidateRect(hwnd, nullptr);
        return 0;
      }
      PAINTSTRUCT ps{};
      if (HDC dc = BeginPaint(hwnd, &ps)) Paint(hwnd, s, dc);
      EndPaint(hwnd, &ps);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

}  // namespace

namespace plat {

BOOL RegisterHeaderControlClass() {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  // CS_DBLCLKS is needed for WM_LBUTTONDBLCLK to arrive at all. The redraw styles repaint
  // everything on a resize, as the bottom line and item heights follow the client size.
  wc.style = CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = HeaderProc;
  // Room for the state pointer that HeaderProc keeps at offset 0.
  wc.cbWndExtra = sizeof(LONG_PTR);
  wc.lpszClassName = WC_HEADERA;
  if (RegisterClassExA(&wc) != 0) return TRUE;
  // A class that is already registered counts as success, so calling this again does no harm.
  return GetLastError() == ERROR_CLASS_ALREADY_EXISTS ? TRUE : FALSE;
}

}  // namespace plat
