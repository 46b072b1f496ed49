// The list-view control window over the row store: rows and sub-item
// texts, states, the next-row search, the parameter search, columns kept
// in a child header control, views, the callback sort and the deletion
// notices.
#include <plat/gdi.h>
#include <plat/listview.h>
#include <plat/stdctl.h>

#include "platform/controls/stdctl_common.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A floor only; ListRowHeight makes rows taller when the icons need it.
constexpr int kListRowMinHeight = 20;
constexpr DWORD kListWindowColor = 0x00FFFFFF;

struct ListState {
  plat::ListRowStore rows;
  HWND header = nullptr;
  DWORD extendedStyle = 0;  // LVS_EX_* bits; kept and answered, drawing ignores them
  // While this is above 0, inserting, deleting and sorting are refused, so a parent called back in
  // the middle cannot change the set of rows under the store's loop. Texts and states can still be
  // set.
  int busy = 0;  // a sort or a deletion's notices in progress
  HIMAGELIST normalImages = nullptr;
  HIMAGELIST smallImages = nullptr;
  DWORD background = kListWindowColor;
  DWORD text = 0;
  DWORD textBackground = kListWindowColor;
  HWND edit = nullptr;  // the label edit while it runs
  // Kept as a parameter and not as an index, because rows may be sorted, inserted or deleted while
  // the edit is open. ListEndEdit looks the row up again.
  LPARAM editParam = 0;  // the edited row's parameter
  // The row a Shift click extends from (by its parameter); none when 0.
  LPARAM anchorParam = 0;
  // This flag, and not the parameter's value, tells whether there is an anchor: a row inserted
  // without LVIF_PARAM has the parameter 0.
  bool anchored = false;
  // A button pressed on a row: the row's parameter and the press point,
  // until the button goes up or the drag begins.
  UINT pressButton = 0;  // MK_LBUTTON or MK_RBUTTON; 0 for none
  LPARAM pressParam = 0;
  POINT pressPoint{};
};

// Null before WM_NCCREATE and after WM_DESTROY. Code that calls the parent compares this with its
// own pointer afterwards, to notice that the list was destroyed during the call.
ListState* ListOf(HWND hwnd) { return reinterpret_cast<ListState*>(GetWindowLongPtrA(hwnd, 0)); }

// The image list whose size the view's rows take.
HIMAGELIST ListViewImages(HWND hwnd, const ListState* s) {
  // Icon view falls back to the small images when no normal list is set; the other views use the
  // small images throughout.
  const bool icon = (GetWindowLongPtrA(hwnd, GWL_STYLE) & LVS_TYPEMASK) == LVS_ICON;
  return icon && s->normalImages != nullptr ? s->normalImages : s->smallImages;
}

struct ListIconExtent {
  int cx;
  int cy;
};

// Without an image list the size is 0 by 0, so the icon part of a row is empty and its label
// starts at the left edge.
ListIconExtent ListIconSize(HWND hwnd, const ListState* s) {
  ListIconExtent size{0, 0};
  int cx = 0;
  int cy = 0;
  if (ImageList_GetIconSize(ListViewImages(hwnd, s), &cx, &cy)) size = {cx, cy};
  return size;
}

// Icons get 4 pixels of extra height: 32-pixel icons give rows of 36, while 16-pixel ones or none
// give 20.
int ListRowHeight(HWND hwnd, const ListState* s) { return std::max(kListRowMinHeight, ListIconSize(hwnd, s).cy + 4); }

int ListRowsPerPage(HWND hwnd, const ListState* s);

// The first row in view is the vertical scroll bar's position; the bar
// spans the rows with a page of the rows that fit wholly.
int ListTop(HWND hwnd, const ListState* s) {
  // The position is left out of the mask, so SetScrollInfo keeps the current one, fits it to the
  // new range and returns it. The scroll bar is thus the only place that holds the top row, and it
  // corrects itself after deletions. With 100 rows and a page of 10 the largest top is 90.
  SCROLLINFO info{sizeof(SCROLLINFO), SIF_RANGE | SIF_PAGE, 0, std::max(0, s->rows.Size() - 1),
                  static_cast<UINT>(ListRowsPerPage(hwnd, s)), 0, 0};
  return SetScrollInfo(hwnd, SB_VERT, &info, FALSE);
}

void ListSetTop(HWND hwnd, const ListState* s, int row) {
  // Called for its side effect: the range has to match the present rows before SetScrollPos clamps
  // the new position. Callers can therefore pass -1 or INT_MAX.
  ListTop(hwnd, s);
  SetScrollPos(hwnd, SB_VERT, row, TRUE);
  InvalidateRect(hwnd, nullptr, TRUE);
}

// Client top of the first row: below the header while it shows.
int ListRowsTop(const ListState* s) {
  // Tests the header's own style bit, so the layout does not depend on whether the list or its
  // parents are on screen.
  if (s->header == nullptr || !(GetWindowLongPtrA(s->header, GWL_STYLE) & WS_VISIBLE)) return 0;
  RECT r{};
  GetClientRect(s->header, &r);
  return r.bottom - r.top;
}

