// The item store of the tree-view control: items named by 32-bit ids that
// stay unique within the control, their order, texts, parameters, states and
// pixel heights; insertion at the first, last or sorted place or after a
// sibling, deletion of whole subtrees with one notice per item, expansion,
// the item relations and the order of visible lines.
#pragma once
#include <plat/header.h>
#include <plat/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace plat {

// Sorts ids with a bottom-up merge: every id is moved exactly once per pass
// whatever the compare answers (negative: the first goes before the second),
// so an inconsistent compare (script's) still gives a permutation.
void MergeSortIds(std::vector<DWORD>* ids, const std::function<int(DWORD, DWORD)>& less);

// Special item numbers of insertion and deletion.
constexpr DWORD kTreeItemRoot = 0xFFFF0000u;   // the top level / every item
constexpr DWORD kTreeItemFirst = 0xFFFF0001u;
constexpr DWORD kTreeItemLast = 0xFFFF0002u;
constexpr DWORD kTreeItemSort = 0xFFFF0003u;

// Item state bits.
constexpr UINT kTreeItemSelected = 0x0002;
constexpr UINT kTreeItemExpanded = 0x0020;
constexpr UINT kTreeItemExpandedOnce = 0x0040;

// Expansion requests.
constexpr UINT kTreeCollapse = 0x1;
constexpr UINT kTreeExpand = 0x2;
constexpr UINT kTreeToggle = 0x3;
constexpr UINT kTreeCollapseReset = 0x8000;

enum class TreeRelation { Root, Next, Previous, Parent, Child, NextVisible, PreviousVisible };

class TreeItemStore {
 public:
  struct Item {
    DWORD parent = 0;  // 0 at the top level
    DWORD firstChild = 0;
    DWORD lastChild = 0;
    DWORD next = 0;
    DWORD previous = 0;
    std::string text;
    LPARAM param = 0;
    UINT state = 0;
    int height = 1;  // pixels
    int selectedImage = 0;
  };
  using DeleteNotice = std::function<void(DWORD id, LPARAM param)>;

  TreeItemStore() = default;
  TreeItemStore(const TreeItemStore&) = delete;
  TreeItemStore& operator=(const TreeItemStore&) = delete;

  // Inserts below parent (kTreeItemRoot or 0: the top level) at first, last,
  // the sorted place (texts compared without case) or after a sibling of
  // that parent. 0 when the parent or the sibling does not exist.
  DWORD Insert(DWORD parent, DWORD after, const std::string& text, LPARAM param, int height);
  // Deletes the item with its subtree (kTreeItemRoot: every item), calling
  // the notice once per item, children before their parent. False for an
  // unknown item.
  bool Delete(DWORD id, const DeleteNotice& notice);

  const Item* Find(DWORD id) const;
  Item* Find(DWORD id);
  std::size_t Count() const { return items_.size(); }
  // Children of the item (kTreeItemRoot: the top level), or all descendants.
  std::size_t ChildCount(DWORD id, bool recursive) const;
  // The related item, 0 when there is none. Root answers the first top-level
  // item; the visible relations follow expanded items only.
  DWORD Related(DWORD id, TreeRelation relation) const;
  // Expands, collapses or toggles; a collapse with reset also clears the
  // expanded-once state and deletes the children. True when the item
  // exists and the request is known.
  bool Expand(DWORD id, UINT request, const DeleteNotice& notice);
  // Sorts the children (kTreeItemRoot: the top level; recursive: every
  // subtree too) by compare on their parameters. The compare may change the
  // store: the order is worked out on a snapshot, items deleted meanwhile are
  // skipped and children added meanwhile keep their place after the others.
  bool SortChildren(DWORD parent, bool recursive, const std::function<int(LPARAM, LPARAM)>& compare);
  // Items in line order: top level first, children of expanded items after
  // their parent.
  std::vector<DWORD> VisibleLines() const;

 private:
  DWORD NewId();
  void Link(DWORD id, DWORD parent, DWORD previous);
  void Unlink(DWORD id);
  DWORD& FirstChildOf(DWORD parent);
  DWORD& LastChildOf(DWORD parent);
  DWORD LastChild(DWORD parent) const;
  DWORD LastVisibleDescendant(DWORD id) const;

