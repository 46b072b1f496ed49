// The row store of the list-view control: rows with their parameter, state
// bits and texts (the item text and its sub-items), insertion at an index,
// deletion with one notice per row, the search for a parameter and the
// next-row search by state and direction.
#pragma once
#include <plat/types.h>
#include <plat/treeview.h>

#include <functional>
#include <string>
#include <vector>

namespace plat {

// Row state bits and next-row flags (the state flags match the state bits).
constexpr UINT kListRowFocused = 0x0001;
constexpr UINT kListRowSelected = 0x0002;
constexpr UINT kListRowCut = 0x0004;
constexpr UINT kListRowDropHilited = 0x0008;
constexpr UINT kListNextStateMask = 0x000F;
constexpr UINT kListNextAbove = 0x0100;
constexpr UINT kListNextBelow = 0x0200;
constexpr UINT kListNextToLeft = 0x0400;
constexpr UINT kListNextToRight = 0x0800;

class ListRowStore {
 public:
  struct Row {
    LPARAM param = 0;
    UINT state = 0;
    std::vector<std::string> texts;  // [0] the item text, then sub-items 1, 2, ...
  };
  using DeleteNotice = std::function<void(int row, LPARAM param)>;

  // Inserts at the index (clamped to 0..size); answers the row.
  int Insert(int index, const std::string& text, LPARAM param);
  // Deletes one row, or every row with a notice for each in row order.
  bool Delete(int row, const DeleteNotice& notice);
  void DeleteAll(const DeleteNotice& notice);
  // Sets the text of sub-item 0 (the item) or a later one; false for no row.
  bool SetText(int row, int subItem, const std::string& text);
  bool SetState(int row, UINT state, UINT mask);
  // The text of a sub-item (empty when it was never set).
  std::string Text(int row, int subItem) const;
  // First row (from the top) with the parameter, or -1.
  int FindParam(LPARAM param) const;
  // The next row after start (-1: from the top) that has every state of the
  // flags' state bits; "above" and "to the left" search upwards, other
  // directions downwards. -1 when none.
  int Next(int start, UINT flags) const;
  const Row* At(int row) const;
  // Puts the rows in the order of compare on their parameters (negative:
  // the first goes before the second); an inconsistent compare still gives
  // every row exactly once.
  void Sort(const std::function<int(LPARAM, LPARAM)>& compare);
  int Size() const { return static_cast<int>(rows_.size()); }

 private:
  std::vector<Row> rows_;
};

}  // namespace plat

// ---- the list-view control window ("SysListView32") ----
//
// Rows of the row store behind a window with a child header for the
// columns. Every view lays the rows out as lines from the top (below the
// header when it shows), each as wide as the client area and
// max(20, image height + 4) pixels high; a row's icon part is as wide as
// the image list of the view (the normal one in icon view when set, else
// the small one), its label the rest. A left click selects the row under
// it alone (nothing hit: no selection) and gives the list the focus. Every deleted row is reported to the parent with LVN_DELETEITEM
// (after LVN_DELETEALLITEMS, answered 0, for a deletion of all rows and at
// destruction); rows cannot be added or deleted while a sort runs.
#define WC_LISTVIEWA "SysListView32"

#define LVS_ICON 0x0000u
#define LVS_REPORT 0x0001u
#define LVS_SMALLICON 0x0002u
#define LVS_LIST 0x0003u
#define LVS_TYPEMASK 0x0003u
#define LVS_SINGLESEL 0x0004u
#define LVS_SHOWSELALWAYS 0x0008u
#define LVS_AUTOARRANGE 0x0100u
#define LVS_EDITLABELS 0x0200u
#define LVS_NOCOLUMNHEADER 0x4000u
#define LVS_EX_HEADERDRAGDROP 0x0010u
#define LVS_EX_FULLROWSELECT 0x0020u
#define LVS_EX_INFOTIP 0x0400u
#define LVS_EX_LABELTIP 0x4000u
#define LVS_NOSORTHEADER 0x8000u

#define LV_VIEW_ICON 0x0000
#define LV_VIEW_DETAILS 0x0001
#define LV_VIEW_SMALLICON 0x0002
#define LV_VIEW_LIST 0x0003

