#include "ui/control_notify.h"

#include <plat/listview.h>
#include <plat/treeview.h>
#include <plat/crt.h>
#include <plat/user.h>

#include <cstdint>
#include <cstring>

#include "core/variant.h"
#include "script/return_data.h"
#include "ui/list_items.h"
#include "ui/tree_items.h"

namespace {

TreeViewItem* TreeRecord(LPARAM param) {
  auto* record = reinterpret_cast<TreeViewItem*>(param);
  return IsTreeViewItemRecord(record) ? record : nullptr;
}

// A synchronous event whose handler answered with a value that reads false.
bool RefusedBy(ControlEventSink* sink, HWND control, const WCHAR* event, JSARRAY* data) {
  VARIANT result;
  VariantInit(&result);
  const bool fired = sink->FireSync(control, event, data, &result);
  const bool refused = fired && result.vt != VT_EMPTY && !VariantToBool(result);
  VariantClear(&result);
  return refused;
}

LRESULT HeaderNotice(ControlEventSink* sink, const NMHDR* notice, BOOL* passOn) {
  const auto* nm = reinterpret_cast<const NMHEADERA*>(notice);
  const HWND header = notice->hwndFrom;
  const LONG width = nm->pitem != nullptr && (nm->pitem->mask & HDI_WIDTH) ? nm->pitem->cxy : 0;
  JSARRAY data;
  QORArgListAddInt(&data, nm->iItem, QORARG_END);
  switch (notice->code) {
    case HDN_BEGINTRACKA:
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
  TVHITTESTINFO info{};
  GetCursorPos(&info.pt);
  ScreenToClient(tree, &info.pt);
  const LRESULT hit = SendMessageA(tree, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&info));
  const DWORD item = plat::TreeItemId(reinterpret_cast<HTREEITEM>(hit));
  if (item == 0) {
    QORArgListAddInt(data, 0, QORARG_END);
    return;
  }
  TVITEMEXA it{};
  it.mask = TVIF_PARAM;
  it.hItem = plat::TreeItemHandle(item);
  SendMessageA(tree, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it));
  const TreeViewItem* record = TreeRecord(it.lParam);
  QORArgListAddUInt(data, item, QORARG_END);
  QORArgListAddString(data, record != nullptr ? record->custom.c_str() : "");
}

}  // namespace

ControlKind ControlKindOf(HWND control) {
  char name[64] = {};
  if (control == nullptr || GetClassNameA(control, name, sizeof name) <= 0) return ControlKind::None;
  if (_stricmp(name, "LISTVIEW") == 0 || _stricmp(name, "SYSLISTVIEW32") == 0) return ControlKind::List;
  if (_stricmp(name, "TREEVIEW") == 0 || _stricmp(name, "SYSTREEVIEW32") == 0) return ControlKind::Tree;
  if (_stricmp(name, "SYSHEADER32") == 0) return ControlKind::Header;
  if (_stricmp(name, "SYSTABCONTROL32") == 0) return ControlKind::Tab;
  return ControlKind::None;
}

LRESULT HandleControlNotify(ControlEventSink* sink, const NMHDR* notice, BOOL* passOn, HWND receiver) {
  (void)receiver;
  *passOn = FALSE;
  if (notice == nullptr) return 0;
  const HWND sender = notice->hwndFrom;
  const ControlKind kind = ControlKindOf(sender);

  if (notice->code == kControlSizeNotice) {
    RECT r;
    std::memcpy(&r, reinterpret_cast<const char*>(notice) + sizeof(NMHDR), sizeof r);
    SetPropA(sender, "HEIGHT", reinterpret_cast<HANDLE>(static_cast<intptr_t>(r.bottom - r.top)));
    SetPropA(sender, "WIDTH", reinterpret_cast<HANDLE>(static_cast<intptr_t>(r.right - r.left)));
  }

  // Item records go with their items whether or not a behaviour listens.
  if (kind == ControlKind::List && notice->code == LVN_DELETEITEM) {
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
      sink->FireSync(sender, u"onitemremove", &data, &ignored);
      VariantClear(&ignored);
      // The handler may have run script that freed the record already.
      record = TreeRecord(nm->itemOld.lParam);
    }
    FreeTreeViewItem(record);
    return 0;
  }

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
  if (kind == ControlKind::List && notice->code == LVN_COLUMNCLICK) {
    JSARRAY data;
    QORArgListAddInt(&data, reinterpret_cast<const NMLISTVIEW*>(notice)->iSubItem, QORARG_END);
    sink->Post(sender, u"oncolumnclick", &data);
  }
  *passOn = TRUE;
  return 0;
}
