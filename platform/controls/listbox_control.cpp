// The list box ("LISTBOX"): a scrolling list of entries with at most one
// selected. Entries are strings, or for owner-drawn lists without
// LBS_HASSTRINGS just their item data; owner-drawn lists ask the parent for
// heights (WM_MEASUREITEM) and paint (WM_DRAWITEM, one per visible entry).
// The top index scrolls by whole entries and stops where the last entry
// fits. Choices by mouse or keys tell the parent LBN_SELCHANGE when the list
// has LBS_NOTIFY; messages that set the selection tell nobody.
#include "platform/controls/stdctl_common.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace listbox_impl {

using namespace stdctl_common;

// Bounds only what LB_SETITEMHEIGHT accepts; heights the parent gives in WM_MEASUREITEM are
// clamped separately in Measure, to 1..32767.
constexpr int kMaxItemHeight = 255;
constexpr int kWheelRows = 3;

// Insert fills text when the list has strings and data otherwise. LB_SETITEMDATA can set data in
// both kinds of list, so a string entry may carry a value as well.
struct Entry {
  std::string text;
  ULONG_PTR data = 0;
  // Set by Measure on insertion and by LB_SETITEMHEIGHT. In fixed lists it stays 0 and must not be
  // read directly; Height picks the right source.
  int height = 0;  // variable-height lists only
};

// Allocated in WM_NCCREATE, kept in the window's extra bytes and deleted in WM_DESTROY. The
// selection and caret are plain indexes, so code that inserts or erases entries has to shift them
// along.
struct ListState {
  std::vector<Entry> items;
  int sel = -1;
  // Where the keyboard starts when nothing is selected. It can differ from the selection, since
  // LB_SETCARETINDEX moves it alone, and it is 0 for an empty list.
  int caret = 0;
  int top = 0;
  int itemHeight = 0;  // fixed lists; the default measure of variable ones
  bool focused = false;
  bool tracking = false;  // the left button went down on the list
  HFONT font = nullptr;
};

// Null until WM_NCCREATE has stored the state and again after WM_DESTROY; ListBoxProc checks for
// that before it passes a reference on.
ListState* State(HWND hwnd) { return reinterpret_cast<ListState*>(GetWindowLongPtrA(hwnd, 0)); }

bool OwnerDrawn(DWORD style) { return (style & (LBS_OWNERDRAWFIXED | LBS_OWNERDRAWVARIABLE)) != 0; }
bool Variable(DWORD style) { return (style & LBS_OWNERDRAWVARIABLE) != 0; }
// A list that is not owner-drawn has strings even without LBS_HASSTRINGS; the style bit matters
// only together with an owner-draw bit.
bool HasStrings(DWORD style) { return !OwnerDrawn(style) || (style & LBS_HASSTRINGS) != 0; }

int Count(const ListState& s) { return static_cast<int>(s.items.size()); }
// The cast to int turns a WPARAM of -1 into a negative number, which the first test rejects.
bool Valid(const ListState& s, WPARAM index) { return static_cast<int>(index) >= 0 && static_cast<int>(index) < Count(s); }

// An index outside a variable-height list falls back to the default height, so that ItemRect can
// still answer for entry 0 of an empty list.
int Height(HWND hwnd, const ListState& s, int index) {
  if (Variable(Style(hwnd)) && index >= 0 && index < Count(s)) return s.items[static_cast<size_t>(index)].height;
  return s.itemHeight;
}

int FontHeight(HFONT font) {
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, FontOr(font));
  const int h = LineHeight(dc);
  // The old font goes back first, because a DC should not be deleted while the caller's font is
  // still selected into it.
  SelectObject(dc, old);
  DeleteDC(dc);
  return h;
}

int ClientHeight(HWND hwnd) {
  RECT rc{};
  GetClientRect(hwnd, &rc);
  return rc.bottom - rc.top;
}