#define LVIF_TEXT 0x0001u
#define LVIF_IMAGE 0x0002u
#define LVIF_PARAM 0x0004u
#define LVIF_STATE 0x0008u

#define LVIS_FOCUSED 0x0001u
#define LVIS_SELECTED 0x0002u
#define LVIS_CUT 0x0004u
#define LVIS_DROPHILITED 0x0008u

#define LVNI_ALL 0x0000u
#define LVNI_FOCUSED 0x0001u
#define LVNI_SELECTED 0x0002u
#define LVNI_ABOVE 0x0100u
#define LVNI_BELOW 0x0200u

#define LVFI_PARAM 0x0001u
#define LVFI_WRAP 0x0020u

#define LVCF_FMT 0x0001u
#define LVCF_WIDTH 0x0002u
#define LVCF_TEXT 0x0004u
#define LVCF_SUBITEM 0x0008u
#define LVCFMT_LEFT 0x0000

struct LVITEMA {
  UINT mask;
  int iItem;
  int iSubItem;
  UINT state;
  UINT stateMask;
  LPSTR pszText;
  int cchTextMax;
  int iImage;
  LPARAM lParam;
  int iIndent;
};
struct LVFINDINFOA {
  UINT flags;
  LPCSTR psz;
  LPARAM lParam;
  POINT pt;
  UINT vkDirection;
};
struct LVCOLUMNA {
  UINT mask;
  int fmt;
  int cx;
  LPSTR pszText;
  int cchTextMax;
  int iSubItem;
  int iImage;
  int iOrder;
};
struct NMLISTVIEW {
  NMHDR hdr;
  int iItem;
  int iSubItem;
  UINT uNewState;
  UINT uOldState;
  UINT uChanged;
  POINT ptAction;
  LPARAM lParam;
};
using PFNLVCOMPARE = int (*)(LPARAM, LPARAM, LPARAM);

#define LVM_FIRST 0x1000u
#define LVM_GETBKCOLOR (LVM_FIRST + 0)
#define LVM_SETBKCOLOR (LVM_FIRST + 1)
#define LVM_GETIMAGELIST (LVM_FIRST + 2)
#define LVM_SETIMAGELIST (LVM_FIRST + 3)
#define LVM_GETITEMRECT (LVM_FIRST + 14)
#define LVM_HITTEST (LVM_FIRST + 18)
#define LVM_ENSUREVISIBLE (LVM_FIRST + 19)
#define LVM_REDRAWITEMS (LVM_FIRST + 21)
#define LVM_GETTEXTCOLOR (LVM_FIRST + 35)
#define LVM_SETTEXTCOLOR (LVM_FIRST + 36)
#define LVM_GETTEXTBKCOLOR (LVM_FIRST + 37)
#define LVM_SETTEXTBKCOLOR (LVM_FIRST + 38)
#define LVM_GETTOPINDEX (LVM_FIRST + 39)
#define LVM_GETCOUNTPERPAGE (LVM_FIRST + 40)
#define LVM_GETITEMCOUNT (LVM_FIRST + 4)
#define LVM_GETITEMA (LVM_FIRST + 5)
#define LVM_SETITEMA (LVM_FIRST + 6)
#define LVM_INSERTITEMA (LVM_FIRST + 7)
#define LVM_DELETEITEM (LVM_FIRST + 8)
#define LVM_DELETEALLITEMS (LVM_FIRST + 9)
#define LVM_GETNEXTITEM (LVM_FIRST + 12)
#define LVM_FINDITEMA (LVM_FIRST + 13)
#define LVM_GETCOLUMNA (LVM_FIRST + 25)
#define LVM_INSERTCOLUMNA (LVM_FIRST + 27)
#define LVM_DELETECOLUMN (LVM_FIRST + 28)
#define LVM_GETHEADER (LVM_FIRST + 31)
#define LVM_SETITEMSTATE (LVM_FIRST + 43)
#define LVM_GETITEMSTATE (LVM_FIRST + 44)
#define LVM_GETITEMTEXTA (LVM_FIRST + 45)
#define LVM_SETITEMTEXTA (LVM_FIRST + 46)
#define LVM_SORTITEMS (LVM_FIRST + 48)
#define LVM_SETEXTENDEDLISTVIEWSTYLE (LVM_FIRST + 54)
#define LVM_GETEXTENDEDLISTVIEWSTYLE (LVM_FIRST + 55)
#define LVM_EDITLABELA (LVM_FIRST + 23)
#define LVM_GETEDITCONTROL (LVM_FIRST + 24)
#define LVM_CANCELEDITLABEL (LVM_FIRST + 179)
#define LVM_SETVIEW (LVM_FIRST + 142)
#define LVM_GETVIEW (LVM_FIRST + 143)

