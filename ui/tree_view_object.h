// The "QORTreeView" script object of a tree behaviour: page script fills
// and drives the behaviour's tree-view window through it. Items travel to
// script as the control's 32-bit item numbers; every item carries a
// TreeViewItem record as its parameter, freed by the item's delete notice.
// Every tree holds a hidden root (script items lie below it) and a spacer
// that ends the list.
#pragma once
#include <plat/ole.h>
#include <plat/treeview.h>
#include <plat/types.h>

#include <string>

class CQORDispatchEx;
class ControlEventSink;
struct TreeStyle;
struct TreePaintItem;

// What the object needs from the behaviour that owns the tree.
class TreeViewBehaviorLink {
 public:
  virtual ~TreeViewBehaviorLink() = default;
  // Where expansion events go; null fires none.
  virtual ControlEventSink* Sink() = 0;
  // Colour blocks and the flat flag that new items copy; null for none.
  virtual const TreeStyle* Style() = 0;
  // Calls the page's compare function with the custom values of two items;
  // a function that gives no number back counts as 0 (equal).
  virtual int Compare(HWND tree, const std::string& function, const std::string& first,
                      const std::string& second) = 0;
  // True for a "QORImageList" script object.
  virtual bool IsImageList(IUnknown* object) = 0;
  // Paints one line of the tree with the behaviour's styles and skin into
  // the control's DC; false when nothing was painted.
  virtual bool PaintLine(HDC dc, const RECT& client, TreePaintItem& item) {
    (void)dc;
    (void)client;
    (void)item;
    return false;
  }
};

// Links a tree window to its behaviour (null unlinks). A tree without a
// behaviour answers no member.
void TreeViewSetBehavior(HWND tree, TreeViewBehaviorLink* link);
TreeViewBehaviorLink* TreeViewBehaviorOf(HWND tree);

// Member numbers.
enum TreeViewMember : DISPID {
  kTreeViewInitialize = 1,
  kTreeViewAddItem = 2,
  kTreeViewRemoveItem = 3,
  kTreeViewReset = 4,
  kTreeViewSet = 5,
  kTreeViewGet = 6,
  kTreeViewRedraw = 7,
  kTreeViewBeginItemLabelEdit = 8,
  kTreeViewEndItemLabelEdit = 9,
  kTreeViewEnsureItemIsVisible = 11,
  kTreeViewExpandItem = 12,
  kTreeViewCollapseItem = 13,
  kTreeViewToggleItem = 14,
  kTreeViewSelectItem = 15,
  kTreeViewSelectItemAsDropTarget = 16,
  kTreeViewAutoSort = 17,
  kTreeViewSort = 18,
  kTreeViewHitTest = 19,
  kTreeViewGetScrollRange = 20,
  kTreeViewGetScrollPosition = 21,
  kTreeViewSetScrollPosition = 22,
  kTreeViewRemoveItemChildren = 23,
  kTreeViewSetItemFirstVisible = 24,
  kTreeViewScrollToLastChild = 25,
  kTreeViewFeeding = 26,
};

// Deletes every item, sets the base item height to 1 pixel and makes the
// hidden root (first, height 1, kept expanded) and the spacer (last, height
// 20) again, naming them in the tree's "ITEM::ROOT" and "ITEM::DUMMY"
// properties. False when the deletion failed.
bool TreeViewReset(HWND tree);

// The object for a tree window (one reference), after one reset. owner is
// the window that the object's result objects belong to.
CQORDispatchEx* CreateTreeViewObject(HWND owner, HWND tree);

namespace QORTreeView {
HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD grfdex, DISPID* id);
HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepInfo, IServiceProvider* caller);
}  // namespace QORTreeView
