// The "QORListView" script object of a list behaviour: page script fills
// and reads the behaviour's list-view window through it. Script names rows
// by item identifiers, the registry ids of their ListViewItem records, kept
// as the rows' parameters; a row is found by searching for its identifier.
// Integer members answer 0 for success and 2 for failure; reading members
// answer arrays whose first element is 0, or [104] when nothing was found.
#pragma once
#include <plat/gdi.h>
#include <plat/listview.h>
#include <plat/ole.h>
#include <plat/types.h>
#include <plat/user.h>

#include <string>

class CQORDispatchEx;
class ControlEventSink;

// What the object needs from the behaviour that owns the list.
class ListViewBehaviorLink {
 public:
  virtual ~ListViewBehaviorLink() = default;
  // Calls the page's compare function with two item identifiers; a
  // function that gives no number back counts as 0 (equal).
  virtual int Compare(HWND list, const std::string& function, DWORD first, DWORD second) = 0;
  // True for a "QORImageList" script object.
  virtual bool IsImageList(IUnknown* object) = 0;
  // The cell size of an image-list object; false while unknown, when the
  // list takes 16 x 16.
  virtual bool ImageListCell(IUnknown* object, LONG* width, LONG* height) {
    (void)object;
    (void)width;
    (void)height;
    return false;
  }
  // Paints the row's check box (the list's check-box skin in its
  // "selected" or "default" state set) into the 16 x 16 square.
  virtual void PaintCheckBox(HDC dc, const RECT& square, bool checked) = 0;
  // Draws one cell of an image-list object with its top-left corner at
  // (x, y).
  virtual void DrawImageCell(HDC dc, IUnknown* images, LONG index, int x, int y) = 0;
};

// Links a list window to its behaviour (null unlinks). A list without a
// behaviour answers no member.
void ListViewSetBehavior(HWND list, ListViewBehaviorLink* link);
ListViewBehaviorLink* ListViewBehaviorOf(HWND list);

enum ListViewMember : DISPID {
  kListViewInitialize = 601000,
  kListViewSetMode = 601001,
  kListViewAddColumn = 601002,
  kListViewRemoveColumn = 601003,
  kListViewAddItem = 601009,
  kListViewUpdateItem = 601010,
  kListViewDeleteItem = 601011,
  kListViewGetItemCustomParam = 601012,
  kListViewGetItems = 601013,
  kListViewSetItemState = 601014,
  kListViewRedrawItem = 601015,
  kListViewGetItemFromPoint = 601016,
  kListViewBeginItemLabelEdit = 601017,
  kListViewCancelItemLabelEdit = 601018,
  kListViewSortItems = 601019,
  kListViewSetColor = 601020,
  kListViewGetItem = 601021,
  kListViewSetItemImage = 601023,
  kListViewMarkColumn = 601024,
  kListViewSetItemColor = 601025,
  kListViewGetSubItem = 601026,
  kListViewNavigateItems = 601027,
  kListViewSetItemFont = 601028,
  kListViewGetItemExpando = 601029,
  kListViewSetItemExpando = 601030,
  kListViewGetCheckedItems = 601031,
  kListViewGetUncheckedItems = 601032,
  kListViewEnsureItemIsVisible = 602008,
};

// The status of a reading member that found nothing.
constexpr LONG kListViewNotFound = 104;

// The object for a list window (one reference). owner is the window that
// the object belongs to.
CQORDispatchEx* CreateListViewObject(HWND owner, HWND list);

// The router's handler for the list's mouse messages. A left button down
// or double click on the 16 x 16 check box at the top-left of a row's icon
// part (rows whose record has a box) never reaches the control: a click
// flips the mark and repaints the row, then "oncheckboxitemclick" and
// "oncheckboxitemdblclick" are posted without data. Elsewhere a click goes
// to the control first and then posts "onitemclick", a double click posts
// "onitemdblclick" first; both carry 0 and the ids of the selected rows.
// Other messages go to the previous procedure. sink may be null.
LRESULT ListClickHandler(ControlEventSink* sink, UINT msg, HWND list, WNDPROC previous, WPARAM wParam, LPARAM lParam);

// The custom-draw answer for a list row stage (NM_CUSTOMDRAW from the
// list). Before painting: every row. Before a row with a record: the
// record's font (when it names a face) is selected for the row and its
// colours replace the row's; after the row: the icon part is filled with
// the list's background, the check box and the image cell are painted, and
// the row's font goes. Other stages skip the default painting.
LRESULT ListCustomDraw(HWND list, NMLVCUSTOMDRAW* draw);

namespace QORListView {
HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD grfdex, DISPID* id);
HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepInfo, IServiceProvider* caller);
}  // namespace QORListView