// Parts of a row for LVM_GETITEMRECT (in RECT::left on the way in).
#define LVIR_BOUNDS 0
#define LVIR_ICON 1
#define LVIR_LABEL 2

#define LVSIL_NORMAL 0
#define LVSIL_SMALL 1

#define LVHT_NOWHERE 0x0001u
#define LVHT_ONITEMICON 0x0002u
#define LVHT_ONITEMLABEL 0x0004u
#define LVHT_ONITEM (LVHT_ONITEMICON | LVHT_ONITEMLABEL)

struct LVHITTESTINFO {
  POINT pt;
  UINT flags;
  int iItem;
  int iSubItem;
};

// Label editing: LVM_EDITLABELA puts an "EDIT" child holding the row's
// text over its label and sends LVN_BEGINLABELEDITA (a non-zero answer
// takes the edit away again). Return in the edit, or its losing the focus,
// ends the editing with the text; Escape, LVM_CANCELEDITLABEL, WM_CANCELMODE
// and a new LVM_EDITLABELA end it with a null text. LVN_ENDLABELEDITA
// carries that text; a non-zero answer to a text makes it the row's text.
struct NMLVDISPINFOA {
  NMHDR hdr;
  LVITEMA item;
};
#define LVN_BEGINLABELEDITA (0u - 105u)
#define LVN_ENDLABELEDITA (0u - 106u)

// Custom draw (the stages and answers in <plat/treeview.h>): WM_PAINT and WM_PRINTCLIENT (wParam the HDC) fill the
// client area with the background colour and send NM_CUSTOMDRAW with
// CDDS_PREPAINT; CDRF_SKIPDEFAULT ends the painting there,
// CDRF_NOTIFYITEMDRAW asks for CDDS_ITEMPREPAINT per row in view (its
// colours may be changed; CDRF_SKIPDEFAULT leaves the row unpainted,
// CDRF_NOTIFYPOSTPAINT asks for CDDS_ITEMPOSTPAINT after it), and
// CDRF_NOTIFYPOSTPAINT for CDDS_POSTPAINT at the end. A row's default
// painting fills its label part with the text background (selected rows
// in the highlight colour) and writes the item text.
struct NMLVCUSTOMDRAW {
  NMCUSTOMDRAW nmcd;
  DWORD clrText;    // 0x00BBGGRR
  DWORD clrTextBk;  // 0x00BBGGRR
  int iSubItem;
};

#define LVN_DELETEITEM (0u - 103u)
// A button pressed on a row and moved past the drag distance (NMLISTVIEW:
// the row, its parameter and the press point).
#define LVN_BEGINDRAG (0u - 109u)
#define LVN_BEGINRDRAG (0u - 111u)
// A double click of the left button on the list (NMLISTVIEW: the row under
// the pointer, or -1).
#ifndef NM_DBLCLK
#define NM_DBLCLK (0u - 3u)
#endif
#define LVN_DELETEALLITEMS (0u - 104u)

// ---- image lists ----
//
// Image lists of the size only: they reserve the icon column of list rows
// (whose images the list's owner paints) and hold no images themselves.
struct ImageListRecord;
using HIMAGELIST = ImageListRecord*;
#define ILC_MASK 0x0001u
#define ILC_COLOR16 0x0010u
HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int initial, int grow);
BOOL ImageList_Destroy(HIMAGELIST list);
BOOL ImageList_GetIconSize(HIMAGELIST list, int* cx, int* cy);

namespace plat {
// Registers "SysListView32" (and the header class it uses); TRUE also when
// the class is registered already.
BOOL RegisterListViewControlClass();
}  // namespace plat