// The largest top index that still fills the client area from there on.
int MaxTop(HWND hwnd, const ListState& s) {
  // Walks back from the end while whole entries fit. With 10 entries of 20 pixels and a client
  // height of 70, entries 9, 8 and 7 use 60 and a fourth would need 80, so the answer is 7. If
  // even the last entry is too tall, the loop stops at Count, and the final min brings that back
  // to the last index; an empty list gives 0.
  const int client = ClientHeight(hwnd);
  int used = 0;
  int top = Count(s);
  while (top > 0 && used + Height(hwnd, s, top - 1) <= client) used += Height(hwnd, s, --top);
  return std::min(top, std::max(Count(s) - 1, 0));
}

// The entry's rectangle relative to the current top (above it: negative).
RECT ItemRect(HWND hwnd, const ListState& s, int index) {
  RECT rc{};
  GetClientRect(hwnd, &rc);
  // Sums the heights between the top and the entry. With 20-pixel entries and top 3, entry 5
  // starts at 40 and entry 1 at -40.
  int y = 0;
  if (index >= s.top) {
    for (int i = s.top; i < index; ++i) y += Height(hwnd, s, i);
  } else {
    for (int i = index; i < s.top; ++i) y -= Height(hwnd, s, i);
  }
  return RECT{rc.left, y, rc.right, y + Height(hwnd, s, index)};
}

int ParentNotifyId(HWND hwnd) { return GetDlgCtrlID(hwnd); }

// Without a parent the answer is 0. Measure then keeps its preset height, and an owner-drawn sort
// reads 0 as "does not follow".
LRESULT SendToParent(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  HWND parent = GetParent(hwnd);
  return parent != nullptr ? SendMessageA(parent, msg, wParam, lParam) : 0;
}

int Measure(HWND hwnd, const ListState& s, int index, ULONG_PTR data) {
  RECT rc{};
  GetClientRect(hwnd, &rc);
  // The height is filled in beforehand with the list's default, so a parent that leaves the field
  // alone gets that default.
  MEASUREITEMSTRUCT m{ODT_LISTBOX, static_cast<UINT>(ParentNotifyId(hwnd)), static_cast<UINT>(index),
                      static_cast<UINT>(std::max(0, static_cast<int>(rc.right - rc.left))),
                      static_cast<UINT>(s.itemHeight), data};
  SendToParent(hwnd, WM_MEASUREITEM, m.CtlID, reinterpret_cast<LPARAM>(&m));
  // Keeps a measured entry at least one pixel high, so that a point can hit it: an answer of 0
  // becomes 1, and 40000 becomes 32767.
  return std::clamp(static_cast<int>(m.itemHeight), 1, static_cast<int>(std::numeric_limits<short>::max()));
}

// Has to run while the entry is still in the list, because the notice carries its item data.
// Owner-drawn lists send it whether or not they have strings.
void TellDeleted(HWND hwnd, const ListState& s, int index) {
  if (!OwnerDrawn(Style(hwnd))) return;
  DELETEITEMSTRUCT d{ODT_LISTBOX, static_cast<UINT>(ParentNotifyId(hwnd)), static_cast<UINT>(index), hwnd,
                     s.items[static_cast<size_t>(index)].data};
  SendToParent(hwnd, WM_DELETEITEM, d.CtlID, reinterpret_cast<LPARAM>(&d));
}

void Redraw(HWND hwnd) { InvalidateRect(hwnd, nullptr, TRUE); }

// Clamps the wanted index, so callers may pass top - 1 at the start or a far too large value.
// Passing the current top again pulls it back after the client size or the heights have changed.
void SetTop(HWND hwnd, ListState& s, int top) {
  const int clamped = std::clamp(top, 0, MaxTop(hwnd, s));
  if (clamped == s.top) return;
  s.top = clamped;
  Redraw(hwnd);
}

