/*
 * Sorts a notice by its sender's window class, then answers it or hands it to the previous
 * procedure through *passOn. HandleControlNotify first does the work that needs no sink: it stores
 * a control's new size, frees item records and keeps the tree's selection rules and group marks.
 * What follows needs a sink: events whose answer decides something are fired synchronously, while
 * clicks, context menus and finished selections are queued. Custom texts come from records reached
 * through the items' parameters, and the cause of a selection travels in two window properties
 * that TreeSelectItemBy sets around its message.
 */
#include "ui/control_notify.h"

#include "ui/label_edit.h"

#include <plat/listview.h>
#include <plat/treeview.h>
#include <plat/crt.h>
#include <plat/user.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/variant.h"
#include "script/return_data.h"
#include "ui/list_items.h"
#include "ui/list_view_object.h"
#include "ui/tree_custom_draw.h"
#include "ui/tree_items.h"
#include "ui/window_helpers.h"

namespace {

// The parameter is whatever was stored with the item, so it counts as a record only when
// IsTreeViewItemRecord accepts it. Callers take null as an item without a record.
TreeViewItem* TreeRecord(LPARAM param) {
  auto* record = reinterpret_cast<TreeViewItem*>(param);
  return IsTreeViewItemRecord(record) ? record : nullptr;
}

// A synchronous event whose handler answered with a value that reads false.
bool RefusedBy(ControlEventSink* sink, HWND control, const WCHAR* event, JSARRAY* data) {
  VARIANT result;
  VariantInit(&result);
  const bool fired = sink->FireSync(control, event, data, &result);
  // A handler that returns nothing leaves VT_EMPTY, which must not count as a no; neither does an
  // event that could not be fired.
  const bool refused = fired && result.vt != VT_EMPTY && !VariantToBool(result);
  VariantClear(&result);
  return refused;
}

LRESULT HeaderNotice(ControlEventSink* sink, const NMHDR* notice, BOOL* passOn) {
  const auto* nm = reinterpret_cast<const NMHEADERA*>(notice);
  const HWND header = notice->hwndFrom;
  // The header fills cxy only when the mask has HDI_WIDTH; without it, or without an item, the
  // width is reported as 0.
  const LONG width = nm->pitem != nullptr && (nm->pitem->mask & HDI_WIDTH) ? nm->pitem->cxy : 0;
  JSARRAY data;
  // The column index is the first argument of each event here. The two track cases append the
  // width, so dragging column 2 to 120 pixels gives 2, 120.
  QORArgListAddInt(&data, nm->iItem, QORARG_END);
  switch (notice->code) {
    case HDN_BEGINTRACKA:
      // Returning 1 skips the line that sets *passOn, so the refusal itself reaches the header and
      // is not replaced by the previous procedure's answer.
      if (RefusedBy(sink, header, u"onbegintrack", &data)) return 1;
      break;
    case HDN_TRACKA:
      QORArgListAddInt(&data, width, QORARG_END);
      if (RefusedBy(sink, header, u"ontrack", &data)) return 1;
      break;
    case HDN_ENDTRACKA:
      QORArgListAddInt(&data, width, QORARG_END);
      sink->Post(header, u"onendtrack", &data);
      break;
    case HDN_ITEMCLICKA:
      sink->Post(header, u"oncolumnclick", &data);
      break;
    case HDN_ITEMDBLCLICKA:
      sink->Post(header, u"oncolumndblclick", &data);
      break;
    default:
      break;
  }
  *passOn = TRUE;
  return 0;
}

// The tree item under the cursor with its custom value, or 0.
void TreeItemAtCursor(HWND tree, JSARRAY* data) {
  // NM_RCLICK carries no point, so the cursor is read now and turned into the client coordinates
  // that TVM_HITTEST expects.
  TVHITTESTINFO info{};
  GetCursorPos(&info.pt);
  ScreenToClient(tree, &info.pt);
  const LRESULT hit = SendMessageA(tree, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&info));
  const DWORD item = plat::TreeItemId(reinterpret_cast<HTREEITEM>(hit));
  if (item == 0) {
    QORArgListAddInt(data, 0, QORARG_END);
    return;
  }
  const TreeViewItem* record =
      TreeRecord(reinterpret_cast<LPARAM>(TreeViewGetItemData(plat::TreeItemHandle(item), tree)));
  // An item gives two arguments even when it has no record, the custom value then being empty; a
  // click beside the items gives the single argument 0.
  QORArgListAddUInt(data, item, QORARG_END);
  QORArgListAddString(data, record != nullptr ? record->custom.c_str() : "");
}