// The client rectangle of a row part; false for no such row.
bool ListRowRect(HWND hwnd, const ListState* s, int row, int part, RECT* out) {
  if (s->rows.At(row) == nullptr) return false;
  RECT client{};
  GetClientRect(hwnd, &client);
  const int height = ListRowHeight(hwnd, s);
  // With a 20-pixel header, 20-pixel rows and top row 5, row 7 starts at 20 + 2 * 20 = 60. Rows
  // above the view get a rectangle too, lying higher than the first row's place.
  const int top = ListRowsTop(s) + (row - ListTop(hwnd, s)) * height;
  const int iconRight = ListIconSize(hwnd, s).cx;
  // At least as wide as the icon, so that the label part does not turn inside out in a very narrow
  // window.
  RECT r{0, top, std::max(client.right, iconRight), top + height};
  if (part == LVIR_ICON) r.right = iconRight;
  else if (part == LVIR_LABEL) r.left = iconRight;
  else if (part != LVIR_BOUNDS) return false;
  *out = r;
  return true;
}

// Rows that fit wholly below the header.
int ListRowsPerPage(HWND hwnd, const ListState* s) {
  RECT client{};
  GetClientRect(hwnd, &client);
  // Whole rows only: a client height of 210 less a 20-pixel header leaves 190, which holds 9 rows
  // of 20. A window shorter than its header gives 0, so callers that divide the list into pages
  // raise that to 1.
  return std::max(0, (client.bottom - ListRowsTop(s)) / ListRowHeight(hwnd, s));
}

int ListHitTest(HWND hwnd, const ListState* s, LVHITTESTINFO* info) {
  // The miss values are set first, so every early return leaves a consistent answer in the
  // caller's structure.
  info->flags = LVHT_NOWHERE;
  info->iItem = -1;
  info->iSubItem = 0;
  const int height = ListRowHeight(hwnd, s);
  const int y = info->pt.y - ListRowsTop(s);
  // Needed before the division, which rounds towards zero: a point 5 pixels above the rows would
  // otherwise count as the top row.
  if (y < 0 || info->pt.x < 0) return -1;
  // With a 20-pixel header, 20-pixel rows and top row 5, a point at y 65 is 45 below the header,
  // and 45 / 20 = 2 gives row 7. A result past the last row is rejected by ListRowRect.
  const int row = ListTop(hwnd, s) + y / height;
  RECT bounds{};
  if (!ListRowRect(hwnd, s, row, LVIR_BOUNDS, &bounds) || info->pt.x >= bounds.right) return -1;
  info->flags = info->pt.x < ListIconSize(hwnd, s).cx ? LVHT_ONITEMICON : LVHT_ONITEMLABEL;
  info->iItem = row;
  return row;
}

// Scrolls the least that shows the row wholly (partly, when partial).
bool ListEnsureVisible(HWND hwnd, ListState* s, int row, bool partial) {
  if (s->rows.At(row) == nullptr) return false;
  const int page = std::max(1, ListRowsPerPage(hwnd, s));
  const int old = ListTop(hwnd, s);
  int top = old;
  // A row above the view becomes the top one; a row below becomes the last that fits. With top 0
  // and a page of 9, row 12 gives top 4, which shows rows 4 to 12. When a partial view is enough,
  // the row just after the last whole one needs no scrolling.
  if (row < top) top = row;
  else if (row >= top + page && !(partial && row == top + page)) top = row - page + 1;
  if (top != old) ListSetTop(hwnd, s, top);
  return true;
}

// Used for both the begin and the end notice; a null text tells the parent that the edit was
// cancelled. With no parent the answer is 0, which lets an edit begin but does not take its text
// when it ends.
LRESULT SendLabelNotice(HWND hwnd, UINT code, int row, LPARAM param, LPSTR text) {
  NMLVDISPINFOA nm{};
  nm.hdr.hwndFrom = hwnd;
  nm.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(hwnd));
  nm.hdr.code = code;
  nm.item.mask = LVIF_TEXT | LVIF_PARAM;
  nm.item.iItem = row;
  nm.item.lParam = param;
  nm.item.pszText = text;
  // Counts the terminator, so "abc" gives 4.
  nm.item.cchTextMax = text != nullptr ? static_cast<int>(std::strlen(text)) + 1 : 0;
  HWND parent = GetParent(hwnd);
  return parent != nullptr ? SendMessageA(parent, WM_NOTIFY, nm.hdr.idFrom, reinterpret_cast<LPARAM>(&nm)) : 0;
}

// Ends a running label edit; the edit window goes first, so that the
// focus it loses on the way ends nothing twice.
void ListEndEdit(HWND hwnd, ListState* s, bool cancel) {
  HWND edit = s->edit;
  if (edit == nullptr) return;
  s->edit = nullptr;
  stdctl_common::ForgetLabelEdit(edit);
  // The text has to be read before the window is destroyed.
  std::string text = cancel ? std::string() : stdctl_common::WindowText(edit);
  DestroyWindow(edit);
  int row = s->rows.FindParam(s->editParam);
  if (row < 0) return;  // the row went while it was edited
  // A non-zero answer accepts the new text. The row is then looked up once more, because the
  // parent may have moved or deleted rows while handling the notice.
  if (SendLabelNotice(hwnd, LVN_ENDLABELEDITA, row, s->editParam, cancel ? nullptr : text.data()) != 0 && !cancel &&
      (row = s->rows.FindParam(s->editParam)) >= 0) {
    s->rows.SetText(row, 0, text);
    InvalidateRect(hwnd, nullptr, TRUE);
  }
}

// The function the edit child calls on Enter, Escape or loss of focus. It is given only the
// window, so it finds the state again and does nothing when that has gone.
void ListEndFromEdit(HWND hwnd, bool cancel) {
  if (ListState* s = ListOf(hwnd)) ListEndEdit(hwnd, s, cancel);
}