  std::unordered_map<DWORD, Item> items_;
  DWORD firstTop_ = 0;
  DWORD lastTop_ = 0;
  DWORD nextId_ = 1;
};

}  // namespace plat

// ---- the tree-view control window ("SysTreeView32") ----
//
// The store behind a window: items inserted, read, changed, expanded, sorted
// and deleted through the TVM_ messages; every deleted item is reported to
// the parent with TVN_DELETEITEM, also when the window is destroyed. The
// user's clicks (buttons toggle, labels select) and TVM_SELECTITEM send the
// changing notices that the parent may refuse, then the changed notices; a
// programmatic TVM_EXPAND sends none. Keys are reported with TVN_KEYDOWN;
// the arrow keys, Home and End then move the selection by keyboard. With
// TVS_SINGLEEXPAND every move of the selection to an item (click, key or
// TVM_SELECTITEM) ends with TVN_SINGLEEXPAND and the expansions it allows.
struct _TREEITEM;
using HTREEITEM = _TREEITEM*;

#define WC_TREEVIEWA "SysTreeView32"

#define TVS_HASBUTTONS 0x0001u
#define TVS_HASLINES 0x0002u
#define TVS_LINESATROOT 0x0004u
#define TVS_DISABLEDRAGDROP 0x0010u
#define TVS_SHOWSELALWAYS 0x0020u
#define TVS_NOTOOLTIPS 0x0080u
// A selection change collapses the old item's branch and expands the new
// item, as the parent's TVN_SINGLEEXPAND answer allows.
#define TVS_SINGLEEXPAND 0x0400u
#define TVS_INFOTIP 0x0800u
#define TVS_NONEVENHEIGHT 0x4000u

#define TVI_ROOT (reinterpret_cast<HTREEITEM>(static_cast<ULONG_PTR>(0xFFFF0000u)))
#define TVI_FIRST (reinterpret_cast<HTREEITEM>(static_cast<ULONG_PTR>(0xFFFF0001u)))
#define TVI_LAST (reinterpret_cast<HTREEITEM>(static_cast<ULONG_PTR>(0xFFFF0002u)))
#define TVI_SORT (reinterpret_cast<HTREEITEM>(static_cast<ULONG_PTR>(0xFFFF0003u)))

#define TVIF_TEXT 0x0001u
#define TVIF_IMAGE 0x0002u
#define TVIF_PARAM 0x0004u
#define TVIF_STATE 0x0008u
#define TVIF_HANDLE 0x0010u
#define TVIF_SELECTEDIMAGE 0x0020u
#define TVIF_CHILDREN 0x0040u
#define TVIF_INTEGRAL 0x0080u
// cChildren: the control tells whether the item has children.
#define I_CHILDRENAUTO (-2)

#define TVIS_SELECTED 0x0002u
#define TVIS_DROPHILITED 0x0008u
#define TVIS_BOLD 0x0010u
#define TVIS_EXPANDED 0x0020u
#define TVIS_EXPANDEDONCE 0x0040u

#define TVE_COLLAPSE 0x0001u
#define TVE_EXPAND 0x0002u
#define TVE_TOGGLE 0x0003u
#define TVE_COLLAPSERESET 0x8000u
#define TVE_EXPANDPARTIAL 0x4000u

#define TVGN_ROOT 0x0000u
#define TVGN_NEXT 0x0001u
#define TVGN_PREVIOUS 0x0002u
#define TVGN_PARENT 0x0003u
#define TVGN_CHILD 0x0004u
#define TVGN_FIRSTVISIBLE 0x0005u
#define TVGN_NEXTVISIBLE 0x0006u
#define TVGN_PREVIOUSVISIBLE 0x0007u
#define TVGN_DROPHILITE 0x0008u
#define TVGN_CARET 0x0009u

#define TVC_UNKNOWN 0x0000u
#define TVC_BYMOUSE 0x0001u
#define TVC_BYKEYBOARD 0x0002u

#define TVHT_NOWHERE 0x0001u
#define TVHT_ONITEMLABEL 0x0004u
#define TVHT_ONITEMINDENT 0x0008u
#define TVHT_ONITEMBUTTON 0x0010u
#define TVHT_ONITEMRIGHT 0x0020u
#define TVHT_ABOVE 0x0100u
#define TVHT_BELOW 0x0200u