TreeViewItem* TreeItemRecord(HWND tree, HTREEITEM item) {
  if (item == nullptr) return nullptr;
  return TreeRecord(reinterpret_cast<LPARAM>(TreeViewGetItemData(item, tree)));
}

HTREEITEM TreeNext(HWND tree, UINT code, HTREEITEM item) {
  return reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_GETNEXTITEM, code, reinterpret_cast<LPARAM>(item)));
}

void RepaintTreeItem(HWND tree, HTREEITEM item) {
  if (item == nullptr) return;
  RECT r{};
  // TVM_GETITEMRECT takes the item handle in the first bytes of the same rectangle it later fills.
  std::memcpy(&r, &item, sizeof item);
  // The message fails for an item that is not visible, such as one in a collapsed branch, and then
  // there is nothing to repaint. FALSE asks for the whole line, not just the text.
  if (SendMessageA(tree, TVM_GETITEMRECT, FALSE, reinterpret_cast<LPARAM>(&r))) InvalidateRect(tree, &r, TRUE);
}

// The nearest parent item, climbing from the item through child items.
HTREEITEM NearestParentItem(HWND tree, HTREEITEM item) {
  // The climb starts at the item itself, so a parent item is its own answer. A child of a child of
  // a parent item takes two steps up; an item that is neither child nor parent ends the search
  // with null.
  for (HTREEITEM at = item; at != nullptr; at = TreeNext(tree, TVGN_PARENT, at)) {
    const TreeViewItem* r = TreeItemRecord(tree, at);
    if (r == nullptr) return nullptr;
    if (r->isParent) return at;
    if (!r->isChild) return nullptr;
  }
  return nullptr;
}

// The group header of an item: climbing from the item itself through child
// and parent items to the first header item; none past any other item.
HTREEITEM GroupHeaderOf(HWND tree, HTREEITEM item) {
  for (HTREEITEM at = item; at != nullptr; at = TreeNext(tree, TVGN_PARENT, at)) {
    const TreeViewItem* r = TreeItemRecord(tree, at);
    if (r == nullptr) return nullptr;
    if (r->isHeader) return at;
    // A header is tested first, so only child and parent items are climbed through. An item of
    // another sort belongs to no group, even if a header lies further up.
    if (!r->isChild && !r->isParent) return nullptr;
  }
  return nullptr;
}

// A parent item's first child and the nearest parent item are repainted.
void RepaintAround(HWND tree, HTREEITEM item) {
  const TreeViewItem* r = TreeItemRecord(tree, item);
  // For a parent item the second call repaints the item itself, since NearestParentItem starts
  // there; for a child item it repaints the parent above it.
  if (r != nullptr && r->isParent) RepaintTreeItem(tree, TreeNext(tree, TVGN_CHILD, item));
  RepaintTreeItem(tree, NearestParentItem(tree, item));
}

// item (0 when none), then its custom value when there is an item.
void SelectionData(JSARRAY* data, HWND tree, HTREEITEM item) {
  // Called twice on one array, for the new and then the old item. With no old item, selecting item
  // 7 with custom "a" gives 7, "a", 0 and then the cause, so the number of arguments depends on
  // which items exist.
  QORArgListAddUInt(data, plat::TreeItemId(item), QORARG_END);
  if (item == nullptr) return;
  const TreeViewItem* r = TreeItemRecord(tree, item);
  QORArgListAddString(data, r != nullptr ? r->custom.c_str() : "");
}

// The tip of a tree item is its text (its first characters), cut to the
// tip's buffer.
void TreeInfoTip(NMTVGETINFOTIPA* tip) {
  if (tip->pszText == nullptr || tip->cchTextMax <= 0) return;
  char text[kTreeInfoTipText + 1] = {};
  TVITEMEXA it{};
  it.mask = TVIF_TEXT;
  it.hItem = tip->hItem;
  it.pszText = text;
  it.cchTextMax = sizeof text;
  if (!SendMessageA(tip->hdr.hwndFrom, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it))) return;
  // One place is kept for the terminator: a tip buffer of 80 takes at most 79 characters of a
  // longer text.
  const size_t n = std::min(std::strlen(text), static_cast<size_t>(tip->cchTextMax - 1));
  std::memcpy(tip->pszText, text, n);
  tip->pszText[n] = '\0';
}