HWND ListEditLabel(HWND hwnd, ListState* s, int row) {
  // Only one label is edited at a time; an edit still open is cancelled before the row is looked
  // at, since cancelling calls the parent.
  ListEndEdit(hwnd, s, true);
  RECT label{LVIR_LABEL, 0, 0, 0};
  if (!ListRowRect(hwnd, s, row, LVIR_LABEL, &label)) return nullptr;
  const std::string text = s->rows.Text(row, 0);
  HWND edit = stdctl_common::CreateLabelEdit(hwnd, text, label, ListEndFromEdit);
  if (edit == nullptr) return nullptr;
  // The edit is the list's while the begin notice runs (the parent may
  // read and change it).
  const LPARAM param = s->rows.At(row)->param;
  s->edit = edit;
  s->editParam = param;
  // The notice structure wants a writable buffer, so it gets a copy; what the parent writes there
  // is not used.
  std::string copy = text;
  const bool refused = SendLabelNotice(hwnd, LVN_BEGINLABELEDITA, row, param, copy.data()) != 0;
  // The parent may have destroyed the list or ended this edit from inside the notice. The window
  // is tested first, because the state behind s must not be touched once it is gone.
  if (!IsWindow(hwnd) || ListOf(hwnd) != s || s->edit != edit) return nullptr;  // ended meanwhile
  if (refused) {
    s->edit = nullptr;
    // Unhooked before it is destroyed, so that losing the focus cannot run the end function. A
    // refused edit sends no end notice.
    stdctl_common::ForgetLabelEdit(edit);
    DestroyWindow(edit);
    return nullptr;
  }
  // The focus moves only once the parent has agreed; then the whole text is selected, so that
  // typing replaces it.
  SetFocus(edit);
  SendMessageA(edit, EM_SETSEL, 0, -1);
  return edit;
}

constexpr DWORD kListHighlight = 0x00D77800;  // RGB(0, 120, 215)
constexpr DWORD kListHighlightText = 0x00FFFFFF;

// One row in report view: each column of the header shows its sub-item's
// text across the column's width; the column of the item text keeps the
// label's colours (the selection), the others the list's own.
void ListPaintColumns(ListState* s, HDC dc, int row, const RECT& bounds, const RECT* label,
                      const NMLVCUSTOMDRAW& item) {
  const int count = static_cast<int>(SendMessageA(s->header, HDM_GETITEMCOUNT, 0, 0));
  for (int i = 0; i < count; ++i) {
    RECT column{};
    HDITEMA info{};
    info.mask = HDI_LPARAM;
    if (!SendMessageA(s->header, HDM_GETITEMRECT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&column)) ||
        !SendMessageA(s->header, HDM_GETITEMA, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&info)))
      continue;
    // The header item's parameter holds the sub-item number that ColumnMessage stored, so a
    // column's position need not equal its sub-item.
    const int sub = static_cast<int>(info.lParam);
    RECT cell{column.left, bounds.top, column.right, bounds.bottom};
    if (sub == 0) {
      // The item text starts behind the icon: a column from 0 to 100 with 16-pixel icons shows it
      // from 16 to 100. A column narrower than the icon draws no text.
      cell.left = std::max(cell.left, label->left);
      if (cell.left < cell.right)
        stdctl_common::PaintLabel(dc, cell, s->rows.Text(row, 0), item.clrText, item.clrTextBk);
    } else if (cell.left < cell.right) {
      stdctl_common::PaintLabel(dc, cell, s->rows.Text(row, sub), s->text, s->textBackground);
    }
  }
}

void ListPaint(HWND hwnd, ListState* s, HDC dc) {
  RECT client{};
  GetClientRect(hwnd, &client);
  HBRUSH back = CreateSolidBrush(s->background);
  FillRect(dc, &client, back);
  DeleteObject(back);
  NMLVCUSTOMDRAW cd{};
  cd.nmcd.hdc = dc;
  cd.nmcd.rc = client;
  const LRESULT want = stdctl_common::SendCustomDrawStage(hwnd, &cd.nmcd, CDDS_PREPAINT);
  // The parent may have destroyed the list during the notice, so the state is checked before it is
  // used again. The same test follows each item notice.
  if (ListOf(hwnd) != s || (want & CDRF_SKIPDEFAULT)) return;
  const bool report = (GetWindowLongPtrA(hwnd, GWL_STYLE) & LVS_TYPEMASK) == LVS_REPORT;
  // The loop has no upper bound of its own; it ends when ListRowRect finds no such row or the row
  // starts below the client area.
  for (int row = std::max(0, ListTop(hwnd, s));; ++row) {
    RECT bounds{};
    RECT label{};
    if (!ListRowRect(hwnd, s, row, LVIR_BOUNDS, &bounds) || bounds.top >= client.bottom) break;
    ListRowRect(hwnd, s, row, LVIR_LABEL, &label);
    const plat::ListRowStore::Row* at = s->rows.At(row);
    const bool selected = (at->state & LVIS_SELECTED) != 0;
    NMLVCUSTOMDRAW item{};
    item.nmcd.hdc = dc;
    item.nmcd.rc = bounds;
    item.nmcd.dwItemSpec = static_cast<DWORD_PTR>(row);
    item.nmcd.uItemState = (selected ? CDIS_SELECTED : 0u) | ((at->state & LVIS_FOCUSED) ? CDIS_FOCUS : 0u);
    item.nmcd.lItemlParam = at->param;
    // The colours are placed in the notice structure, and the drawing reads them from there, so
    // they can be changed between the two for a single row.
    item.clrText = selected ? kListHighlightText : s->text;
    item.clrTextBk = selected ? kListHighlight : s->textBackground;
    LRESULT itemWant = CDRF_DODEFAULT;
    if (want & CDRF_NOTIFYITEMDRAW) {
      itemWant = stdctl_common::SendCustomDrawStage(hwnd, &item.nmcd, CDDS_ITEMPREPAINT);
      if (ListOf(hwnd) != s) return;
    }
    // The row is looked up again because the parent may have deleted it while handling the item
    // notice.
    if (!(itemWant & CDRF_SKIPDEFAULT) && s->rows.At(row) != nullptr) {
      if (report) ListPaintColumns(s, dc, row, bounds, &label, item);
      else stdctl_common::PaintLabel(dc, label, s->rows.Text(row, 0), item.clrText, item.clrTextBk);
    }
    if (itemWant & CDRF_NOTIFYPOSTPAINT) {
      stdctl_common::SendCustomDrawStage(hwnd, &item.nmcd, CDDS_ITEMPOSTPAINT);
      if (ListOf(hwnd) != s) return;
    }
  }
  if (want & CDRF_NOTIFYPOSTPAINT) {
    NMLVCUSTOMDRAW done{};
    done.nmcd.hdc = dc;
    done.nmcd.rc = client;
    stdctl_common::SendCustomDrawStage(hwnd, &done.nmcd, CDDS_POSTPAINT);
  }
}

