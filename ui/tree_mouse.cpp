#include "ui/tree_mouse.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "script/return_data.h"
#include "ui/control_notify.h"
#include "ui/tree_expand.h"
#include "ui/tree_items.h"
#include "ui/tree_list_words.h"
#include "ui/text_out.h"
#include "ui/text_out_window.h"
#include "ui/window_helpers.h"

namespace {

TreeViewItem* RecordOfItem(HWND tree, HTREEITEM item) {
  auto* record = static_cast<TreeViewItem*>(TreeViewGetItemData(item, tree));
  return IsTreeViewItemRecord(record) ? record : nullptr;
}

HTREEITEM ParentOf(HWND tree, HTREEITEM item) {
  return reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_GETNEXTITEM, TVGN_PARENT, reinterpret_cast<LPARAM>(item)));
}

bool Inside(const RECT& r, POINT p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }

void Select(HWND tree, HTREEITEM item) { TreeSelectItemBy(tree, item, TVC_BYMOUSE); }

JSARRAY* ItemData(JSARRAY* data, HWND tree, HTREEITEM item) {
  const TreeViewItem* record = RecordOfItem(tree, item);
  QORArgListAddUInt(data, plat::TreeItemId(item), QORARG_END);
  QORArgListAddString(data, record != nullptr ? record->custom.c_str() : "");
  return data;
}

void Post(ControlEventSink* sink, HWND tree, const WCHAR* event, JSARRAY* data) {
  if (sink != nullptr) sink->Post(tree, event, data);
}

// A button pressed on an item's image or text, kept on the tree until the
// button goes up or the drag begins: the item, the button and the point.
constexpr char kPressItemProp[] = "TREEMOUSE::PRESSITEM";
constexpr char kPressButtonProp[] = "TREEMOUSE::PRESSBUTTON";
constexpr char kPressPointProp[] = "TREEMOUSE::PRESSPOINT";

void ForgetPress(HWND tree) {
  RemovePropA(tree, kPressItemProp);
  RemovePropA(tree, kPressButtonProp);
  RemovePropA(tree, kPressPointProp);
}

void RememberPress(HWND tree, HTREEITEM item, UINT button, LPARAM lParam) {
  SetPropA(tree, kPressItemProp, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(plat::TreeItemId(item))));
  SetPropA(tree, kPressButtonProp, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(button)));
  SetPropA(tree, kPressPointProp, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(static_cast<DWORD>(lParam))));
}

// These messages do not reach the control, so the drag that it would
// detect is detected here: moving past the drag distance with the pressed
// button held tells the parent TVN_BEGINDRAG (TVN_BEGINRDRAG for the right
// button) as the control would, once per press.
void DetectDrag(HWND tree, WPARAM keys, POINT at) {
  const auto button = static_cast<UINT>(reinterpret_cast<uintptr_t>(GetPropA(tree, kPressButtonProp)));
  if (button == 0) return;
  if (!(keys & button)) {
    ForgetPress(tree);
    return;
  }
  const auto packed = static_cast<DWORD>(reinterpret_cast<uintptr_t>(GetPropA(tree, kPressPointProp)));
  const POINT from{static_cast<short>(LOWORD(packed)), static_cast<short>(HIWORD(packed))};
  if (std::abs(at.x - from.x) <= GetSystemMetrics(SM_CXDRAG) / 2 &&
      std::abs(at.y - from.y) <= GetSystemMetrics(SM_CYDRAG) / 2)
    return;
  const HTREEITEM item =
      plat::TreeItemHandle(static_cast<DWORD>(reinterpret_cast<uintptr_t>(GetPropA(tree, kPressItemProp))));
  ForgetPress(tree);
  if (GetWindowLongPtrA(tree, GWL_STYLE) & TVS_DISABLEDRAGDROP) return;
  NMTREEVIEWA nm{};
  nm.itemNew.mask = TVIF_HANDLE | TVIF_PARAM;
  nm.itemNew.hItem = item;
  TVITEMEXA it{};
  it.mask = TVIF_PARAM;
  it.hItem = item;
  if (!SendMessageA(tree, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it))) return;  // the item went
  nm.itemNew.lParam = it.lParam;
  nm.ptDrag = from;
  nm.hdr.hwndFrom = tree;
  nm.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(tree));
  nm.hdr.code = button == MK_RBUTTON ? TVN_BEGINRDRAGA : TVN_BEGINDRAGA;
  if (HWND parent = GetParent(tree)) SendMessageA(parent, WM_NOTIFY, nm.hdr.idFrom, reinterpret_cast<LPARAM>(&nm));
}

}  // namespace

// 0 below the hidden root (or at the top); else the item's indent flag plus
// its parent's level.
int TreeIndentLevel(HWND tree, HTREEITEM item) {
  const auto root = reinterpret_cast<HTREEITEM>(GetPropA(tree, kTreeRootProp));
  int level = 0;
  for (HTREEITEM at = item; at != nullptr;) {
    const HTREEITEM parent = ParentOf(tree, at);
    if (parent == nullptr || parent == root) break;
    const TreeViewItem* record = RecordOfItem(tree, at);
    level += record != nullptr && record->indent != 0 ? 1 : 0;
    at = parent;
  }
  return level;
}