// The cause kept on a tree while TreeSelectItemBy selects, and the item it
// is kept for.
constexpr char kSelectCauseProp[] = "TREEVIEW::SELECTCAUSE";
constexpr char kSelectCauseItemProp[] = "TREEVIEW::SELECTCAUSEITEM";

// Window properties hold pointer-sized handles, so plain numbers are stored as such. A stored 0
// reads back like a missing property.
HANDLE AsProp(uintptr_t value) { return reinterpret_cast<HANDLE>(value); }

// The notice's own cause, else the one kept for its new item.
const char* CauseWord(const NMTREEVIEWA* nm) {
  UINT action = nm->action;
  const auto kept = static_cast<UINT>(reinterpret_cast<uintptr_t>(GetPropA(nm->hdr.hwndFrom, kSelectCauseProp)));
  // TVM_SELECTITEM reports TVC_UNKNOWN, and only then is the kept cause used. The item must match
  // too: if a handler of item 5's keyboard selection selects item 9 by a plain message, item 9
  // reports "undefined" and not "bykeyboard".
  if (action == TVC_UNKNOWN && kept != TVC_UNKNOWN &&
      reinterpret_cast<uintptr_t>(GetPropA(nm->hdr.hwndFrom, kSelectCauseItemProp)) ==
          plat::TreeItemId(nm->itemNew.hItem))
    action = kept;
  if (action == TVC_BYMOUSE) return "bymouse";
  if (action == TVC_BYKEYBOARD) return "bykeyboard";
  return "undefined";
}

LRESULT TreeSelectionChanging(ControlEventSink* sink, const NMTREEVIEWA* nm) {
  const HWND tree = nm->hdr.hwndFrom;
  const HTREEITEM next = nm->itemNew.hItem;
  if (next != nullptr) {
    const TreeViewItem* r = TreeItemRecord(tree, next);
    // Answering 1 keeps the old selection. This comes before the repaints and the event, so script
    // never hears of an attempt to select the root or a spacer.
    if (r != nullptr && (r->isRoot || r->isSpacer)) return 1;
    RepaintAround(tree, next);
    // GroupHeaderOf returns only an item whose record it has just read, which is why the record is
    // used here without a null test.
    if (HTREEITEM header = GroupHeaderOf(tree, next)) {
      TreeItemRecord(tree, header)->groupSelected = 1;
      RepaintTreeItem(tree, header);
    }
  }
  if (sink == nullptr) return 0;
  JSARRAY data;
  SelectionData(&data, tree, next);
  SelectionData(&data, tree, nm->itemOld.hItem);
  QORArgListAddString(&data, CauseWord(nm));
  VARIANT result;
  VariantInit(&result);
  // The meaning is the reverse of RefusedBy: here a value that reads true stops the selection, and
  // one that reads false lets it go on.
  const bool refused = sink->FireSync(tree, u"onitemselectionchanging", &data, &result) && VariantToBool(result);
  VariantClear(&result);
  return refused ? 1 : 0;
}

void TreeSelectionChanged(ControlEventSink* sink, const NMTREEVIEWA* nm) {
  const HWND tree = nm->hdr.hwndFrom;
  const HTREEITEM next = nm->itemNew.hItem;
  const HTREEITEM old = nm->itemOld.hItem;
  if (old != nullptr) {
    RepaintAround(tree, old);
    // Both headers are needed because a move within one group must keep its mark. From group A to
    // group B, A is cleared here, B having been marked by TreeSelectionChanging; clearing the
    // selection altogether clears A as well.
    const HTREEITEM newHeader = next != nullptr ? GroupHeaderOf(tree, next) : nullptr;
    const HTREEITEM oldHeader = GroupHeaderOf(tree, old);
    // A new item outside every group leaves the old header marked.
    if ((newHeader != nullptr || next == nullptr) && oldHeader != nullptr && oldHeader != newHeader) {
      TreeItemRecord(tree, oldHeader)->groupSelected = 0;
      RepaintTreeItem(tree, oldHeader);
    }
  }
  if (sink == nullptr) return;
  JSARRAY data;
  SelectionData(&data, tree, next);
  SelectionData(&data, tree, old);
  // The cause is put into the data now, because the queued event may run after TreeSelectItemBy
  // has taken its properties off the tree.
  QORArgListAddString(&data, CauseWord(nm));
  sink->Post(tree, u"onitemselectionchanged", &data);
}