struct TVITEMEXA {
  UINT mask;
  HTREEITEM hItem;
  UINT state;
  UINT stateMask;
  LPSTR pszText;
  int cchTextMax;
  int iImage;
  int iSelectedImage;
  int cChildren;
  LPARAM lParam;
  int iIntegral;
};
using TVITEMA = TVITEMEXA;
struct TVINSERTSTRUCTA {
  HTREEITEM hParent;
  HTREEITEM hInsertAfter;
  TVITEMEXA itemex;
};
struct TVHITTESTINFO {
  POINT pt;
  UINT flags;
  HTREEITEM hItem;
};
using PFNTVCOMPARE = int (*)(LPARAM, LPARAM, LPARAM);
struct TVSORTCB {
  HTREEITEM hParent;
  PFNTVCOMPARE lpfnCompare;
  LPARAM lParam;
};
struct NMTREEVIEWA {
  NMHDR hdr;
  UINT action;
  TVITEMA itemOld;
  TVITEMA itemNew;
  POINT ptDrag;
};

#define TVM_FIRST 0x1100u
#define TVM_INSERTITEMA (TVM_FIRST + 0)
#define TVM_DELETEITEM (TVM_FIRST + 1)
#define TVM_EXPAND (TVM_FIRST + 2)
#define TVM_GETITEMRECT (TVM_FIRST + 4)
#define TVM_GETCOUNT (TVM_FIRST + 5)
#define TVM_GETINDENT (TVM_FIRST + 6)
#define TVM_SETINDENT (TVM_FIRST + 7)
#define TVM_GETNEXTITEM (TVM_FIRST + 10)
#define TVM_SELECTITEM (TVM_FIRST + 11)
#define TVM_GETITEMA (TVM_FIRST + 12)
#define TVM_SETITEMA (TVM_FIRST + 13)
#define TVM_GETVISIBLECOUNT (TVM_FIRST + 16)
#define TVM_HITTEST (TVM_FIRST + 17)
#define TVM_ENSUREVISIBLE (TVM_FIRST + 20)
#define TVM_SORTCHILDRENCB (TVM_FIRST + 21)
#define TVM_SETTOOLTIPS (TVM_FIRST + 24)
#define TVM_GETTOOLTIPS (TVM_FIRST + 25)
#define TVM_SETINSERTMARK (TVM_FIRST + 26)
#define TVM_SETITEMHEIGHT (TVM_FIRST + 27)
#define TVM_GETITEMHEIGHT (TVM_FIRST + 28)
#define TVM_SETSCROLLTIME (TVM_FIRST + 33)
#define TVM_GETSCROLLTIME (TVM_FIRST + 34)
#define TVM_SETINSERTMARKCOLOR (TVM_FIRST + 37)
#define TVM_GETINSERTMARKCOLOR (TVM_FIRST + 38)
#define TVM_SETLINECOLOR (TVM_FIRST + 40)
#define TVM_GETLINECOLOR (TVM_FIRST + 41)
// Colour of a tree part that was never set.
#define TREE_CLR_DEFAULT 0xFF000000u

// Label editing as in the list-view control: TVM_EDITLABELA (the item in
// lParam) puts an "EDIT" child over the item's label and sends
// TVN_BEGINLABELEDITA; Return or losing the focus end it with the text,
// Escape, TVM_ENDEDITLABELNOW with a non-zero wParam, WM_CANCELMODE and a
// new editing with a null text (TVM_ENDEDITLABELNOW with 0 keeps the text);
// a non-zero answer to TVN_ENDLABELEDITA with a text sets the item's text.
struct NMTVDISPINFOA {
  NMHDR hdr;
  TVITEMA item;
};
#define TVM_EDITLABELA (TVM_FIRST + 14)
#define TVM_GETEDITCONTROL (TVM_FIRST + 15)
#define TVM_ENDEDITLABELNOW (TVM_FIRST + 22)
#define TVN_BEGINLABELEDITA (0u - 410u)
#define TVN_ENDLABELEDITA (0u - 411u)

