// The combo box ("COMBOBOX"): a list of strings with one selected item shown
// in the field and a drop-down list (a popup "ComboLBox" window below the
// field) opened by a click, F4 or Alt+Down. Up and Down step the selection;
// a choice by the user tells the parent CBN_SELCHANGE, messages that set the
// selection tell nobody.
#include "platform/controls/stdctl_common.h"

#include <algorithm>
#include <cstring>
#include <vector>

// Two window classes share one ComboState: the field's window owns it, and the drop-down list
// stores the field's handle and looks the state up for each message. A non-null list handle in the
// state means the list is open; DropDown sets it, and CloseUp clears it before destroying the
// window. Keys and list clicks change the selection through Choose, which notifies the parent,
// while CB_ messages write the state directly and stay silent. Inserting and deleting items adjust
// the selected index so that it keeps naming the same item.
#define QORHS_COMBOLBOX_CLASS "ComboLBox"

namespace combo_impl {

using namespace stdctl_common;

constexpr int kArrowWidth = 17;
constexpr size_t kListRows = 8;

struct Item {
  std::string text;
  ULONG_PTR data = 0;
};

// The selection is -1 for none or a valid index into items; painting and the text messages index
// with it after testing only for a negative value, so code that changes items must keep this true.
struct ComboState {
  std::vector<Item> items;
  int sel = -1;
  HWND list = nullptr;  // the dropped-down list, while it shows
  int hot = -1;         // the list's highlighted item
  bool focused = false;
  HFONT font = nullptr;
};

ComboState* State(HWND hwnd) { return reinterpret_cast<ComboState*>(GetWindowLongPtrA(hwnd, 0)); }

// Measures in a memory DC, so it works without a window to paint. The 2 extra pixels leave one
// above and one below the text.
int ItemHeight(const ComboState& s) {
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, FontOr(s.font));
  const int h = LineHeight(dc) + 2;
  SelectObject(dc, old);
  DeleteDC(dc);
  return h;
}

int Count(const ComboState& s) { return static_cast<int>(s.items.size()); }

// Searches in a circle from the item after the given index, which is itself tried last. With 5
// items and after = 3 the order is 4, 0, 1, 2, 3; a negative or too large index starts at item 0.
// Case is ignored, and without exact a matching prefix is enough. An empty list skips the loop, so
// the modulo never divides by zero.
int Find(const ComboState& s, int after, const char* text, bool exact) {
  if (text == nullptr) return CB_ERR;
  const size_t n = std::strlen(text);
  const int count = Count(s);
  for (int k = 1; k <= count; ++k) {
    const int i = ((after < 0 || after >= count ? -1 : after) + k) % count;
    const std::string& t = s.items[static_cast<size_t>(i)].text;
    const bool hit = exact ? lstrcmpiA(t.c_str(), text) == 0
                           : (t.size() >= n && _strnicmp(t.c_str(), text, n) == 0);
    if (hit) return i;
  }
  return CB_ERR;
}

void Invalidate(HWND hwnd, const ComboState& s) {
  InvalidateRect(hwnd, nullptr, TRUE);
  if (s.list != nullptr) InvalidateRect(s.list, nullptr, TRUE);
}

void CloseUp(HWND hwnd, ComboState& s) {
  if (s.list == nullptr) return;
  HWND list = s.list;
  // Cleared before the calls below, which send messages of their own: ListProc then no longer
  // accepts the window as the current list, and a nested CloseUp returns at once.
  s.list = nullptr;
  if (GetCapture() == list) ReleaseCapture();
  DestroyWindow(list);
  Notify(hwnd, CBN_CLOSEUP);
}

// Ignoring an index out of range is what stops the arrow keys at both ends of the list. Choosing
// the current item again tells the parent nothing.
void Choose(HWND hwnd, ComboState& s, int index) {
  if (index < 0 || index >= Count(s) || index == s.sel) return;
  s.sel = index;
  Invalidate(hwnd, s);
  Notify(hwnd, CBN_SELCHANGE);
}