// A click on a row: alone it selects the row alone; with Ctrl it flips
// the row's selection; with Shift it selects the rows from the anchor row
// to this one (added to the selection with Ctrl as well). With
// LVS_SINGLESEL every click selects one row alone. A click on no row
// clears the selection unless Ctrl is held. The clicked row takes the focus.
void ListClickSelect(HWND hwnd, ListState* s, WPARAM keys, LPARAM lParam) {
  LVHITTESTINFO info{};
  info.pt = {static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
  const int row = ListHitTest(hwnd, s, &info);
  // With LVS_SINGLESEL both modifier keys are ignored from here on.
  const bool multiple = !(GetWindowLongPtrA(hwnd, GWL_STYLE) & LVS_SINGLESEL);
  const bool ctrl = multiple && (keys & MK_CONTROL) != 0;
  const bool shift = multiple && (keys & MK_SHIFT) != 0;
  // Taking the focus also ends a running label edit, through the edit child's WM_KILLFOCUS.
  SetFocus(hwnd);
  if (row < 0) {
    if (!ctrl)
      for (int i = 0; i < s->rows.Size(); ++i) s->rows.SetState(i, 0, LVIS_SELECTED);
    InvalidateRect(hwnd, nullptr, TRUE);
    return;
  }
  // The anchor is found by its parameter, so it survives sorting. If its row was deleted, a Shift
  // click acts like a click without Shift and sets a new anchor.
  const int anchor = s->anchored ? s->rows.FindParam(s->anchorParam) : -1;
  if (shift && anchor >= 0) {
    const int from = std::min(anchor, row);
    const int to = std::max(anchor, row);
    for (int i = 0; i < s->rows.Size(); ++i) {
      const bool inside = i >= from && i <= to;
      // From anchor 7 a Shift click on row 4 selects rows 4 to 7. Rows outside that span are
      // cleared, or left as they are when Ctrl is held too.
      if (inside || !ctrl) s->rows.SetState(i, inside ? LVIS_SELECTED : 0u, LVIS_SELECTED);
    }
  } else if (ctrl) {
    // The mask limits the change to the selected bit, so the other state bits in the flipped value
    // have no effect.
    s->rows.SetState(row, s->rows.At(row)->state ^ LVIS_SELECTED, LVIS_SELECTED);
  } else {
    for (int i = 0; i < s->rows.Size(); ++i) s->rows.SetState(i, i == row ? LVIS_SELECTED : 0u, LVIS_SELECTED);
  }
  // A Shift click leaves the anchor in place, so the next one extends from the same row again.
  if (!(shift && anchor >= 0)) {
    s->anchorParam = s->rows.At(row)->param;
    s->anchored = true;
  }
  for (int i = 0; i < s->rows.Size(); ++i) s->rows.SetState(i, i == row ? LVIS_FOCUSED : 0u, LVIS_FOCUSED);
  InvalidateRect(hwnd, nullptr, TRUE);
}

// Answers 0 when there is no parent, the same as a parent that does not handle the notice.
LRESULT SendListNotice(HWND hwnd, UINT code, int row, LPARAM param) {
  NMLISTVIEW nm{};
  nm.hdr.hwndFrom = hwnd;
  nm.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(hwnd));
  nm.hdr.code = code;
  nm.iItem = row;
  nm.lParam = param;
  HWND parent = GetParent(hwnd);
  return parent != nullptr ? SendMessageA(parent, WM_NOTIFY, nm.hdr.idFrom, reinterpret_cast<LPARAM>(&nm)) : 0;
}