void EnsureVisible(HWND hwnd, ListState& s, int index) {
  if (index < 0 || index >= Count(s)) return;
  if (index < s.top) {
    SetTop(hwnd, s, index);
    return;
  }
  // The lowest top from which the entry still ends inside the client area.
  const int client = ClientHeight(hwnd);
  // Walks up from the entry while the ones above still fit. With 20-pixel entries, a client height
  // of 70 and top 0, entry 5 gives 5, 4, 3 and then stops at 80 pixels, so the list scrolls to 3.
  // If the walk gets back to the current top, the entry is already in view and nothing moves.
  int top = index;
  int used = Height(hwnd, s, index);
  while (top > s.top && used + Height(hwnd, s, top - 1) <= client) used += Height(hwnd, s, --top);
  if (top > s.top) SetTop(hwnd, s, top);
}

// Selects the entry (-1: none); true when that changed the selection.
bool Select(HWND hwnd, ListState& s, int index) {
  // Clearing the selection leaves the caret where it was, so the next arrow key resumes from
  // there.
  if (index >= 0) s.caret = index;
  if (index == s.sel) return false;
  s.sel = index;
  EnsureVisible(hwnd, s, index);
  Redraw(hwnd);
  return true;
}

void Choose(HWND hwnd, ListState& s, int index) {
  if (index < 0 || index >= Count(s)) return;
  // Select stands first in the condition because it must run whatever the style; LBS_NOTIFY
  // decides only about the notice. Choosing the entry that is already selected sends nothing.
  if (Select(hwnd, s, index) && (Style(hwnd) & LBS_NOTIFY)) Notify(hwnd, LBN_SELCHANGE);
}

// The entry at a client point and whether the point is outside the client
// area or below the last entry (then the nearest entry).
int EntryAt(HWND hwnd, const ListState& s, int x, int y, bool* outside) {
  RECT rc{};
  GetClientRect(hwnd, &rc);
  *outside = x < rc.left || x >= rc.right || y < rc.top || y >= rc.bottom;
  if (Count(s) == 0) {
    *outside = true;
    return -1;
  }
  if (y < 0) {
    *outside = true;
    return s.top;
  }
  // Adds up heights from the top entry until the sum passes y. With 20-pixel entries, top 2 and y
  // 45, the bottoms are 20, 40 and 60, so entry 4 is hit.
  int bottom = 0;
  for (int i = s.top; i < Count(s); ++i) {
    bottom += Height(hwnd, s, i);
    if (y < bottom) return i;
  }
  *outside = true;
  return Count(s) - 1;
}

int FindEntry(HWND hwnd, const ListState& s, int after, LPARAM lParam, bool exact) {
  const int count = Count(s);
  if (count == 0) return LB_ERR;
  const bool strings = HasStrings(Style(hwnd));
  const char* text = reinterpret_cast<const char*>(lParam);
  if (strings && text == nullptr) return LB_ERR;
  const size_t n = strings ? std::strlen(text) : 0;
  // The search starts after the given entry and goes round once, testing that entry last: with 4
  // entries and after = 2 the order is 3, 0, 1, 2. An index out of range becomes -1, which makes
  // entry 0 the first one tested.
  const int start = after < 0 || after >= count ? -1 : after;
  for (int k = 1; k <= count; ++k) {
    const int i = (start + k) % count;
    const Entry& e = s.items[static_cast<size_t>(i)];
    // Without strings lParam is the item data itself, compared as a value and not followed as a
    // pointer. With strings both kinds of match ignore case, and an empty prefix matches the first
    // entry tested.
    const bool hit = !strings ? e.data == static_cast<ULONG_PTR>(lParam)
                     : exact  ? lstrcmpiA(e.text.c_str(), text) == 0
                              : (e.text.size() >= n && _strnicmp(e.text.c_str(), text, n) == 0);
    if (hit) return i;
  }
  return LB_ERR;
}