void DropDown(HWND hwnd, ComboState& s) {
  if (s.list != nullptr || !IsWindowEnabled(hwnd)) return;
  // Sent before the items are counted, so a parent can fill the list in its handler and have it
  // sized correctly.
  Notify(hwnd, CBN_DROPDOWN);
  RECT rc{};
  GetWindowRect(hwnd, &rc);
  // No items still give one row, 3 items give 3, and 20 give 8.
  const int rows = static_cast<int>(std::clamp<size_t>(s.items.size(), 1, kListRows));
  HWND owner = GetAncestor(hwnd, GA_ROOT);
  s.hot = s.sel;
  // The field's handle travels as the creation parameter, which ListProc stores at WM_NCCREATE.
  // Until this call returns s.list is null, so ListProc leaves the other creation messages to the
  // default handler.
  s.list = CreateWindowExA(WS_EX_TOPMOST, QORHS_COMBOLBOX_CLASS, nullptr, WS_POPUP | WS_BORDER, rc.left, rc.bottom,
                           rc.right - rc.left, rows * ItemHeight(s) + 2, owner, nullptr, nullptr, hwnd);
  if (s.list == nullptr) return;
  // Shown without activation, because the focus must stay on the field: WM_KILLFOCUS would close
  // the list again.
  ShowWindow(s.list, SW_SHOWNA);
  SetCapture(s.list);
}

void PaintField(HWND hwnd, const ComboState& s, HDC dc) {
  RECT rc{};
  GetClientRect(hwnd, &rc);
  Frame(dc, rc, kDarkEdge, IsWindowEnabled(hwnd) ? kWhite : kFace);
  const RECT arrow{rc.right - kArrowWidth, rc.top + 1, rc.right - 1, rc.bottom - 1};
  Fill(dc, arrow, kFace);
  const int cx = (arrow.left + arrow.right) / 2;
  const int cy = (arrow.top + arrow.bottom) / 2;
  // Draws a downward triangle in four one-pixel rows, 7, 5, 3 and 1 pixels wide.
  for (int i = 0; i < 4; ++i) Fill(dc, RECT{cx - 3 + i, cy - 1 + i, cx + 4 - i, cy + i}, kText);
  HGDIOBJ old = SelectObject(dc, FontOr(s.font));
  SetBkMode(dc, TRANSPARENT);
  if (s.sel >= 0) {
    const std::string& t = s.items[static_cast<size_t>(s.sel)].text;
    const int h = LineHeight(dc);
    const RECT inner{rc.left + 2, rc.top + 2, arrow.left - 1, rc.bottom - 2};
    // The field is highlighted only while the list is closed; once open, the list shows the
    // highlight.
    if (s.focused && s.list == nullptr) Fill(dc, inner, kHighlight);
    SetTextColor(dc, !IsWindowEnabled(hwnd) ? kGreyText : (s.focused && s.list == nullptr) ? kWhite : kText);
    // Limits the clip region to the text area so that a long item cannot run over the arrow, then
    // restores it.
    SaveDC(dc);
    IntersectClipRect(dc, inner.left, inner.top, inner.right, inner.bottom);
    if (!t.empty()) TextOutA(dc, inner.left + 1, rc.top + (rc.bottom - rc.top - h) / 2, t.data(), static_cast<int>(t.size()));
    RestoreDC(dc, -1);
  }
  SelectObject(dc, old);
}