// A press on a row is remembered; moving past the drag distance with the
// button held begins a drag of that row (LVN_BEGINDRAG, LVN_BEGINRDRAG for
// the right button), once per press.
void ListPress(HWND hwnd, ListState* s, UINT button, LPARAM lParam) {
  LVHITTESTINFO info{};
  info.pt = {static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
  const int row = ListHitTest(hwnd, s, &info);
  // A press on empty space clears any earlier press, so moving on from there starts no drag.
  s->pressButton = row >= 0 ? button : 0;
  s->pressParam = row >= 0 ? s->rows.At(row)->param : 0;
  s->pressPoint = info.pt;
}

void ListDragMove(HWND hwnd, ListState* s, WPARAM keys, LPARAM lParam) {
  const UINT button = stdctl_common::DragBeginButton(&s->pressButton, s->pressPoint, keys, lParam);
  if (button == 0) return;
  const UINT code = button == MK_RBUTTON ? LVN_BEGINRDRAG : LVN_BEGINDRAG;
  // The press remembered a parameter, so the notice carries the row's present index even if rows
  // were moved since.
  const int row = s->rows.FindParam(s->pressParam);
  if (row < 0) return;  // the row went meanwhile
  NMLISTVIEW nm{};
  nm.hdr.hwndFrom = hwnd;
  nm.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(hwnd));
  nm.hdr.code = code;
  nm.iItem = row;
  // The drag is reported at the point where the button went down, not where the mouse is now.
  nm.ptAction = s->pressPoint;
  nm.lParam = s->pressParam;
  if (HWND parent = GetParent(hwnd)) SendMessageA(parent, WM_NOTIFY, nm.hdr.idFrom, reinterpret_cast<LPARAM>(&nm));
}

// Serves both LVM_DELETEALLITEMS and the destruction of the window. It refuses to run inside
// another deletion or a sort.
bool DeleteAll(HWND hwnd, ListState* s) {
  if (s->busy > 0) return false;
  ++s->busy;
  // An answer of non-zero takes the per-row notices away.
  const bool each = SendListNotice(hwnd, LVN_DELETEALLITEMS, -1, 0) == 0;
  s->rows.DeleteAll([hwnd, each](int row, LPARAM param) {
    if (each) SendListNotice(hwnd, LVN_DELETEITEM, row, param);
  });
  --s->busy;
  InvalidateRect(hwnd, nullptr, TRUE);
  return true;
}

int CopyText(const std::string& text, LPSTR out, int room) {
  // Rejecting a room of 0 or less keeps room - 1 from turning into a huge unsigned size below.
  if (out == nullptr || room <= 0) return 0;
  // Cuts the text to leave space for the terminator: "Report" with room for 4 becomes "Rep", and
  // the answer is 3.
  const size_t n = std::min(text.size(), static_cast<size_t>(room - 1));
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return static_cast<int>(n);
}

bool SetItem(ListState* s, const LVITEMA& it) {
  if (s->rows.At(it.iItem) == nullptr) return false;
  // A null text stores an empty string. If the text cannot be set, the state stays unchanged too.
  if ((it.mask & LVIF_TEXT) && !s->rows.SetText(it.iItem, it.iSubItem, it.pszText != nullptr ? it.pszText : ""))
    return false;
  // Only the item itself has a state, so state bits passed for a sub-item are ignored.
  if (it.iSubItem == 0 && (it.mask & LVIF_STATE)) s->rows.SetState(it.iItem, it.state, it.stateMask);
  return true;
}

// The list keeps no columns of its own; each column message is translated into one for the header
// child, which holds widths, titles and sub-item numbers.
LRESULT ColumnMessage(ListState* s, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* col = reinterpret_cast<LVCOLUMNA*>(lParam);
  // Handled before the null test, because deleting a column passes no structure.
  if (msg == LVM_DELETECOLUMN) return SendMessageA(s->header, HDM_DELETEITEM, wParam, 0);
  if (col == nullptr) return msg == LVM_INSERTCOLUMNA ? -1 : FALSE;
  HDITEMA item{};
  if (msg == LVM_INSERTCOLUMNA) {
    item.mask = HDI_FORMAT | HDI_LPARAM;
    item.fmt = ((col->mask & LVCF_FMT) ? col->fmt : LVCFMT_LEFT) | HDF_STRING;
    // A column inserted without LVCF_SUBITEM shows the sub-item whose number equals the index it
    // was inserted at.
    item.lParam = (col->mask & LVCF_SUBITEM) ? col->iSubItem : static_cast<LPARAM>(wParam);
    if (col->mask & LVCF_WIDTH) {
      item.mask |= HDI_WIDTH;
      item.cxy = col->cx;
    }
    if (col->mask & LVCF_TEXT) {
      item.mask |= HDI_TEXT;
      item.pszText = col->pszText;
    }
    return SendMessageA(s->header, HDM_INSERTITEMA, wParam, reinterpret_cast<LPARAM>(&item));
  }
  // LVM_GETCOLUMNA
  item.mask = HDI_FORMAT | HDI_LPARAM | HDI_WIDTH | ((col->mask & LVCF_TEXT) ? HDI_TEXT : 0u);
  // The header is given the caller's own buffer and its size, so the title needs no further
  // copying here.
  item.pszText = col->pszText;
  item.cchTextMax = col->cchTextMax;
  if (!SendMessageA(s->header, HDM_GETITEMA, wParam, reinterpret_cast<LPARAM>(&item))) return FALSE;
  // Takes out the bits that say how the header item is drawn, such as the HDF_STRING added on
  // insertion, and returns only the alignment.
  if (col->mask & LVCF_FMT) col->fmt = item.fmt & HDF_JUSTIFYMASK;
  if (col->mask & LVCF_WIDTH) col->cx = item.cxy;
  if (col->mask & LVCF_SUBITEM) col->iSubItem = static_cast<int>(item.lParam);
  return TRUE;
}