// The selection moved in a single-expand tree: the page may keep the new
// item closed (a text with "skipnew") or the old item's branch open (any
// other text); anything else leaves both expansions to the tree.
LRESULT TreeSingleExpand(ControlEventSink* sink, const NMTREEVIEWA* nm) {
  const HWND tree = nm->hdr.hwndFrom;
  JSARRAY data;
  SelectionData(&data, tree, nm->itemNew.hItem);
  SelectionData(&data, tree, nm->itemOld.hItem);
  VARIANT result;
  VariantInit(&result);
  LRESULT answer = TVNRET_DEFAULT;
  // Only a string result changes the default. A null BSTR is a valid empty string, so it is tested
  // before the search and counts as a text without "skipnew".
  if (sink->FireSync(tree, u"onitemsingleexpanding", &data, &result) && result.vt == VT_BSTR)
    answer = result.bstrVal != nullptr && std::u16string_view(result.bstrVal).find(u"skipnew") != std::u16string_view::npos
                 ? TVNRET_SKIPNEW
                 : TVNRET_SKIPOLD;
  // The answer is worked out before this call, which frees the string it was read from.
  VariantClear(&result);
  return answer;
}

}  // namespace

ControlKind ControlKindOf(HWND control) {
  char name[64] = {};
  // A class name longer than the buffer is cut, which does no harm to the comparisons: the longest
  // name looked for has 15 characters, and whole names must match.
  if (control == nullptr || GetClassNameA(control, name, sizeof name) <= 0) return ControlKind::None;
  if (_stricmp(name, "LISTVIEW") == 0 || _stricmp(name, "SYSLISTVIEW32") == 0) return ControlKind::List;
  if (_stricmp(name, "TREEVIEW") == 0 || _stricmp(name, "SYSTREEVIEW32") == 0) return ControlKind::Tree;
  if (_stricmp(name, "SYSHEADER32") == 0) return ControlKind::Header;
  if (_stricmp(name, "SYSTABCONTROL32") == 0) return ControlKind::Tab;
  return ControlKind::None;
}

// The tree sends its selection notices while SendMessageA runs, so the properties are needed just
// for that call. They are taken off or put back afterwards, or a later selection of the same item
// would report a cause it did not have.
BOOL TreeSelectItemBy(HWND tree, HTREEITEM item, UINT cause) {
  // A selection made inside another one's events gives the outer one its
  // cause back when it ends.
  const HANDLE outerCause = GetPropA(tree, kSelectCauseProp);
  const HANDLE outerItem = GetPropA(tree, kSelectCauseItemProp);
  SetPropA(tree, kSelectCauseProp, AsProp(cause));
  SetPropA(tree, kSelectCauseItemProp, AsProp(plat::TreeItemId(item)));
  const BOOL answer = SendMessageA(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item)) != 0;
  // A kept cause means this call runs inside another one; both properties go back together because
  // CauseWord checks them as a pair.
  if (outerCause != nullptr) {
    SetPropA(tree, kSelectCauseProp, outerCause);
    SetPropA(tree, kSelectCauseItemProp, outerItem);
  } else {
    RemovePropA(tree, kSelectCauseProp);
    RemovePropA(tree, kSelectCauseItemProp);
  }
  return answer;
}