LRESULT ComboProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  ComboState* s = State(hwnd);
  if (msg == WM_NCCREATE) {
    SetWindowLongPtrA(hwnd, 0, reinterpret_cast<LONG_PTR>(new ComboState));
    return DefWindowProcA(hwnd, msg, wParam, lParam);
  }
  if (s == nullptr) return DefWindowProcA(hwnd, msg, wParam, lParam);
  if (LRESULT answer = 0; stdctl_common::PaintAndFontMessage(
          hwnd, msg, wParam, lParam, *s, [&](HDC dc) { PaintField(hwnd, *s, dc); }, &answer))
    return answer;
  switch (msg) {
    case WM_DESTROY:
      // The list is owned by the top-level window and is not a child of the field, so it has to be
      // destroyed here. Doing this without CloseUp avoids a CBN_CLOSEUP from a combo box that is
      // going away.
      if (s->list != nullptr) {
        HWND list = s->list;
        s->list = nullptr;
        DestroyWindow(list);
      }
      SetWindowLongPtrA(hwnd, 0, 0);
      delete s;
      return 0;
    case WM_GETTEXT: {
      if (wParam == 0 || lParam == 0) return 0;
      const std::string t = s->sel >= 0 ? s->items[static_cast<size_t>(s->sel)].text : std::string();
      // One byte is kept for the terminator: "Medium" with a buffer of 4 gives "Med" and returns
      // 3. A size of 0 was refused above, as the subtraction would wrap around.
      const size_t n = std::min(t.size(), static_cast<size_t>(wParam) - 1);
      std::memcpy(reinterpret_cast<char*>(lParam), t.data(), n);
      reinterpret_cast<char*>(lParam)[n] = 0;
      return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH:
      return s->sel >= 0 ? static_cast<LRESULT>(s->items[static_cast<size_t>(s->sel)].text.size()) : 0;
    case WM_SETTEXT:
      return CB_ERR;  // a drop-down list's text is its selection
    case WM_SETFOCUS:
      s->focused = true;
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_KILLFOCUS:
      s->focused = false;
      CloseUp(hwnd, *s);
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_LBUTTONDOWN:
      if (GetFocus() != hwnd) SetFocus(hwnd);
      // While the list holds the capture, a click on the field goes to ListProc, which sees it as
      // outside and closes the list. This branch covers a press that still arrives here.
      if (s->list != nullptr) CloseUp(hwnd, *s);
      else DropDown(hwnd, *s);
      return 0;
    case WM_SYSKEYDOWN:
      // Arrow keys pressed with Alt arrive as system keys, so they toggle the list here and never
      // step the selection. Other system keys go on to the default handler.
      if (wParam == VK_DOWN || wParam == VK_UP) {
        if (s->list != nullptr) CloseUp(hwnd, *s);
        else DropDown(hwnd, *s);
        return 0;
      }
      break;
    case WM_KEYDOWN:
      switch (wParam) {
        case VK_F4:
          if (s->list != nullptr) CloseUp(hwnd, *s);
          else DropDown(hwnd, *s);
          return 0;
        case VK_UP:
        case VK_LEFT:
          // With nothing selected this picks item 0. From item 0 it asks for -1, which Choose
          // ignores.
          Choose(hwnd, *s, s->sel < 0 ? 0 : s->sel - 1);
          return 0;
        case VK_DOWN:
        case VK_RIGHT:
          Choose(hwnd, *s, s->sel + 1);
          return 0;
        case VK_HOME:
          Choose(hwnd, *s, 0);
          return 0;
        case VK_END:
          Choose(hwnd, *s, Count(*s) - 1);
          return 0;
        case VK_RETURN:
        case VK_ESCAPE:
          // Closes the list without taking over its highlighted item; with no list open it does
          // nothing.
          CloseUp(hwnd, *s);
          return 0;
        default:
          return 0;
      }
    case WM_GETDLGCODE: {
      // While the list shows, Enter and Escape close it instead of the dialog.
      const auto* m = reinterpret_cast<const MSG*>(lParam);
      // Claiming the arrows keeps the dialog manager from using them to move the focus.
      LRESULT code = DLGC_WANTARROWS | DLGC_WANTCHARS;
      if (s->list != nullptr && m != nullptr && m->message == WM_KEYDOWN &&
          (m->wParam == VK_RETURN || m->wParam == VK_ESCAPE))
        code |= DLGC_WANTMESSAGE;
      return code;
    }
    case CB_ADDSTRING:
    case CB_INSERTSTRING: {
      if (lParam == 0) return CB_ERR;
      Item item{reinterpret_cast<const char*>(lParam), 0};
      int at;
      if (msg == CB_ADDSTRING) {
        at = Count(*s);
        if (GetWindowLongPtrA(hwnd, GWL_STYLE) & CBS_SORT) {
          // Scans for the first item that sorts after the new one. Equal texts are passed, so with
          // "apple" and "pear" present "Apple" goes in at 1. This relies on the list being in
          // order already, which CB_INSERTSTRING does not enforce.
          at = 0;
          while (at < Count(*s) && lstrcmpiA(s->items[static_cast<size_t>(at)].text.c_str(), item.text.c_str()) <= 0) ++at;
        }
      } else {
        at = static_cast<int>(wParam);
        // An index of -1 appends; one past the end is refused, while an index equal to the count
        // is a valid append.
        if (at < 0) at = Count(*s);
        if (at > Count(*s)) return CB_ERR;
      }
      s->items.insert(s->items.begin() + at, std::move(item));
      // Items from the insertion point on move up by one: with item 2 selected, inserting at 1
      // makes it item 3. A selection of -1 is below any position and stays.
      if (s->sel >= at) ++s->sel;
      Invalidate(hwnd, *s);
      return at;
    }
    case CB_DELETESTRING: {
      const auto i = static_cast<int>(wParam);
      if (i < 0 || i >= Count(*s)) return CB_ERR;
      s->items.erase(s->items.begin() + i);
      // Deleting the selected item leaves none selected, and deleting one before it moves the
      // index down by one.
      if (s->sel == i) s->sel = -1;
      else if (s->sel > i) --s->sel;
      Invalidate(hwnd, *s);
      return Count(*s);
    }
    case CB_RESETCONTENT:
      s->items.clear();
      s->sel = -1;
      Invalidate(hwnd, *s);
      return 0;
    case CB_GETCOUNT:
      return Count(*s);
    case CB_GETCURSEL:
      return s->sel;
    case CB_SETCURSEL: {
      const auto i = static_cast<int>(wParam);
      // An index out of range clears the selection and returns CB_ERR, so passing -1 to clear it
      // gives CB_ERR as well.
      if (i < 0 || i >= Count(*s)) {
        s->sel = -1;
        Invalidate(hwnd, *s);
        return CB_ERR;
      }
      s->sel = i;
      Invalidate(hwnd, *s);
      return i;
    }
    case CB_GETLBTEXT: {
      const auto i = static_cast<int>(wParam);
      if (i < 0 || i >= Count(*s) || lParam == 0) return CB_ERR;
      const std::string& t = s->items[static_cast<size_t>(i)].text;
      // Copies the terminator too and has no size to check against: the caller's buffer must hold
      // CB_GETLBTEXTLEN plus one bytes.
      std::memcpy(reinterpret_cast<char*>(lParam), t.c_str(), t.size() + 1);
      return static_cast<LRESULT>(t.size());
    }
    case CB_GETLBTEXTLEN: {
      const auto i = static_cast<int>(wParam);
      if (i < 0 || i >= Count(*s)) return CB_ERR;
      return static_cast<LRESULT>(s->items[static_cast<size_t>(i)].text.size());
    }
    case CB_FINDSTRING:
    case CB_FINDSTRINGEXACT:
      return Find(*s, static_cast<int>(wParam), reinterpret_cast<const char*>(lParam), msg == CB_FINDSTRINGEXACT);
    case CB_GETITEMDATA: {
      const auto i = static_cast<int>(wParam);
      if (i < 0 || i >= Count(*s)) return CB_ERR;
      return static_cast<LRESULT>(s->items[static_cast<size_t>(i)].data);
    }
    case CB_SETITEMDATA: {
      const auto i = static_cast<int>(wParam);
      if (i < 0 || i >= Count(*s)) return CB_ERR;
      s->items[static_cast<size_t>(i)].data = static_cast<ULONG_PTR>(lParam);
      return TRUE;
    }
    case CB_SHOWDROPDOWN:
      if (wParam != 0) DropDown(hwnd, *s);
      else CloseUp(hwnd, *s);
      return TRUE;
    case CB_GETDROPPEDSTATE:
      return s->list != nullptr ? TRUE : FALSE;
    default:
      break;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// ---- the drop-down list ----

HWND ComboOf(HWND list) { return reinterpret_cast<HWND>(GetWindowLongPtrA(list, 0)); }

// Rows start below a one-pixel frame, hence the subtraction. With rows 18 high, y = 19 gives 18 /
// 18 = row 1. Negative values are turned away first, because -1 / 18 rounds to 0 and would hit the
// first row. A point below the last item gives -1.
int RowAt(const ComboState& s, LPARAM lParam) {
  const int y = static_cast<short>(HIWORD(lParam)) - 1;
  if (y < 0) return -1;
  const int row = y / std::max(ItemHeight(s), 1);
  return row < Count(s) ? row : -1;
}

// The list has the mouse captured while open, so points outside it, with negative coordinates too,
// are normal input.
bool InClient(HWND hwnd, LPARAM lParam) {
  RECT rc{};
  GetClientRect(hwnd, &rc);
  const int x = static_cast<short>(LOWORD(lParam));
  const int y = static_cast<short>(HIWORD(lParam));
  return x >= rc.left && x < rc.right && y >= rc.top && y < rc.bottom;
}

void PaintList(HWND list, const ComboState& s, HDC dc) {
  RECT rc{};
  GetClientRect(list, &rc);
  Frame(dc, rc, kDarkEdge, kWhite);
  HGDIOBJ old = SelectObject(dc, FontOr(s.font));
  SetBkMode(dc, TRANSPARENT);
  const int h = ItemHeight(s);
  // Rows begin at item 0 and end at the first one that would start below the window. The geometry
  // must match RowAt, or clicks would pick a different item from the one drawn.
  for (int i = 0; i < Count(s) && 1 + i * h < rc.bottom; ++i) {
    const RECT row{rc.left + 1, 1 + i * h, rc.right - 1, 1 + (i + 1) * h};
    if (i == s.hot) Fill(dc, row, kHighlight);
    SetTextColor(dc, i == s.hot ? kWhite : kText);
    const std::string& t = s.items[static_cast<size_t>(i)].text;
    if (!t.empty()) TextOutA(dc, row.left + 2, row.top + 1, t.data(), static_cast<int>(t.size()));
  }
  SelectObject(dc, old);
}

LRESULT ListProc(HWND list, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCCREATE) {
    const auto* cs = reinterpret_cast<const CREATESTRUCTA*>(lParam);
    SetWindowLongPtrA(list, 0, reinterpret_cast<LONG_PTR>(cs != nullptr ? cs->lpCreateParams : nullptr));
    return DefWindowProcA(list, msg, wParam, lParam);
  }
  HWND combo = ComboOf(list);
  ComboState* s = combo != nullptr && IsWindow(combo) ? State(combo) : nullptr;
  // Also turns away a list that CloseUp has already detached, so a window being destroyed does not
  // act on the state.
  if (s == nullptr || s->list != list) return DefWindowProcA(list, msg, wParam, lParam);
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps{};
      if (HDC dc = BeginPaint(list, &ps)) PaintList(list, *s, dc);
      EndPaint(list, &ps);
      return 0;
    }
    case WM_PRINTCLIENT:
      if (wParam != 0) PaintList(list, *s, reinterpret_cast<HDC>(wParam));
      return 0;
    case WM_MOUSEMOVE: {
      const int row = InClient(list, lParam) ? RowAt(*s, lParam) : -1;
      // Moving off the rows keeps the last highlight.
      if (row >= 0 && row != s->hot) {
        s->hot = row;
        InvalidateRect(list, nullptr, TRUE);
      }
      return 0;
    }
    case WM_LBUTTONDOWN:
      // The list holds the capture: a press outside it closes it unchanged.
      if (!InClient(list, lParam)) CloseUp(combo, *s);
      return 0;
    case WM_LBUTTONUP: {
      const int row = InClient(list, lParam) ? RowAt(*s, lParam) : -1;
      // The release of the click that opened the list lands here because of the capture. It lies
      // over the field, outside the list, so the list stays open.
      if (row < 0) return 0;
      // The list closes first, so the parent gets CBN_CLOSEUP before CBN_SELCHANGE.
      CloseUp(combo, *s);
      Choose(combo, *s, row);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcA(list, msg, wParam, lParam);
}

}  // namespace combo_impl

namespace plat::controls_detail {
// Both classes are needed, since DropDown creates its window from the second. If the first
// registration fails the second is not tried.
BOOL RegisterComboBox() {
  return RegisterOne(WC_COMBOBOXA, combo_impl::ComboProc) && RegisterOne(QORHS_COMBOLBOX_CLASS, combo_impl::ListProc)
             ? TRUE
             : FALSE;
}
}  // namespace plat::controls_detail