LRESULT ListProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  ListState* s = ListOf(hwnd);
  if (s == nullptr && msg != WM_NCCREATE) return DefWindowProcA(hwnd, msg, wParam, lParam);
  switch (msg) {
    case WM_NCCREATE:
      SetWindowLongPtrA(hwnd, 0, reinterpret_cast<LONG_PTR>(new ListState));
      // Any other answer than TRUE would make the window's creation fail.
      return TRUE;
    case WM_CREATE: {
      RECT client{};
      GetClientRect(hwnd, &client);
      const LONG_PTR style = GetWindowLongPtrA(hwnd, GWL_STYLE);
      // The header is created in every view, hidden where it does not belong, because the columns
      // live in it and LVM_SETVIEW only shows or hides it.
      const DWORD shown = ((style & LVS_TYPEMASK) == LVS_REPORT && !(style & LVS_NOCOLUMNHEADER)) ? WS_VISIBLE : 0;
      const DWORD buttons = (style & LVS_NOSORTHEADER) ? 0 : HDS_BUTTONS;
      s->header = CreateWindowExA(0, WC_HEADERA, "", WS_CHILD | shown | buttons, 0, 0, client.right, 20, hwnd, nullptr,
                                  nullptr, nullptr);
      return s->header != nullptr ? 0 : -1;
    }
    case WM_SIZE:
      // The header spans the list's width.
      if (s->header != nullptr) {
        RECT client{};
        GetClientRect(hwnd, &client);
        RECT own{};
        GetClientRect(s->header, &own);
        SetWindowPos(s->header, nullptr, 0, 0, client.right, std::max<LONG>(own.bottom, 20),
                     SWP_NOZORDER | SWP_NOACTIVATE);
      }
      return 0;
    case WM_DESTROY:
      // Cancelled first, while the rows can still be looked up for the end notice.
      ListEndEdit(hwnd, s, true);
      s->busy = 0;
      if (s->rows.Size() > 0) DeleteAll(hwnd, s);
      // The window's own data cannot be read once it is dead (WM_NCDESTROY).
      SetWindowLongPtrA(hwnd, 0, 0);
      // The list owns its image lists (as without a shared-image-list style).
      ImageList_Destroy(s->normalImages);
      ImageList_Destroy(s->smallImages);
      delete s;
      return 0;
    case LVM_GETITEMCOUNT:
      return s->rows.Size();
    case LVM_INSERTITEMA: {
      const auto* it = reinterpret_cast<const LVITEMA*>(lParam);
      // Only whole rows are inserted here; the texts of sub-items are set afterwards on the
      // existing row.
      if (it == nullptr || it->iSubItem != 0 || s->busy > 0) return -1;
      const int row = s->rows.Insert(it->iItem, (it->mask & LVIF_TEXT) && it->pszText != nullptr ? it->pszText : "",
                                     (it->mask & LVIF_PARAM) ? it->lParam : 0);
      // Uses the index the store returned, which is the row's actual place, and not the one asked
      // for.
      if (it->mask & LVIF_STATE) s->rows.SetState(row, it->state, it->stateMask);
      InvalidateRect(hwnd, nullptr, TRUE);
      return row;
    }
    case LVM_DELETEITEM: {
      if (s->busy > 0) return FALSE;
      ++s->busy;
      const bool ok = s->rows.Delete(static_cast<int>(wParam), [hwnd](int row, LPARAM param) {
        SendListNotice(hwnd, LVN_DELETEITEM, row, param);
      });
      --s->busy;
      if (ok) InvalidateRect(hwnd, nullptr, TRUE);
      return ok ? TRUE : FALSE;
    }
    case LVM_DELETEALLITEMS:
      return DeleteAll(hwnd, s) ? TRUE : FALSE;
    case LVM_SETEXTENDEDLISTVIEWSTYLE: {
      // A zero mask changes every bit, as on Windows; answers the old styles.
      const DWORD old = s->extendedStyle;
      const DWORD mask = wParam != 0 ? static_cast<DWORD>(wParam) : 0xFFFFFFFFu;
      // Bits outside the mask keep their old value: old 0x21 with mask 0x01 and new value 0 gives
      // 0x20.
      s->extendedStyle = (old & ~mask) | (static_cast<DWORD>(lParam) & mask);
      return old;
    }
    case LVM_GETEXTENDEDLISTVIEWSTYLE:
      return s->extendedStyle;
    case LVM_GETITEMA: {
      auto* it = reinterpret_cast<LVITEMA*>(lParam);
      const plat::ListRowStore::Row* row = it != nullptr ? s->rows.At(it->iItem) : nullptr;
      if (row == nullptr) return FALSE;
      if (it->mask & LVIF_TEXT) CopyText(s->rows.Text(it->iItem, it->iSubItem), it->pszText, it->cchTextMax);
      if (it->mask & LVIF_PARAM) it->lParam = row->param;
      // Reports only the state bits the caller asked for in its mask.
      if (it->mask & LVIF_STATE) it->state = row->state & it->stateMask;
      if (it->mask & LVIF_IMAGE) it->iImage = -1;
      return TRUE;
    }
    case LVM_SETITEMA: {
      const auto* it = reinterpret_cast<const LVITEMA*>(lParam);
      if (it == nullptr || !SetItem(s, *it)) return FALSE;
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
    case LVM_SETITEMTEXTA: {
      auto* it = reinterpret_cast<LVITEMA*>(lParam);
      if (it == nullptr) return FALSE;
      // Works on a copy, because this message names the row in wParam and implies the text mask,
      // while the caller's structure is left as it was.
      LVITEMA text = *it;
      text.mask = LVIF_TEXT;
      text.iItem = static_cast<int>(wParam);
      return SetItem(s, text) ? TRUE : FALSE;
    }
    case LVM_GETITEMTEXTA: {
      auto* it = reinterpret_cast<LVITEMA*>(lParam);
      if (it == nullptr || s->rows.At(static_cast<int>(wParam)) == nullptr) return 0;
      return CopyText(s->rows.Text(static_cast<int>(wParam), it->iSubItem), it->pszText, it->cchTextMax);
    }
    case LVM_SETITEMSTATE: {
      const auto* it = reinterpret_cast<const LVITEMA*>(lParam);
      if (it == nullptr) return FALSE;
      const int row = static_cast<int>(wParam);
      // Index -1 applies the change to each row; it succeeds for an empty list as well.
      if (row == -1) {
        for (int i = 0; i < s->rows.Size(); ++i) s->rows.SetState(i, it->state, it->stateMask);
      } else if (!s->rows.SetState(row, it->state, it->stateMask)) {
        return FALSE;
      }
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
    case LVM_GETITEMSTATE: {
      const plat::ListRowStore::Row* row = s->rows.At(static_cast<int>(wParam));
      return row != nullptr ? static_cast<LRESULT>(row->state & static_cast<UINT>(lParam)) : 0;
    }
    case LVM_GETNEXTITEM:
      return s->rows.Next(static_cast<int>(wParam), static_cast<UINT>(LOWORD(lParam)));
    case LVM_FINDITEMA: {
      const auto* find = reinterpret_cast<const LVFINDINFOA*>(lParam);
      if (find == nullptr || !(find->flags & LVFI_PARAM)) return -1;
      // Searches the rows after the start row (-1: every row); LVFI_WRAP
      // goes on from the top up to the start row.
      const int start = static_cast<int>(wParam);
      // With 5 rows and start 2 this tests 3 and 4, and wrapping then adds 0, 1 and 2. From -1 the
      // first loop already covers the list and the second has nothing to do.
      for (int i = start < 0 ? 0 : start + 1; i < s->rows.Size(); ++i)
        if (s->rows.At(i)->param == find->lParam) return i;
      if ((find->flags & LVFI_WRAP) != 0)
        for (int i = 0; i <= start && i < s->rows.Size(); ++i)
          if (s->rows.At(i)->param == find->lParam) return i;
      return -1;
    }
    case LVM_SORTITEMS: {
      const auto compare = reinterpret_cast<PFNLVCOMPARE>(lParam);
      if (compare == nullptr || s->busy > 0) return FALSE;
      const LPARAM data = static_cast<LPARAM>(wParam);
      ++s->busy;
      // The callback compares the rows' parameters, not their indexes, and gets the caller's
      // wParam as its third argument.
      s->rows.Sort([compare, data](LPARAM a, LPARAM b) { return compare(a, b, data); });
      --s->busy;
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
    case LVM_INSERTCOLUMNA:
    case LVM_GETCOLUMNA:
    case LVM_DELETECOLUMN:
      return ColumnMessage(s, msg, wParam, lParam);
    case LVM_GETHEADER:
      return reinterpret_cast<LRESULT>(s->header);
    case LVM_SETVIEW: {
      if (wParam > LV_VIEW_LIST) return -1;
      const LONG_PTR style = GetWindowLongPtrA(hwnd, GWL_STYLE);
      // The view numbers have the same values as the style's type bits, so the view is stored in
      // the style itself, where the drawing and the choice of images read it.
      SetWindowLongPtrA(hwnd, GWL_STYLE, (style & ~static_cast<LONG_PTR>(LVS_TYPEMASK)) | static_cast<LONG_PTR>(wParam));
      if (s->header != nullptr)
        ShowWindow(s->header, wParam == LV_VIEW_DETAILS && !(style & LVS_NOCOLUMNHEADER) ? SW_SHOW : SW_HIDE);
      InvalidateRect(hwnd, nullptr, TRUE);
      return 1;
    }
    case LVM_GETVIEW:
      return GetWindowLongPtrA(hwnd, GWL_STYLE) & LVS_TYPEMASK;
    case LVM_SETIMAGELIST:
    case LVM_GETIMAGELIST: {
      // Setting and getting share this path and both answer the list held before. A replaced list
      // is not destroyed here; it goes back to the caller.
      HIMAGELIST* slot = wParam == LVSIL_NORMAL ? &s->normalImages : wParam == LVSIL_SMALL ? &s->smallImages : nullptr;
      if (slot == nullptr) return 0;
      HIMAGELIST old = *slot;
      if (msg == LVM_SETIMAGELIST) {
        *slot = reinterpret_cast<HIMAGELIST>(lParam);
        InvalidateRect(hwnd, nullptr, TRUE);
      }
      return reinterpret_cast<LRESULT>(old);
    }
    case LVM_GETITEMRECT: {
      auto* r = reinterpret_cast<RECT*>(lParam);
      // On entry the rectangle's left field carries the part wanted. It is passed by value, so
      // overwriting the rectangle with the answer does not disturb it.
      return r != nullptr && ListRowRect(hwnd, s, static_cast<int>(wParam), r->left, r) ? TRUE : FALSE;
    }
    case LVM_HITTEST: {
      auto* info = reinterpret_cast<LVHITTESTINFO*>(lParam);
      return info != nullptr ? ListHitTest(hwnd, s, info) : -1;
    }
    case LVM_ENSUREVISIBLE:
      return ListEnsureVisible(hwnd, s, static_cast<int>(wParam), lParam != 0) ? TRUE : FALSE;
    case LVM_REDRAWITEMS: {
      RECT first{};
      RECT last{};
      if (!ListRowRect(hwnd, s, static_cast<int>(wParam), LVIR_BOUNDS, &first) ||
          !ListRowRect(hwnd, s, static_cast<int>(lParam), LVIR_BOUNDS, &last))
        return FALSE;
      // Spans from the first row's top to the last row's bottom, so the rows between are redrawn
      // too. Both end rows must exist, or nothing is redrawn.
      RECT both{first.left, first.top, last.right, last.bottom};
      InvalidateRect(hwnd, &both, TRUE);
      return TRUE;
    }
    case LVM_GETTOPINDEX:
      return ListTop(hwnd, s);
    case WM_VSCROLL: {
      const int top = ListTop(hwnd, s);
      const int page = std::max(1, ListRowsPerPage(hwnd, s));
      switch (LOWORD(wParam)) {
        // The steps need no bounds checks, since ListSetTop lets the scroll bar clamp them;
        // SB_BOTTOM relies on the same with INT_MAX.
        case SB_LINEUP: ListSetTop(hwnd, s, top - 1); break;
        case SB_LINEDOWN: ListSetTop(hwnd, s, top + 1); break;
        case SB_PAGEUP: ListSetTop(hwnd, s, top - page); break;
        case SB_PAGEDOWN: ListSetTop(hwnd, s, top + page); break;
        case SB_THUMBPOSITION:
        case SB_THUMBTRACK: ListSetTop(hwnd, s, HIWORD(wParam)); break;
        case SB_TOP: ListSetTop(hwnd, s, 0); break;
        case SB_BOTTOM: ListSetTop(hwnd, s, INT_MAX); break;
        default: break;
      }
      return 0;
    }
    case LVM_GETCOUNTPERPAGE:
      return ListRowsPerPage(hwnd, s);
    case LVM_SETBKCOLOR:
    case LVM_SETTEXTCOLOR:
    case LVM_SETTEXTBKCOLOR: {
      DWORD& slot = msg == LVM_SETBKCOLOR ? s->background : msg == LVM_SETTEXTCOLOR ? s->text : s->textBackground;
      slot = static_cast<DWORD>(lParam);
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
    case LVM_GETBKCOLOR:
      return s->background;
    case LVM_GETTEXTCOLOR:
      return s->text;
    case LVM_GETTEXTBKCOLOR:
      return s->textBackground;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      ListClickSelect(hwnd, s, wParam, lParam);
      // Selecting moves the focus, which can call the parent, so the list may be gone by now.
      if (ListOf(hwnd) != s) return 0;
      if (msg == WM_LBUTTONDOWN) {
        ListPress(hwnd, s, MK_LBUTTON, lParam);
      } else {
        LVHITTESTINFO info{};
        info.pt = {static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
        const int row = ListHitTest(hwnd, s, &info);
        // A double click on empty space is reported as well, with row -1 and parameter 0. It does
        // not arm a drag, unlike a single press.
        SendListNotice(hwnd, NM_DBLCLK, row, row >= 0 ? s->rows.At(row)->param : 0);
      }
      return 0;
    case WM_RBUTTONDOWN:
      // The right button only arms a drag; it leaves the selection and the focus alone.
      ListPress(hwnd, s, MK_RBUTTON, lParam);
      return 0;
    case WM_MOUSEMOVE:
      ListDragMove(hwnd, s, wParam, lParam);
      return 0;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
      // Releasing either button drops the remembered press, so later moves start no drag.
      s->pressButton = 0;
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps{};
      if (HDC dc = BeginPaint(hwnd, &ps)) ListPaint(hwnd, s, dc);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_PRINTCLIENT:
      if (wParam != 0) ListPaint(hwnd, s, reinterpret_cast<HDC>(wParam));
      return 0;
    case LVM_EDITLABELA:
      return reinterpret_cast<LRESULT>(ListEditLabel(hwnd, s, static_cast<int>(wParam)));
    case LVM_GETEDITCONTROL:
      return reinterpret_cast<LRESULT>(s->edit);
    case LVM_CANCELEDITLABEL:
    case WM_CANCELMODE:
      ListEndEdit(hwnd, s, true);
      // Cancel mode also goes on to the default handling, which the list's own cancel message does
      // not need.
      return msg == WM_CANCELMODE ? DefWindowProcA(hwnd, msg, wParam, lParam) : 0;
    default:
      break;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

}  // namespace

namespace plat {

BOOL RegisterListViewControlClass() {
  // The list creates a header in WM_CREATE and an edit for each label it edits, so both classes
  // must exist before the first list does.
  if (!RegisterHeaderControlClass() || !controls_detail::RegisterEdit()) return FALSE;
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  // Without this style the window would receive no WM_LBUTTONDBLCLK, and NM_DBLCLK would not be
  // sent.
  wc.style = CS_DBLCLKS;
  wc.lpfnWndProc = ListProc;
  // Room for the pointer to ListState that WM_NCCREATE stores at offset 0.
  wc.cbWndExtra = sizeof(LONG_PTR);
  wc.lpszClassName = WC_LISTVIEWA;
  if (RegisterClassExA(&wc) != 0) return TRUE;
  // An existing class counts as success, so calling this again does no damage.
  return GetLastError() == ERROR_CLASS_ALREADY_EXISTS ? TRUE : FALSE;
}

}  // namespace plat