// The order of the steps counts: record freeing and the selection rules come before the test for a
// missing sink, and the focus and right-click cases come before the header's own handling. *passOn
// starts FALSE, so each branch that wants the previous procedure to run must set it.
LRESULT HandleControlNotify(ControlEventSink* sink, const NMHDR* notice, BOOL* passOn, HWND receiver) {
  (void)receiver;
  *passOn = FALSE;
  if (notice == nullptr) return 0;
  const HWND sender = notice->hwndFrom;
  const ControlKind kind = ControlKindOf(sender);

  if (notice->code == kControlSizeNotice) {
    RECT r;
    // The rectangle lies directly behind the notice header. It is copied out and its size kept as
    // window properties; there is no return, so the notice still goes through the steps below.
    std::memcpy(&r, reinterpret_cast<const char*>(notice) + sizeof(NMHDR), sizeof r);
    SetPropA(sender, "HEIGHT", reinterpret_cast<HANDLE>(static_cast<intptr_t>(r.bottom - r.top)));
    SetPropA(sender, "WIDTH", reinterpret_cast<HANDLE>(static_cast<intptr_t>(r.right - r.left)));
  }

  // Item records go with their items whether or not a behaviour listens.
  if (kind == ControlKind::List && notice->code == LVN_DELETEITEM) {
    // A list item's parameter holds an id and not a pointer, so the record is looked up from it.
    FreeListRecord(ListViewItemFromId(static_cast<DWORD>(reinterpret_cast<const NMLISTVIEW*>(notice)->lParam)));
    return 0;
  }
  if (kind == ControlKind::Tree && notice->code == TVN_DELETEITEMA) {
    const auto* nm = reinterpret_cast<const NMTREEVIEWA*>(notice);
    TreeViewItem* record = TreeRecord(nm->itemOld.lParam);
    if (sink != nullptr) {
      JSARRAY data;
      QORArgListAddUInt(&data, plat::TreeItemId(nm->itemOld.hItem), QORARG_END);
      QORArgListAddString(&data, record != nullptr ? record->custom.c_str() : "");
      VARIANT ignored;
      VariantInit(&ignored);
      // Fired before the record is freed, while its custom text can still be read. The result is
      // dropped, so a handler cannot stop the removal.
      sink->FireSync(sender, u"onitemremove", &data, &ignored);
      VariantClear(&ignored);
      // The handler may have run script that freed the record already.
      record = TreeRecord(nm->itemOld.lParam);
    }
    FreeTreeViewItem(record);
    return 0;
  }

  // The hidden root and the spacer are never selected, with or without a
  // behaviour; the group marks follow the selection.
  if (kind == ControlKind::Tree && notice->code == TVN_SELCHANGINGA)
    return TreeSelectionChanging(sink, reinterpret_cast<const NMTREEVIEWA*>(notice));
  // The change has already happened, so there is nothing to refuse and the answer is 0.
  if (kind == ControlKind::Tree && notice->code == TVN_SELCHANGEDA) {
    TreeSelectionChanged(sink, reinterpret_cast<const NMTREEVIEWA*>(notice));
    return 0;
  }

  // From here on the sink is used without a test. A tab control gets past this line and so reports
  // focus, blur and context menu, but has no branch of its own further down.
  if (sink == nullptr || kind == ControlKind::None) {
    *passOn = TRUE;
    return 0;
  }
  switch (notice->code) {
    case NM_SETFOCUS:
      sink->FireElement(sender, u"onfocus", nullptr);
      *passOn = TRUE;
      return 0;
    case NM_KILLFOCUS:
      sink->FireElement(sender, u"onblur", nullptr);
      *passOn = TRUE;
      return 0;
    case NM_RCLICK: {
      JSARRAY data;
      // Only a tree names the item under the cursor; other kinds report 0.
      if (kind == ControlKind::Tree) TreeItemAtCursor(sender, &data);
      else QORArgListAddInt(&data, 0, QORARG_END);
      sink->Post(sender, u"oncontextmenu", &data);
      *passOn = TRUE;
      return 0;
    }
    default:
      break;
  }
  if (kind == ControlKind::Header) return HeaderNotice(sink, notice, passOn);
  if (kind == ControlKind::Tree && notice->code == TVN_SINGLEEXPAND)
    return TreeSingleExpand(sink, reinterpret_cast<const NMTREEVIEWA*>(notice));
  if (kind == ControlKind::Tree && notice->code == TVN_KEYDOWN) {
    JSARRAY data;
    QORArgListAddInt(&data, reinterpret_cast<const NMTVKEYDOWN*>(notice)->wVKey, QORARG_END);
    sink->FireElement(sender, u"onkeydown", &data);
    // Answering 0 leaves the key in the tree's incremental search.
    return 0;
  }
  if (kind == ControlKind::List && (notice->code == LVN_BEGINLABELEDITA || notice->code == LVN_ENDLABELEDITA)) {
    const auto* info = reinterpret_cast<const NMLVDISPINFOA*>(notice);
    const ListViewItem* record = ListViewItemFromId(static_cast<DWORD>(info->item.lParam));
    // The text is copied, so it stays valid during the call below even if a handler deletes the
    // row and its record goes with it.
    const std::string custom = record != nullptr && record->custom != nullptr ? record->custom : "";
    const auto row = static_cast<DWORD>(info->item.iItem);
    if (notice->code == LVN_BEGINLABELEDITA) {
      HWND edit = reinterpret_cast<HWND>(SendMessageA(sender, LVM_GETEDITCONTROL, 0, 0));
      return LabelEditStart(sink, edit, sender, LabelOwner::ListRow, row, custom.c_str());
    }
    return LabelEditEnd(sink, info->item.pszText, custom.c_str(), sender, LabelOwner::ListRow, row);
  }
  if (kind == ControlKind::Tree && (notice->code == TVN_BEGINLABELEDITA || notice->code == TVN_ENDLABELEDITA)) {
    const auto* info = reinterpret_cast<const NMTVDISPINFOA*>(notice);
    const TreeViewItem* record = TreeRecord(info->item.lParam);
    // Copied for the same reason as in the list branch; here the record holds a std::string, so no
    // null test of the text is needed.
    const std::string custom = record != nullptr ? record->custom : std::string();
    const DWORD item = plat::TreeItemId(info->item.hItem);
    if (notice->code == TVN_BEGINLABELEDITA) {
      HWND edit = reinterpret_cast<HWND>(SendMessageA(sender, TVM_GETEDITCONTROL, 0, 0));
      return LabelEditStart(sink, edit, sender, LabelOwner::TreeItem, item, custom.c_str());
    }
    return LabelEditEnd(sink, info->item.pszText, custom.c_str(), sender, LabelOwner::TreeItem, item);
  }
  if (kind == ControlKind::List && (notice->code == LVN_BEGINDRAG || notice->code == LVN_BEGINRDRAG)) {
    const auto* nm = reinterpret_cast<const NMLISTVIEW*>(notice);
    const ListViewItem* record = ListViewItemFromId(static_cast<DWORD>(nm->lParam));
    const std::string custom = record != nullptr && record->custom != nullptr ? record->custom : "";
    return sink->StartDrag(sender, static_cast<DWORD>(nm->iItem), custom.c_str());
  }
  // A tree names the dragged item in itemNew. The sink's answer goes straight back to the control.
  if (kind == ControlKind::Tree && (notice->code == TVN_BEGINDRAGA || notice->code == TVN_BEGINRDRAGA)) {
    const auto* nm = reinterpret_cast<const NMTREEVIEWA*>(notice);
    const TreeViewItem* record = TreeRecord(nm->itemNew.lParam);
    const std::string custom = record != nullptr ? record->custom : std::string();
    return sink->StartDrag(sender, plat::TreeItemId(nm->itemNew.hItem), custom.c_str());
  }
  if (kind == ControlKind::Tree && notice->code == TVN_GETINFOTIPA) {
    // The tip's text is written into the notice itself, hence the cast. The notice is then passed
    // on, and the previous procedure sees the buffer already filled.
    TreeInfoTip(reinterpret_cast<NMTVGETINFOTIPA*>(const_cast<NMHDR*>(notice)));
    *passOn = TRUE;
    return 0;
  }
  // Custom drawing is answered without passing on, as the returned value tells the control which
  // drawing stages to report next.
  if (kind == ControlKind::Tree && notice->code == NM_CUSTOMDRAW)
    return TreeCustomDraw(sender, reinterpret_cast<NMTVCUSTOMDRAW*>(const_cast<NMHDR*>(notice)));
  if (kind == ControlKind::List && notice->code == NM_CUSTOMDRAW)
    return ListCustomDraw(sender, reinterpret_cast<NMLVCUSTOMDRAW*>(const_cast<NMHDR*>(notice)));
  // The event has the same name as the header's item click, but comes from the list window and
  // carries the clicked column from iSubItem. It falls through, so the notice is passed on as
  // well.
  if (kind == ControlKind::List && notice->code == LVN_COLUMNCLICK) {
    JSARRAY data;
    QORArgListAddInt(&data, reinterpret_cast<const NMLISTVIEW*>(notice)->iSubItem, QORARG_END);
    sink->Post(sender, u"oncolumnclick", &data);
  }
  *passOn = TRUE;
  return 0;
}