// Custom-draw stages and answers of the list and tree controls.
#ifndef NM_CUSTOMDRAW
#define NM_CUSTOMDRAW (0u - 12u)
#endif
#define CDDS_PREPAINT 0x00000001u
#define CDDS_POSTPAINT 0x00000002u
#define CDDS_ITEM 0x00010000u
#define CDDS_ITEMPREPAINT (CDDS_ITEM | CDDS_PREPAINT)
#define CDDS_ITEMPOSTPAINT (CDDS_ITEM | CDDS_POSTPAINT)
#define CDRF_DODEFAULT 0x00000000u
#define CDRF_SKIPDEFAULT 0x00000004u
#define CDRF_NOTIFYPOSTPAINT 0x00000010u
#define CDRF_NOTIFYITEMDRAW 0x00000020u
#define CDIS_SELECTED 0x0001u
#define CDIS_FOCUS 0x0010u
struct NMCUSTOMDRAW {
  NMHDR hdr;
  DWORD dwDrawStage;
  HDC hdc;
  RECT rc;
  DWORD_PTR dwItemSpec;
  UINT uItemState;
  LPARAM lItemlParam;
};
// Tree custom draw: WM_PAINT and WM_PRINTCLIENT (wParam the HDC) fill the
// client area white and send NM_CUSTOMDRAW with CDDS_PREPAINT; with
// CDRF_NOTIFYITEMDRAW each line in view gets CDDS_ITEMPREPAINT (dwItemSpec
// the item, rc its line, iLevel its depth); CDRF_SKIPDEFAULT leaves the
// line unpainted, else its label is filled with clrTextBk and its text
// written in clrText; CDRF_NOTIFYPOSTPAINT asks for the post stages as in
// the list.
struct NMTVCUSTOMDRAW {
  NMCUSTOMDRAW nmcd;
  DWORD clrText;    // 0x00BBGGRR
  DWORD clrTextBk;  // 0x00BBGGRR
  int iLevel;
};

#define TVN_SELCHANGINGA (0u - 401u)
#define TVN_SELCHANGEDA (0u - 402u)
#define TVN_ITEMEXPANDINGA (0u - 405u)
#define TVN_ITEMEXPANDEDA (0u - 406u)
#define TVN_DELETEITEMA (0u - 409u)
#define TVN_KEYDOWN (0u - 412u)
// A button pressed on an item and moved past the drag distance (NMTREEVIEWA:
// itemNew the item, ptDrag the press point).
#define TVN_BEGINDRAGA (0u - 407u)
#define TVN_BEGINRDRAGA (0u - 408u)
// The tip of the item under the pointer (TVS_INFOTIP): the parent fills
// pszText, at most cchTextMax bytes with the terminating zero.
#define TVN_GETINFOTIPA (0u - 413u)
// The selection moved in a TVS_SINGLEEXPAND tree (NMTREEVIEWA: itemOld and
// itemNew); the parent's answer holds TVNRET_SKIPOLD to keep the old
// item's branch open and TVNRET_SKIPNEW to leave the new item closed.
#define TVN_SINGLEEXPAND (0u - 415u)
#define TVNRET_DEFAULT 0
#define TVNRET_SKIPOLD 1
#define TVNRET_SKIPNEW 2
struct NMTVGETINFOTIPA {
  NMHDR hdr;
  LPSTR pszText;
  int cchTextMax;
  HTREEITEM hItem;
  LPARAM lParam;
};
struct NMTVKEYDOWN {
  NMHDR hdr;
  WORD wVKey;
  UINT flags;
};
#ifndef NM_CLICK
#define NM_CLICK (0u - 2u)
#endif

namespace plat {
// Registers "SysTreeView32"; TRUE also when the class is registered already.
BOOL RegisterTreeViewControlClass();
// Indent of one tree level in pixels (the button sits in it) until
// TVM_SETINDENT changes it.
constexpr int kTreeIndent = 19;
inline DWORD TreeItemId(HTREEITEM item) { return static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(item)); }
inline HTREEITEM TreeItemHandle(DWORD id) { return reinterpret_cast<HTREEITEM>(static_cast<ULONG_PTR>(id)); }
}  // namespace plat