// Where LB_ADDSTRING puts a new entry: the end, or its sorted place, found
// by halving over the list (which is sorted): before the first entry that
// follows the new one. Strings compare without case; entries without
// strings ask the parent (WM_COMPAREITEM, 1: the existing entry follows).
int SortedPlace(HWND hwnd, const ListState& s, const Entry& entry) {
  const DWORD style = Style(hwnd);
  if (!(style & LBS_SORT)) return Count(s);
  auto follows = [&](int i) {
    const Entry& e = s.items[static_cast<size_t>(i)];
    if (HasStrings(style)) return lstrcmpiA(e.text.c_str(), entry.text.c_str()) > 0;
    // The existing entry goes in as item 1 with its index. The new one is item 2 with index -1,
    // since it has no place in the list yet.
    COMPAREITEMSTRUCT c{ODT_LISTBOX, static_cast<UINT>(ParentNotifyId(hwnd)), hwnd, static_cast<UINT>(i), e.data,
                        static_cast<UINT>(-1), entry.data, 0};
    return static_cast<int>(SendToParent(hwnd, WM_COMPAREITEM, c.CtlID, reinterpret_cast<LPARAM>(&c))) == 1;
  };
  int lo = 0;
  int hi = Count(s);
  while (lo < hi) {
    // Entries before lo are known not to follow the new one, and those from hi on are known to
    // follow it. An equal entry does not follow, so a duplicate lands behind its equals: "pear"
    // into apple, pear, plum tests index 1, then 2, and goes in at 2.
    const int mid = lo + (hi - lo) / 2;
    if (follows(mid)) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// Shared by LB_ADDSTRING, where the sorted place replaces the index passed in, and
// LB_INSERTSTRING, which uses the caller's index even in a list with LBS_SORT. A negative index
// appends; one beyond the end fails.
LRESULT Insert(HWND hwnd, ListState& s, int at, LPARAM lParam, bool sorted) {
  const DWORD style = Style(hwnd);
  Entry entry;
  if (HasStrings(style)) {
    if (lParam == 0) return LB_ERR;
    entry.text = reinterpret_cast<const char*>(lParam);
  } else {
    entry.data = static_cast<ULONG_PTR>(lParam);
  }
  if (sorted) at = SortedPlace(hwnd, s, entry);
  if (at < 0) at = Count(s);
  if (at > Count(s)) return LB_ERR;
  s.items.insert(s.items.begin() + at, std::move(entry));
  // The selected entry stays selected when something goes in at or before it. With no selection -1
  // is below any place, so it is left alone.
  if (s.sel >= at) ++s.sel;
  // The count already includes the new entry, so the first entry of an empty list leaves the caret
  // at 0 instead of pushing it to 1, past the end.
  if (s.caret >= at && Count(s) > 1) ++s.caret;
  // The parent is asked only once the entry is in the list, so the index in WM_MEASUREITEM already
  // names it.
  if (Variable(style)) s.items[static_cast<size_t>(at)].height = Measure(hwnd, s, at, s.items[static_cast<size_t>(at)].data);
  Redraw(hwnd);
  return at;
}

// The colours the parent gave the list (WM_CTLCOLORLISTBOX): the brush of
// unselected rows (null: white) and their text colour.
struct ListColors {
  HBRUSH brush = nullptr;
  COLORREF text = kText;
};

void DrawEntry(HWND hwnd, const ListState& s, HDC dc, int index, const RECT& r, const ListColors& colors) {
  const DWORD style = Style(hwnd);
  const bool selected = index == s.sel;
  // For owner-drawn lists the parent paints the whole entry; here only the selected, focus and
  // disabled states are worked out for it. The focus state follows the caret, which need not be
  // the selected entry.
  if (OwnerDrawn(style)) {
    UINT state = selected ? ODS_SELECTED : 0u;
    if (s.focused && index == s.caret) state |= ODS_FOCUS;
    if (!IsWindowEnabled(hwnd)) state |= ODS_DISABLED;
    DRAWITEMSTRUCT d{ODT_LISTBOX, static_cast<UINT>(ParentNotifyId(hwnd)), static_cast<UINT>(index), ODA_DRAWENTIRE,
                     state, hwnd, dc, r, index >= 0 ? s.items[static_cast<size_t>(index)].data : 0};
    SendToParent(hwnd, WM_DRAWITEM, d.CtlID, reinterpret_cast<LPARAM>(&d));
    return;
  }
  const std::string& text = s.items[static_cast<size_t>(index)].text;
  if (selected) {
    // The selected row keeps the highlight colours and ignores those the parent gave.
    PaintLabel(dc, r, text, IsWindowEnabled(hwnd) ? kWhite : kGreyText, kHighlight);
  } else if (colors.brush != nullptr) {
    FillRect(dc, &r, colors.brush);
    PaintLabelText(dc, r, text, colors.text);
  } else {
    PaintLabel(dc, r, text, colors.text, kWhite);
  }
}

void Paint(HWND hwnd, const ListState& s, HDC dc) {
  RECT rc{};
  GetClientRect(hwnd, &rc);
  ListColors colors;
  colors.brush = ControlBackground(hwnd, dc, WM_CTLCOLORLISTBOX, rc, kWhite, IsWindowEnabled(hwnd) ? kText : kGreyText);
  // Read back after the background request, because a parent answering WM_CTLCOLORLISTBOX sets the
  // text colour on the DC itself.
  colors.text = GetTextColor(dc);
  HGDIOBJ old = SelectObject(dc, FontOr(s.font));
  if (Count(s) == 0 && s.focused && OwnerDrawn(Style(hwnd))) {
    // An empty owner-drawn list with the focus: the focus rectangle only.
    UINT state = ODS_FOCUS;
    DRAWITEMSTRUCT d{ODT_LISTBOX, static_cast<UINT>(ParentNotifyId(hwnd)), static_cast<UINT>(-1), ODA_FOCUS,
                     state, hwnd, dc, RECT{rc.left, rc.top, rc.right, rc.top + s.itemHeight}, 0};
    SendToParent(hwnd, WM_DRAWITEM, d.CtlID, reinterpret_cast<LPARAM>(&d));
  }
  int y = rc.top;
  // Stops at the first entry that starts at or below the client's bottom, so the last one painted
  // may show only in part.
  for (int i = s.top; i < Count(s) && y < rc.bottom; ++i) {
    const int h = Height(hwnd, s, i);
    DrawEntry(hwnd, s, dc, i, RECT{rc.left, y, rc.right, y + h}, colors);
    y += h;
  }
  SelectObject(dc, old);
}

// Up, Down, Home, End, Page Up and Page Down from the caret.
bool KeyTarget(HWND hwnd, const ListState& s, WPARAM key, int* target) {
  const int count = Count(s);
  if (count == 0) return false;
  // The selection wins over the caret. With nothing selected, an arrow key picks the caret entry
  // itself and does not step past it.
  const int from = s.sel >= 0 ? s.sel : std::clamp(s.caret, 0, count - 1);
  int page = 0;
  for (int i = s.top, y = 0; i < count && y + Height(hwnd, s, i) <= ClientHeight(hwnd); ++i) {
    y += Height(hwnd, s, i);
    ++page;
  }
  // A page is one less than the entries that fit wholly, so one stays in view as a link: with 3
  // fitting, Page Down from 4 goes to 6. It is at least 1, so the page keys still move in a tiny
  // list.
  page = std::max(page - 1, 1);
  switch (key) {
    case VK_UP:
    case VK_LEFT:
      *target = s.sel < 0 ? from : std::max(from - 1, 0);
      return true;
    case VK_DOWN:
    case VK_RIGHT:
      *target = s.sel < 0 ? from : std::min(from + 1, count - 1);
      return true;
    case VK_HOME:
      *target = 0;
      return true;
    case VK_END:
      *target = count - 1;
      return true;
    case VK_PRIOR:
      *target = std::max(from - page, 0);
      return true;
    case VK_NEXT:
      *target = std::min(from + page, count - 1);
      return true;
    default:
      return false;
  }
}

LRESULT ListMessage(HWND hwnd, ListState& s, UINT msg, WPARAM wParam, LPARAM lParam) {
  const DWORD style = Style(hwnd);
  switch (msg) {
    case WM_CREATE:
      // The font's height comes first because Measure hands it to the parent as the default. A
      // variable-height list asks here too, and the answer serves as its default measure.
      s.itemHeight = FontHeight(s.font);
      if (OwnerDrawn(style)) s.itemHeight = Measure(hwnd, s, 0, 0);
      return 0;
    case WM_SETFONT:
      s.font = reinterpret_cast<HFONT>(wParam);
      // Owner-drawn lists keep the height their parent gave; a new font does not change it.
      if (!OwnerDrawn(style)) s.itemHeight = FontHeight(s.font);
      if (lParam != 0) Redraw(hwnd);
      return 0;
    case WM_SIZE:
      SetTop(hwnd, s, s.top);
      return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      s.focused = msg == WM_SETFOCUS;
      Redraw(hwnd);
      if (style & LBS_NOTIFY) Notify(hwnd, s.focused ? LBN_SETFOCUS : LBN_KILLFOCUS);
      return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
      if (GetFocus() != hwnd) SetFocus(hwnd);
      bool outside = false;
      // The coordinates are read as signed 16-bit values, since a captured mouse can report points
      // left of or above the client area.
      const int at = EntryAt(hwnd, s, static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam)), &outside);
      s.tracking = true;
      // With the capture the list goes on receiving moves outside its window, which drag selection
      // and edge scrolling rely on.
      SetCapture(hwnd);
      if (at >= 0 && !outside) Choose(hwnd, s, at);
      if (msg == WM_LBUTTONDBLCLK && at >= 0 && !outside && (style & LBS_NOTIFY)) Notify(hwnd, LBN_DBLCLK);
      return 0;
    }
    case WM_MOUSEMOVE: {
      if (!s.tracking || GetCapture() != hwnd) return 0;
      bool outside = false;
      const int y = static_cast<short>(HIWORD(lParam));
      // Unlike a click, a drag accepts the nearest entry when the point is outside, so pulling
      // below the last entry selects that one.
      const int at = EntryAt(hwnd, s, static_cast<short>(LOWORD(lParam)), y, &outside);
      // Dragging past an edge scrolls towards it one entry at a time.
      if (y < 0 && s.top > 0) Choose(hwnd, s, s.top - 1);
      else if (at >= 0) Choose(hwnd, s, at);
      return 0;
    }
    case WM_LBUTTONUP:
      if (s.tracking) {
        s.tracking = false;
        if (GetCapture() == hwnd) ReleaseCapture();
      }
      return 0;
    case WM_MOUSEWHEEL: {
      const int delta = static_cast<short>(HIWORD(wParam));
      // One notch is 120, so a delta of 120 moves the top up 3 entries and -240 moves it down 6.
      // SetTop keeps the result in range.
      SetTop(hwnd, s, s.top - delta / 120 * kWheelRows);
      return 0;
    }
    case WM_VSCROLL:
      if (LOWORD(wParam) == SB_LINEUP) SetTop(hwnd, s, s.top - 1);
      else if (LOWORD(wParam) == SB_LINEDOWN) SetTop(hwnd, s, s.top + 1);
      return 0;
    case WM_KEYDOWN: {
      int caret = s.sel >= 0 ? s.sel : s.caret;
      if (style & LBS_WANTKEYBOARDINPUT) {
        // The parent may take the key (-2), leave it to the list (-1) or
        // name the entry the list acts from.
        const auto answer = static_cast<int>(SendToParent(
            hwnd, WM_VKEYTOITEM, MAKEWPARAM(static_cast<WORD>(wParam), static_cast<WORD>(caret)),
            reinterpret_cast<LPARAM>(hwnd)));
        if (answer == -2) return 0;
        if (answer >= 0 && answer < Count(s)) s.caret = answer;
      }
      int target = -1;
      if (KeyTarget(hwnd, s, wParam, &target)) Choose(hwnd, s, target);
      return 0;
    }
    case WM_CHAR: {
      if (!HasStrings(style) || wParam < 0x20) return 0;
      const char prefix[2] = {static_cast<char>(wParam), 0};
      // Searching from behind the selection makes a repeated letter step through its matches: with
      // Adam, Alan and Bob, typing "a" gives 0, then 1, then 0 again.
      const int at = FindEntry(hwnd, s, s.sel >= 0 ? s.sel : -1, reinterpret_cast<LPARAM>(prefix), false);
      if (at >= 0) Choose(hwnd, s, at);
      return 0;
    }
    case WM_GETDLGCODE:
      // Asks a dialog to leave the arrow keys and characters to the list instead of using them for
      // its own navigation.
      return DLGC_WANTARROWS | DLGC_WANTCHARS;

    case LB_ADDSTRING:
      return Insert(hwnd, s, Count(s), lParam, true);
    case LB_INSERTSTRING:
      return Insert(hwnd, s, static_cast<int>(wParam), lParam, false);
    case LB_DELETESTRING: {
      if (!Valid(s, wParam)) return LB_ERR;
      const auto i = static_cast<int>(wParam);
      // The parent hears of the entry before it is erased, while its index and data still hold.
      TellDeleted(hwnd, s, i);
      s.items.erase(s.items.begin() + i);
      if (s.sel == i) s.sel = -1;
      else if (s.sel > i) --s.sel;
      if (s.caret > i) --s.caret;
      // Covers deleting the last entry with the caret on it: of 5 entries, deleting 4 leaves the
      // caret at 4, and the clamp moves it to 3. An empty list gets 0.
      s.caret = std::clamp(s.caret, 0, std::max(Count(s) - 1, 0));
      s.top = std::clamp(s.top, 0, MaxTop(hwnd, s));
      Redraw(hwnd);
      return Count(s);
    }
    case LB_RESETCONTENT:
      for (int i = 0; i < Count(s); ++i) TellDeleted(hwnd, s, i);
      s.items.clear();
      s.sel = -1;
      s.caret = 0;
      s.top = 0;
      Redraw(hwnd);
      return 0;
    case LB_GETCOUNT:
      return Count(s);
    case LB_GETCURSEL:
      return s.sel;
    case LB_SETCURSEL:
      // Clearing the selection answers LB_ERR although it worked, so a caller cannot read that
      // answer as a failure.
      if (static_cast<int>(wParam) == -1) {
        Select(hwnd, s, -1);
        return LB_ERR;
      }
      if (!Valid(s, wParam)) return LB_ERR;
      Select(hwnd, s, static_cast<int>(wParam));
      return s.sel;
    case LB_GETSEL:
      if (!Valid(s, wParam)) return LB_ERR;
      return static_cast<int>(wParam) == s.sel ? 1 : 0;
    case LB_SELECTSTRING: {
      const int at = FindEntry(hwnd, s, static_cast<int>(wParam), lParam, false);
      if (at >= 0) Select(hwnd, s, at);
      return at;
    }
    case LB_FINDSTRING:
    case LB_FINDSTRINGEXACT:
      return FindEntry(hwnd, s, static_cast<int>(wParam), lParam, msg == LB_FINDSTRINGEXACT);
    case LB_GETTEXT: {
      if (!Valid(s, wParam) || lParam == 0) return LB_ERR;
      const Entry& e = s.items[static_cast<size_t>(wParam)];
      if (!HasStrings(style)) {
        // An entry without a string reads as its item data.
        std::memcpy(reinterpret_cast<void*>(lParam), &e.data, sizeof e.data);
        return static_cast<LRESULT>(sizeof e.data);
      }
      // The message carries no buffer size, so the caller must provide LB_GETTEXTLEN plus one byte
      // for the terminator. The returned length leaves the terminator out.
      std::memcpy(reinterpret_cast<char*>(lParam), e.text.c_str(), e.text.size() + 1);
      return static_cast<LRESULT>(e.text.size());
    }
    case LB_GETTEXTLEN:
      if (!Valid(s, wParam)) return LB_ERR;
      return HasStrings(style) ? static_cast<LRESULT>(s.items[static_cast<size_t>(wParam)].text.size())
                               : static_cast<LRESULT>(sizeof(ULONG_PTR));
    case LB_GETITEMDATA:
      if (!Valid(s, wParam)) return LB_ERR;
      return static_cast<LRESULT>(s.items[static_cast<size_t>(wParam)].data);
    case LB_SETITEMDATA:
      if (!Valid(s, wParam)) return LB_ERR;
      s.items[static_cast<size_t>(wParam)].data = static_cast<ULONG_PTR>(lParam);
      return TRUE;
    case LB_GETTOPINDEX:
      return s.top;
    case LB_SETTOPINDEX:
      if (!Valid(s, wParam)) return LB_ERR;
      SetTop(hwnd, s, static_cast<int>(wParam));
      return LB_OKAY;
    case LB_GETCARETINDEX:
      return s.caret;
    case LB_SETCARETINDEX:
      if (!Valid(s, wParam)) return LB_ERR;
      s.caret = static_cast<int>(wParam);
      EnsureVisible(hwnd, s, s.caret);
      Redraw(hwnd);
      return LB_OKAY;
    case LB_GETITEMRECT: {
      // Index 0 is also accepted for an empty list and gives the rectangle that one entry of
      // default height would take.
      if (lParam == 0 || (!Valid(s, wParam) && !(wParam == 0 && Count(s) == 0))) return LB_ERR;
      *reinterpret_cast<RECT*>(lParam) = ItemRect(hwnd, s, static_cast<int>(wParam));
      return 1;
    }
    case LB_GETITEMHEIGHT:
      if (Variable(style)) return Valid(s, wParam) ? Height(hwnd, s, static_cast<int>(wParam)) : LB_ERR;
      return s.itemHeight;
    case LB_SETITEMHEIGHT: {
      const int h = LOWORD(lParam);
      if (h <= 0 || h > kMaxItemHeight) return LB_ERR;
      if (Variable(style)) {
        if (!Valid(s, wParam)) return LB_ERR;
        s.items[static_cast<size_t>(wParam)].height = h;
      } else {
        s.itemHeight = h;
      }
      // New heights change the largest allowed top, so the current one is clamped again.
      SetTop(hwnd, s, s.top);
      Redraw(hwnd);
      return LB_OKAY;
    }
    case LB_ITEMFROMPOINT: {
      bool outside = false;
      const int at = EntryAt(hwnd, s, static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam)), &outside);
      // The low word is the entry and the high word is 1 for a point outside. An empty list gives
      // 0xFFFF in the low word, from index -1.
      return static_cast<LRESULT>(static_cast<DWORD>(MAKELONG(static_cast<WORD>(at), outside ? 1 : 0)));
    }
    default:
      return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
}