TreeHit TreeHitTest(HWND tree, POINT point) {
  TreeHit hit;
  TVHITTESTINFO info{point, 0, nullptr};
  const auto item = reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&info)));
  const TreeViewItem* record = RecordOfItem(tree, item);
  if (record == nullptr || record->isRoot || record->isSpacer) return hit;
  RECT line{};
  HTREEITEM h = item;
  std::memcpy(&line, &h, sizeof h);
  if (!SendMessageA(tree, TVM_GETITEMRECT, FALSE, reinterpret_cast<LPARAM>(&line))) return hit;
  RECT button{}, image{}, text{};
  if (!CalcItemButtonRects(&button, TreeIndentLevel(tree, item), &image, &line, record, &text)) return hit;
  if (Inside(button, point)) hit.part = TreeHitPart::Button;
  else if (Inside(image, point)) hit.part = TreeHitPart::Image;
  else if (Inside(text, point)) hit.part = TreeHitPart::Text;
  if (hit.part != TreeHitPart::None) {
    hit.item = item;
    hit.line = line;
  }
  return hit;
}

namespace {

// The links of the hit item's drawn text, and the point in their line's
// coordinates; null when the item has none.
QORTextOutRecord* HitLinks(HWND tree, const TreeHit& hit, POINT point, POINT* local) {
  const TreeViewItem* record = hit.item != nullptr ? RecordOfItem(tree, hit.item) : nullptr;
  if (record == nullptr || record->links == nullptr) return nullptr;
  *local = POINT{point.x - hit.line.left, point.y - hit.line.top};
  return record->links;
}

}  // namespace

LRESULT TreeMouseHandler(ControlEventSink* sink, UINT msg, HWND tree, WNDPROC previous, WPARAM wParam,
                         LPARAM lParam) {
  if (msg == WM_NCLBUTTONDOWN || msg == WM_NCLBUTTONUP || msg == WM_NCLBUTTONDBLCLK || msg == WM_NCRBUTTONDOWN)
    return previous != nullptr ? CallWindowProcA(previous, tree, msg, wParam, lParam) : 0;
  const POINT point{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
  const TreeHit hit = TreeHitTest(tree, point);
  const bool onEntry = hit.part == TreeHitPart::Image || hit.part == TreeHitPart::Text;
  if (msg == WM_LBUTTONUP || msg == WM_RBUTTONUP) ForgetPress(tree);
  switch (msg) {
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
      // A pressed tree takes the keyboard, as the control itself would.
      if (GetFocus() != tree) SetFocus(tree);
      if (onEntry) RememberPress(tree, hit.item, msg == WM_LBUTTONDOWN ? MK_LBUTTON : MK_RBUTTON, lParam);
      else ForgetPress(tree);
      return 0;
    case WM_MOUSEMOVE: {
      DetectDrag(tree, wParam, point);
      // Over an item's text the link under the cursor shows its hover look.
      POINT local{};
      if (hit.part == TreeHitPart::Text)
        if (QORTextOutRecord* links = HitLinks(tree, hit, point, &local))
          QORTextOutHoverAt(links, tree, local, static_cast<int>(hit.line.top));
      return 0;
    }
    case WM_LBUTTONUP: {
      if (hit.item == nullptr) {
        Select(tree, nullptr);
        return 0;
      }
      Select(tree, hit.item);
      if (hit.part == TreeHitPart::Button) return TreeExpandItem(sink, tree, hit.item, TVE_TOGGLE);
      // A link of the item's text runs (script in the page, other addresses outside).
      POINT local{};
      if (QORTextOutRecord* links = HitLinks(tree, hit, point, &local)) QORTextOutActivateAt(links, tree, local);
      JSARRAY data;
      Post(sink, tree, u"onitemclick", ItemData(&data, tree, hit.item));
      // A child's click leaves the nearest parent item selected.
      const TreeViewItem* record = RecordOfItem(tree, hit.item);
      if (record != nullptr && record->isChild) {
        for (HTREEITEM at = hit.item; at != nullptr; at = ParentOf(tree, at)) {
          const TreeViewItem* r = RecordOfItem(tree, at);
          if (r != nullptr && r->isParent) {
            Select(tree, at);
            break;
          }
        }
      }
      return 0;
    }
    case WM_LBUTTONDBLCLK: {
      if (!onEntry) return 0;
      Select(tree, hit.item);
      JSARRAY data;
      Post(sink, tree, u"onitemdblclick", ItemData(&data, tree, hit.item));
      return TreeExpandItem(sink, tree, hit.item, TVE_TOGGLE);
    }
    case WM_RBUTTONUP: {
      if (hit.item == nullptr) {
        Select(tree, nullptr);
        Post(sink, tree, u"oncontextmenu", nullptr);
        return 0;
      }
      Select(tree, hit.item);
      JSARRAY data;
      Post(sink, tree, u"oncontextmenu", ItemData(&data, tree, hit.item));
      return 0;
    }
    default:
      return 0;
  }
}