LRESULT ListBoxProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  ListState* s = State(hwnd);
  if (msg == WM_NCCREATE) {
    SetWindowLongPtrA(hwnd, 0, reinterpret_cast<LONG_PTR>(new ListState));
    return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
  if (s == nullptr) return DefWindowProcA(hwnd, msg, wParam, lParam);
  if (msg == WM_DESTROY) {
    // The deletion notices go out while the state is still attached, so the list can answer a
    // parent that queries it meanwhile. The pointer is cleared before the delete, and later
    // messages then fall through to DefWindowProcA.
    for (int i = 0; i < Count(*s); ++i) TellDeleted(hwnd, *s, i);
    SetWindowLongPtrA(hwnd, 0, 0);
    delete s;
    return 0;
  }
  if (msg == WM_PAINT || msg == WM_PRINTCLIENT || msg == WM_GETFONT) {
    LRESULT answer = 0;
    stdctl_common::PaintAndFontMessage(hwnd, msg, wParam, lParam, *s, [&](HDC dc) { Paint(hwnd, *s, dc); }, &answer);
    return answer;
  }
  return ListMessage(hwnd, *s, msg, wParam, lParam);
}

}  // namespace listbox_impl

namespace plat::controls_detail {
BOOL RegisterListBox() { return RegisterOne(WC_LISTBOXA, listbox_impl::ListBoxProc); }
}  // namespace plat::controls_detail
