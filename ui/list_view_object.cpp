// The "QORListView" script object over the behaviour's list-view window.
#include "ui/list_view_object.h"

#include <plat/header.h>
#include <plat/listview.h>
#include <plat/user.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/color.h"
#include "core/variant.h"
#include "script/dispatch.h"
#include "script/qorhs.h"
#include "script/return_data.h"
#include "startup/object_args.h"
#include "startup/skiff.h"
#include "ui/control_notify.h"
#include "ui/header_members.h"
#include "ui/item_expandos.h"
#include "ui/list_items.h"
#include "ui/tree_list_words.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"

namespace list_view_object {

// Runs the script members of a list-view window and handles that window's mouse clicks and row
// painting. A script call enters through Invoke and reaches InvokeMember, which finds the window
// in the object's instance data and the behaviour link in a locked map keyed by window. Each row
// carries a record id as its item parameter; colours, fonts, check marks and images live on the
// record, are written by the members and are read back by ListCustomDraw. ListViewSetBehavior must
// have linked the window first, or members are answered as not found.
constexpr LONG kOk = 0;
constexpr DWORD kFontDefaultCharset = 1;
constexpr DWORD kFontDevicePrecision = 5;
constexpr DWORD kFontClearType = 5;
constexpr LONG kFailed = 2;

// Guards Links(). Both are function-local statics, so they are built on first use and do not
// depend on the order in which other globals start.
std::mutex& LinksLock() {
  static std::mutex lock;
  return lock;
}
std::unordered_map<HWND, ListViewBehaviorLink*>& Links() {
  static std::unordered_map<HWND, ListViewBehaviorLink*> links;
  return links;
}

// Gives a missing argument as a shared VT_EMPTY value, so the conversion helpers always get a
// valid reference. The result refers to the caller's argument, not to a copy, and must not outlive
// the call.
const VARIANT& ArgOf(const DISPPARAMS* params, UINT i) {
  static const VARIANT kEmpty{};
  const VARIANT* v = QORHSArg(params, i);
  return v != nullptr ? *v : kEmpty;
}
LONG IntArg(const DISPPARAMS* params, UINT i) { return VariantToInt(ArgOf(params, i)); }
std::string TextArg(const DISPPARAMS* params, UINT i) { return ScriptArgAnsi(QORHSArg(params, i)); }
// Accepts a string held directly or by reference. AddItem uses this to ignore an options argument
// of another type.
bool IsText(const VARIANT& v) { return v.vt == VT_BSTR || v.vt == (VT_BSTR | VT_BYREF); }

HWND ListOf(const CQORDispatchEx* object) { return static_cast<HWND>(object->instanceData()); }

LRESULT Send(HWND list, UINT msg, WPARAM wParam, const void* lParam) {
  return SendMessageA(list, msg, wParam, reinterpret_cast<LPARAM>(lParam));
}

// The row of an item identifier, -1 when no row has it.
int RowOf(HWND list, DWORD id) {
  // Id 0 names no item, yet a row's parameter may be 0, so it is turned away before the search can
  // match such a row.
  if (id == 0) return -1;
  return ListViewFindItemByParam(static_cast<LPARAM>(id), list);
}

DWORD IdOfRow(HWND list, int row) { return static_cast<DWORD>(ListViewGetItemParam(row, list, 0)); }

// Invalidates a row, widened to the left by the given pixels.
void RepaintRow(HWND list, int row, LONG widen) {
  // LVM_GETITEMRECT reads the wanted part from the rectangle's left member before filling it in,
  // so LVIR_BOUNDS has to be there when the message is sent.
  RECT r{LVIR_BOUNDS, 0, 0, 0};
  if (row < 0 || !Send(list, LVM_GETITEMRECT, static_cast<WPARAM>(row), &r)) return;
  r.left -= widen;
  InvalidateRect(list, &r, TRUE);
}

// Goes from the id to the record without checking that a row shows it. Null means that no live
// record has this id, and callers must test for it.
ListViewItem* RecordArg(const DISPPARAMS* params, UINT i) {
  return ListViewItemFromId(static_cast<DWORD>(IntArg(params, i)));
}

void SetTexts(HWND list, int row, const std::string& text, const std::string& subItems) {
  LVITEMA it{};
  // The row travels in wParam, and the message reads only the sub-item and the text pointer from
  // the structure. The control does not write through that pointer, which is why the const_cast is
  // acceptable.
  it.iSubItem = 0;
  it.pszText = const_cast<char*>(text.c_str());
  Send(list, LVM_SETITEMTEXTA, static_cast<WPARAM>(row), &it);
  const std::vector<std::string> parts = SplitSubItemTexts(subItems.c_str());
  // Only as many sub-items as there are parts are written: two parts set sub-items 1 and 2, and
  // later columns keep their earlier text.
  for (size_t i = 0; i < parts.size(); ++i) {
    LVITEMA sub{};
    sub.iSubItem = static_cast<int>(i + 1);
    sub.pszText = const_cast<char*>(parts[i].c_str());
    Send(list, LVM_SETITEMTEXTA, static_cast<WPARAM>(row), &sub);
  }
}

void IntResult(VARIANT* result, LONG value) {
  // A caller that wants no answer passes a null result; the member has done its work all the same.
  if (result == nullptr) return;
  result->vt = VT_I4;
  result->lVal = value;
}

void ListResult(VARIANT* result, JSARRAY* list) {
  if (result != nullptr) QORArgListToVariant(result, list);
}

void NotFound(VARIANT* result) {
  JSARRAY list;
  QORArgListAddInt(&list, kListViewNotFound, QORARG_END);
  ListResult(result, &list);
}

// [0, sub-item, text, state, image, item] of a row, or [104].
void RowResult(HWND list, int row, int subItem, VARIANT* result) {
  // Holds kListTextMax characters and the terminator; the control cuts longer text to the size
  // given in cchTextMax.
  char text[kListTextMax + 1] = {};
  LVITEMA it{};
  it.mask = LVIF_TEXT | LVIF_STATE | LVIF_IMAGE | LVIF_PARAM;
  it.iItem = row;
  it.iSubItem = subItem;
  it.stateMask = 0xFFFF;
  it.pszText = text;
  it.cchTextMax = static_cast<int>(sizeof text);
  // A negative row, as RowOf gives for an unknown item, never reaches the control and takes the
  // same path as a failed read.
  if (row < 0 || !Send(list, LVM_GETITEMA, 0, &it)) {
    NotFound(result);
    return;
  }
  JSARRAY out;
  QORArgListAddInt(&out, 0, QORARG_END);
  QORArgListAddInt(&out, subItem, QORARG_END);
  QORArgListAddString(&out, text);
  QORArgListAddUInt(&out, it.state, QORARG_END);
  QORArgListAddInt(&out, it.iImage, QORARG_END);
  QORArgListAddUInt(&out, static_cast<DWORD>(it.lParam), QORARG_END);
  ListResult(result, &out);
}

enum class Checked { Any, Yes, No };

// [0, item, ...]: the rows after the start row that match the next-item
// flags and, unless any will do, whose record has the wanted check state.
void CollectItems(HWND list, int start, UINT flags, Checked wanted, VARIANT* result) {
  JSARRAY out;
  QORArgListAddInt(&out, 0, QORARG_END);
  const int rows = static_cast<int>(Send(list, LVM_GETITEMCOUNT, 0, nullptr));
  int row = start;
  // LVM_GETNEXTITEM looks after the given row, so the start row itself is left out and -1 begins
  // at the top. The guard allows one pass more than there are rows: with 3 matching rows, three
  // passes collect and the fourth gets -1. It also ends the walk if the answers never reach -1.
  for (int guard = 0; guard <= rows; ++guard) {
    row = static_cast<int>(SendMessageA(list, LVM_GETNEXTITEM, static_cast<WPARAM>(row), static_cast<LPARAM>(flags)));
    if (row < 0) break;
    const DWORD id = IdOfRow(list, row);
    const ListViewItem* record = ListViewItemFromId(id);
    // A row without a live record counts as unchecked, so it appears among the unchecked items and
    // not among the checked ones.
    const bool checked = record != nullptr && record->checked != 0;
    if (wanted == Checked::Any || (wanted == Checked::Yes) == checked) QORArgListAddUInt(&out, id, QORARG_END);
  }
  ListResult(result, &out);
}

// Carries what CompareRows needs through the control's single LPARAM. It holds borrowed pointers
// only and lives on the stack of the sorting call.
struct SortContext {
  HWND list;
  ListViewBehaviorLink* link;
  const std::string* function;
};

// LVM_SORTITEMS passes the item parameters of two rows, which here are record ids, so the link's
// Compare receives item identifiers and not row numbers. Its sign decides the order.
int CompareRows(LPARAM a, LPARAM b, LPARAM data) {
  const auto* context = reinterpret_cast<const SortContext*>(data);
  return context->link->Compare(context->list, *context->function, static_cast<DWORD>(a), static_cast<DWORD>(b));
}

// The cell size of a "QORImageList" object, 16 x 16 while unknown.
void FrameSize(ListViewBehaviorLink* link, IUnknown* images, LONG* width, LONG* height) {
  LONG w = 0;
  LONG h = 0;
  // Width and height fall back separately: a known cell of 24 x 0 is taken as 24 x 16.
  const bool known = link->ImageListCell(images, &w, &h);
  *width = known && w > 0 ? w : 16;
  *height = known && h > 0 ? h : 16;
}

// Makes the small image list wide enough for the record's check box and
// image: the list holds no images, it reserves the column that the row
// painting fills.
void SizeImageColumn(HWND list, ListViewBehaviorLink* link, const ListViewItem* record) {
  LONG width = 0;
  if (record->imageList != nullptr) {
    LONG height = 0;
    FrameSize(link, record->imageList, &width, &height);
    // Two pixels of gap, and 18 more when a check box stands beside the image. A 16 pixel frame
    // thus needs 18 pixels alone and 36 with a check box, while a check box alone takes 20.
    width += 2 + (record->checkBox ? 18 : 0);
  } else if (record->checkBox) {
    width = 20;
  } else {
    // A record with neither check box nor image needs no column, so plain rows leave the control
    // without an image list.
    return;
  }
  auto current = reinterpret_cast<HIMAGELIST>(SendMessageA(list, LVM_GETIMAGELIST, LVSIL_SMALL, 0));
  int cx = 0;
  int cy = 0;
  // A list that is already wide enough stays. The column therefore only grows here, and adding a
  // narrow row after a wide one does not squeeze the earlier rows.
  if (current != nullptr && ImageList_GetIconSize(current, &cx, &cy) && cx >= width) return;
  HIMAGELIST made = ImageList_Create(width, 16, ILC_COLOR16 | ILC_MASK, 0, 0);
  if (made == nullptr) return;
  // LVM_SETIMAGELIST hands back the list it replaces, which nobody else destroys here.
  ImageList_Destroy(reinterpret_cast<HIMAGELIST>(
      SendMessageA(list, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(made))));
}

// SetItemImage: a new image list for the record; the first one sizes the
// control's column (a normal list for frames wider than 16 pixels).
LONG SetItemImage(HWND list, ListViewBehaviorLink* link, DISPPARAMS* params) {
  ListViewItem* record = RecordArg(params, 0);
  if (record == nullptr) return kFailed;
  const VARIANT& images = ArgOf(params, 1);
  if ((images.vt == VT_DISPATCH || images.vt == VT_UNKNOWN) && images.punkVal != nullptr &&
      link->IsImageList(images.punkVal)) {
    // The new reference is taken before the old one is released. If script passes the list the
    // record already holds, releasing first could drop its last reference and destroy it.
    images.punkVal->AddRef();
    if (record->imageList != nullptr) record->imageList->Release();
    record->imageList = images.punkVal;
    if (SendMessageA(list, LVM_GETIMAGELIST, LVSIL_SMALL, 0) == 0) {
      LONG width = 0;
      LONG height = 0;
      FrameSize(link, record->imageList, &width, &height);
      HIMAGELIST made = ImageList_Create(width + 2 + (record->checkBox ? 18 : 0), height, ILC_COLOR16 | ILC_MASK, 0, 0);
      if (made != nullptr)
        ImageList_Destroy(reinterpret_cast<HIMAGELIST>(SendMessageA(
            list, LVM_SETIMAGELIST, width > 16 ? LVSIL_NORMAL : LVSIL_SMALL, reinterpret_cast<LPARAM>(made))));
    }
  }
  // The index is stored even when the second argument was no image list, so script can switch to
  // another picture of the list it set before.
  record->imageIndex = IntArg(params, 2);
  RepaintRow(list, RowOf(list, record->id), 0);
  return kOk;
}

// GetItemFromPoint: [0, item, hit flags] or [104]; -1 for x or y takes the
// cursor; with flags the row must have one of their state bits.
void ItemFromPoint(HWND list, LONG x, LONG y, DWORD scriptFlags, VARIANT* result) {
  LVHITTESTINFO info{};
  info.pt = {x, y};
  // One coordinate of -1 is enough to replace both with the cursor position, which is converted
  // from screen to client coordinates because the hit test expects those.
  if (x == -1 || y == -1) {
    GetCursorPos(&info.pt);
    ScreenToClient(list, &info.pt);
  }
  const int row = static_cast<int>(Send(list, LVM_HITTEST, 0, &info));
  // The four low next-item flags (focused, selected, cut, drop-highlighted) have the same values
  // as the matching item state bits, so the translated flags can serve as a state mask. With no
  // bit left, any row under the point will do.
  const UINT states = ListNextFlagsFromScript(scriptFlags) & 0x000F;
  if (row < 0 || (states != 0 && (SendMessageA(list, LVM_GETITEMSTATE, static_cast<WPARAM>(row), states) == 0))) {
    NotFound(result);
    return;
  }
  JSARRAY out;
  QORArgListAddInt(&out, 0, QORARG_END);
  QORArgListAddUInt(&out, IdOfRow(list, row), QORARG_END);
  QORArgListAddUInt(&out, info.flags, QORARG_END);
  ListResult(result, &out);
}

// SetColor: each non-empty colour text sets its control colour.
void SetColors(HWND list, DISPPARAMS* params) {
  // The order follows the script arguments: control background, text background, text. An empty
  // argument leaves its colour as it is.
  static const UINT kMessages[] = {LVM_SETBKCOLOR, LVM_SETTEXTBKCOLOR, LVM_SETTEXTCOLOR};
  for (UINT i = 0; i < 3; ++i) {
    const std::string text = TextArg(params, i);
    if (text.empty()) continue;
    const DWORD argb = ParseColor(text.c_str(), TRUE);
    // Swaps the red and blue bytes and drops alpha, since the control takes 0x00BBGGRR: 0xFF102030
    // becomes 0x00302010.
    const DWORD bgr = ((argb >> 16) & 0xFF) | (argb & 0xFF00) | ((argb & 0xFF) << 16);
    SendMessageA(list, kMessages[i], 0, static_cast<LPARAM>(bgr));
  }
}

LONG AddItem(HWND list, ListViewBehaviorLink* link, DISPPARAMS* params) {
  // The record is filled in completely before the row exists, so the first painting of the row
  // already finds its check box and image. Until the insert succeeds this function owns the record
  // and must free it on failure.
  ListViewItem* record = NewListRecord();
  if (record == nullptr) return kFailed;
  const VARIANT& options = ArgOf(params, 3);
  if (IsText(options)) {
    const ListItemOptions words = ParseListItemOptions(TextArg(params, 3).c_str());
    record->checkBox = words.checkBox ? 1 : 0;
    record->checked = words.checked ? 1 : 0;
  }
  SetListItemCustom(record, TextArg(params, 4).c_str());
  const VARIANT& images = ArgOf(params, 5);
  if ((images.vt == VT_DISPATCH || images.vt == VT_UNKNOWN) && images.punkVal != nullptr &&
      link->IsImageList(images.punkVal)) {
    record->imageList = images.punkVal;
    // The record keeps its own reference, which its destructor gives back.
    record->imageList->AddRef();
  }
  record->imageIndex = IntArg(params, 6);
  // Must follow the check box and image settings, because the width is worked out from them.
  SizeImageColumn(list, link, record);
  const std::string text = TextArg(params, 1);
  LVITEMA it{};
  it.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_STATE | LVIF_PARAM;
  it.iItem = IntArg(params, 0);
  it.pszText = const_cast<char*>(text.c_str());
  it.iImage = -1;
  // This ties the row to its record. RowOf, hit testing, sorting and painting all go by this
  // parameter, so it must remain the id.
  it.lParam = static_cast<LPARAM>(record->id);
  const int row = static_cast<int>(Send(list, LVM_INSERTITEMA, 0, &it));
  if (row < 0) {
    FreeListRecord(record);
    return kFailed;
  }
  SetTexts(list, row, text, TextArg(params, 2));
  // Ids start at 0x100, so script can tell a new item from the failure answer 2.
  return static_cast<LONG>(record->id);
}

// The exact argument count of each member, compared by InvokeMember before any argument is read. A
// new member that takes more or fewer than one argument needs a case here, as the default is 1.
UINT ArgumentsOf(DISPID id) {
  switch (id) {
    case kListViewAddItem: return 7;
    case kListViewSetItemFont: return 7;
    case kListViewUpdateItem: return 4;
    case kListViewSetItemExpando: return 3;
    case kListViewGetItemExpando: return 2;
    case kListViewAddColumn:
    case kListViewSetItemState:
    case kListViewSetItemColor:
    case kListViewGetItemFromPoint:
    case kListViewSetColor:
    case kListViewSetItemImage: return 3;
    case kListViewGetItems:
    case kListViewMarkColumn:
    case kListViewGetSubItem:
    case kListViewNavigateItems: return 2;
    default: return 1;
  }
}

// Separates real members from other ids before the count check, since ArgumentsOf answers 1 for an
// unknown id too. A new member must be listed here or it is reported as not found.
bool Known(DISPID id) {
  switch (id) {
    case kListViewInitialize: case kListViewSetMode: case kListViewAddColumn: case kListViewRemoveColumn:
    case kListViewAddItem: case kListViewUpdateItem: case kListViewDeleteItem: case kListViewGetItemCustomParam:
    case kListViewGetItems: case kListViewSetItemState: case kListViewCancelItemLabelEdit: case kListViewSortItems:
    case kListViewGetItem: case kListViewMarkColumn: case kListViewSetItemColor: case kListViewGetSubItem:
    case kListViewNavigateItems: case kListViewSetItemFont: case kListViewGetCheckedItems:
    case kListViewGetItemExpando: case kListViewSetItemExpando:
    case kListViewGetUncheckedItems: case kListViewRedrawItem: case kListViewGetItemFromPoint: case kListViewBeginItemLabelEdit:
    case kListViewSetColor: case kListViewSetItemImage: case kListViewEnsureItemIsVisible:
      return true;
    default:
      return false;
  }
}

// Checks window, link, id and call kind first and the argument count next, so each case may rely
// on a live link and a full argument list. Trouble within a member goes back to script as a value,
// such as 2, with S_OK; HRESULT errors are kept for calls that do not fit a member.
HRESULT InvokeMember(CQORDispatchEx* object, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result) {
  HWND list = ListOf(object);
  ListViewBehaviorLink* link = IsWindow(list) ? ListViewBehaviorOf(list) : nullptr;
  if (link == nullptr || !Known(id) || !(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
  if (QORHSArgCount(params) != ArgumentsOf(id)) return DISP_E_BADPARAMCOUNT;
  switch (id) {
    case kListViewInitialize:
      IntResult(result, kOk);
      return S_OK;
    case kListViewSetMode: {
      // Indexed by the value of ListViewFromMode, so the order of this table must match the
      // numbering of that type.
      static const WPARAM kViews[] = {LV_VIEW_ICON, LV_VIEW_DETAILS, LV_VIEW_SMALLICON, LV_VIEW_LIST};
      SendMessageA(list, LVM_SETVIEW, kViews[static_cast<int>(ListViewFromMode(IntArg(params, 0)))], 0);
      // A column header takes the "#header" class when one is defined.
      if (HWND header = reinterpret_cast<HWND>(SendMessageA(list, LVM_GETHEADER, 0, 0)); header != nullptr) {
        SharedHandle<QORBASESKIN> skin;
        FindSkinClass("#header", &skin, nullptr);
        if (skin.HasObject()) {
          SetPropA(header, "TRANSPARENT", reinterpret_cast<HANDLE>(1));
          SetWindowPaintingMode(header, skin);
        }
      }
      IntResult(result, kOk);
      return S_OK;
    }
    case kListViewAddColumn: {
      const std::string text = TextArg(params, 1);
      IntResult(result, ListViewInsertColumn(IntArg(params, 0), IntArg(params, 2), text.c_str(), list) ? kOk : kFailed);
      return S_OK;
    }
    case kListViewRemoveColumn:
      IntResult(result, ListViewDeleteColumn(IntArg(params, 0), list) ? kOk : kFailed);
      return S_OK;
    case kListViewAddItem:
      IntResult(result, AddItem(list, link, params));
      return S_OK;
    case kListViewUpdateItem: {
      const int row = RowOf(list, static_cast<DWORD>(IntArg(params, 0)));
      if (row >= 0) SetTexts(list, row, TextArg(params, 1), TextArg(params, 2));
      IntResult(result, row >= 0 ? kOk : kFailed);
      return S_OK;
    }
    case kListViewDeleteItem: {
      const LONG which = IntArg(params, 0);
      // -1 clears the whole list. An id that names no row deletes nothing and is still answered
      // with 0.
      if (which == -1) {
        SendMessageA(list, LVM_DELETEALLITEMS, 0, 0);
      } else if (const int row = RowOf(list, static_cast<DWORD>(which)); row >= 0) {
        SendMessageA(list, LVM_DELETEITEM, static_cast<WPARAM>(row), 0);
      }
      IntResult(result, kOk);
      return S_OK;
    }
    case kListViewGetItemCustomParam: {
      const ListViewItem* record = RecordArg(params, 0);
      if (result != nullptr) VariantFromString(record != nullptr && record->custom ? record->custom : "", result);
      return S_OK;
    }
    case kListViewGetItems:
      CollectItems(list, IntArg(params, 0), ListNextFlagsFromScript(static_cast<DWORD>(IntArg(params, 1))),
                   Checked::Any, result);
      return S_OK;
    case kListViewGetCheckedItems:
    case kListViewGetUncheckedItems:
      // Flags of 0 put no condition on the walk, so every row after the start is visited and the
      // record's check state alone decides.
      CollectItems(list, IntArg(params, 0), 0, id == kListViewGetCheckedItems ? Checked::Yes : Checked::No, result);
      return S_OK;
    case kListViewSetItemState: {
      const int row = RowOf(list, static_cast<DWORD>(IntArg(params, 0)));
      if (row >= 0) {
        LVITEMA it{};
        // State and mask are both translated from script numbering; the control changes only the
        // bits in the mask, so a bit set in the state alone has no effect.
        it.state = ListStateFromScript(static_cast<DWORD>(IntArg(params, 1)));
        it.stateMask = ListStateFromScript(static_cast<DWORD>(IntArg(params, 2)));
        Send(list, LVM_SETITEMSTATE, static_cast<WPARAM>(row), &it);
      }
      IntResult(result, kOk);
      return S_OK;
    }
    case kListViewBeginItemLabelEdit: {
      const int row = RowOf(list, static_cast<DWORD>(IntArg(params, 0)));
      // The control begins label editing only while it has the focus, so the focus comes first. It
      // moves even if the id names no row.
      SetFocus(list);
      if (row >= 0) SendMessageA(list, LVM_EDITLABELA, static_cast<WPARAM>(row), 0);
      IntResult(result, kOk);
      return S_OK;
    }
    case kListViewRedrawItem:
      // Ten extra pixels on the left are repainted along with the row's own bounds.
      RepaintRow(list, RowOf(list, static_cast<DWORD>(IntArg(params, 0))), 10);
      IntResult(result, kOk);
      return S_OK;
    case kListViewGetItemFromPoint:
      ItemFromPoint(list, IntArg(params, 0), IntArg(params, 1), static_cast<DWORD>(IntArg(params, 2)), result);
      return S_OK;
    case kListViewSetColor:
      SetColors(list, params);
      IntResult(result, kOk);
      return S_OK;
    case kListViewSetItemImage:
      IntResult(result, SetItemImage(list, link, params));
      return S_OK;
    case kListViewEnsureItemIsVisible: {
      const int row = RowOf(list, static_cast<DWORD>(IntArg(params, 0)));
      // FALSE means that a partly visible row is not enough: the control scrolls until the whole
      // row shows.
      IntResult(result, row >= 0 && SendMessageA(list, LVM_ENSUREVISIBLE, static_cast<WPARAM>(row), FALSE) ? kOk
                                                                                                              : kFailed);
      return S_OK;
    }
    case kListViewCancelItemLabelEdit:
      SendMessageA(list, WM_CANCELMODE, 0, 0);
      IntResult(result, kOk);
      return S_OK;
    case kListViewSortItems: {
      const std::string function = TextArg(params, 0);
      // SendMessageA returns only when the sort is done, so the context and the function name may
      // stay on this stack frame.
      SortContext context{list, link, &function};
      SendMessageA(list, LVM_SORTITEMS, reinterpret_cast<WPARAM>(&context),
                   reinterpret_cast<LPARAM>(&CompareRows));
      IntResult(result, kOk);
      return S_OK;
    }
    case kListViewGetItem:
      RowResult(list, RowOf(list, static_cast<DWORD>(IntArg(params, 0))), 0, result);
      return S_OK;
    case kListViewGetSubItem:
      RowResult(list, RowOf(list, static_cast<DWORD>(IntArg(params, 0))), IntArg(params, 1), result);
      return S_OK;
    case kListViewNavigateItems: {
      // A positive argument is an item; 0 or less the start row itself.
      const LONG from = IntArg(params, 0);
      const int start = from > 0 ? RowOf(list, static_cast<DWORD>(from)) : static_cast<int>(from);
      // An unknown item must not reach the control, where a start of -1 would mean the top of the
      // list and find an unrelated row. The flags are the control's own next-item bits, cut to 16
      // bits, and are not translated as those of GetItems are.
      const int row = from > 0 && start < 0
                          ? -1
                          : static_cast<int>(SendMessageA(list, LVM_GETNEXTITEM, static_cast<WPARAM>(start),
                                                          static_cast<LPARAM>(IntArg(params, 1) & 0xFFFF)));
      RowResult(list, row, 0, result);
      return S_OK;
    }
    case kListViewMarkColumn: {
      HWND header = reinterpret_cast<HWND>(SendMessageA(list, LVM_GETHEADER, 0, 0));
      const LONG column = IntArg(params, 0);
      if (header != nullptr) {
        // A negative column takes the sort mark away; the header is invalidated because removing a
        // window property repaints nothing by itself.
        if (column < 0) {
          RemovePropA(header, "HEADER::SORTED");
          InvalidateRect(header, nullptr, TRUE);
        } else {
          HeaderSetSortMarks(header, column, IntArg(params, 1), false);
        }
      }
      IntResult(result, kOk);
      return S_OK;
    }
    case kListViewSetItemColor: {
      ListViewItem* record = RecordArg(params, 0);
      // The colours are only stored on the record. ListCustomDraw applies them the next time the
      // row is painted, for example after RedrawItem.
      if (record != nullptr) SetListItemColors(record, TextArg(params, 1).c_str(), TextArg(params, 2).c_str());
      IntResult(result, record != nullptr ? kOk : kFailed);
      return S_OK;
    }
    case kListViewSetItemFont: {
      ListViewItem* record = RecordArg(params, 0);
      if (record != nullptr)
        SetListItemFont(record, TextArg(params, 1).c_str(), IntArg(params, 2), IntArg(params, 3),
                        VariantToBool(ArgOf(params, 4)) != FALSE, VariantToBool(ArgOf(params, 5)) != FALSE,
                        VariantToBool(ArgOf(params, 6)) != FALSE);
      IntResult(result, record != nullptr ? kOk : kFailed);
      return S_OK;
    }
    case kListViewSetItemExpando: {
      ListViewItem* record = RecordArg(params, 0);
      // Most rows carry no named values, so the container is made at the first Set and then
      // belongs to the record.
      if (record != nullptr && record->expandos == nullptr) record->expandos = new ItemExpandos;
      // The value as given, null included.
      const bool ok = record != nullptr && record->expandos->Set(TextArg(params, 1), params->rgvarg[params->cArgs - 3]);
      IntResult(result, ok ? kOk : kFailed);
      return S_OK;
    }
    case kListViewGetItemExpando: {
      const ListViewItem* record = RecordArg(params, 0);
      VARIANT value;
      VariantInit(&value);
      if (record != nullptr && record->expandos != nullptr && record->expandos->Get(TextArg(params, 1), &value)) {
        // The plain copy moves ownership of the value to the caller, so it must not be cleared
        // here as well. It is cleared only when nobody takes it.
        if (result != nullptr) *result = value;
        else VariantClear(&value);
      } else {
        IntResult(result, kFailed);
      }
      return S_OK;
    }
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

// The record of the row whose check box holds the point, or null.
ListViewItem* CheckBoxHit(HWND list, POINT point, int* row) {
  LVHITTESTINFO info{};
  info.pt = point;
  *row = static_cast<int>(Send(list, LVM_HITTEST, 0, &info));
  if (*row < 0) return nullptr;
  ListViewItem* record = ListViewItemFromId(IdOfRow(list, *row));
  RECT icon{LVIR_ICON, 0, 0, 0};
  if (record == nullptr || !record->checkBox || !Send(list, LVM_GETITEMRECT, static_cast<WPARAM>(*row), &icon))
    return nullptr;
  // The same 16 x 16 square that ListCustomDraw paints, with the right and bottom edges excluded:
  // with icon.left at 4, x from 4 to 19 hits. If one of the two changes, the other must follow.
  const bool inside = point.x >= icon.left && point.x < icon.left + 16 && point.y >= icon.top && point.y < icon.top + 16;
  return inside ? record : nullptr;
}

// [0, id, ...] of the selected rows in row order.
JSARRAY* SelectedIds(HWND list, JSARRAY* data) {
  QORArgListAddInt(data, 0, QORARG_END);
  const int rows = static_cast<int>(Send(list, LVM_GETITEMCOUNT, 0, nullptr));
  int row = -1;
  // Starts before the first row and is bounded like CollectItems, by one pass more than there are
  // rows.
  for (int guard = 0; guard <= rows; ++guard) {
    row = static_cast<int>(SendMessageA(list, LVM_GETNEXTITEM, static_cast<WPARAM>(row), LVNI_SELECTED));
    if (row < 0) break;
    QORArgListAddUInt(data, IdOfRow(list, row), QORARG_END);
  }
  return data;
}

}  // namespace list_view_object

LRESULT ListClickHandler(ControlEventSink* sink, UINT msg, HWND list, WNDPROC previous, WPARAM wParam, LPARAM lParam) {
  using namespace list_view_object;
  auto control = [&] { return previous != nullptr ? CallWindowProcA(previous, list, msg, wParam, lParam) : 0; };
  if (msg != WM_LBUTTONDOWN && msg != WM_LBUTTONDBLCLK) return control();
  // The halves of lParam are signed: 0xFFFF is -1, a point just left of or above the client area,
  // and would read as 65535 without the cast to short.
  const POINT point{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
  int row = -1;
  // A hit on the box is used up here. The control never sees the click, so ticking a box does not
  // change the selection.
  if (ListViewItem* record = CheckBoxHit(list, point, &row)) {
    // A double click arrives as a button-down followed by the double-click message. Only the first
    // one flips the mark, so a double click changes it once and not twice.
    if (msg == WM_LBUTTONDOWN) {
      record->checked = record->checked ? 0 : 1;
      RepaintRow(list, row, 0);
    }
    if (sink != nullptr)
      sink->Post(list, msg == WM_LBUTTONDOWN ? u"oncheckboxitemclick" : u"oncheckboxitemdblclick", nullptr);
    return 0;
  }
  if (msg == WM_LBUTTONDOWN) {
    // The control handles the click first so that the ids sent with the event already show the new
    // selection. On a double click the event is posted before the control acts.
    const LRESULT answer = control();
    JSARRAY data;
    if (sink != nullptr) sink->Post(list, u"onitemclick", SelectedIds(list, &data));
    return answer;
  }
  JSARRAY data;
  if (sink != nullptr) sink->Post(list, u"onitemdblclick", SelectedIds(list, &data));
  return control();
}

LRESULT ListCustomDraw(HWND list, NMLVCUSTOMDRAW* draw) {
  // Called for each stage of the control's custom drawing. The answer at one stage decides whether
  // the next is sent: the list asks for its items, and each item with a record asks for its
  // post-paint stage, where check box and image are drawn over the finished row.
  if (draw == nullptr) return CDRF_SKIPDEFAULT;
  const DWORD stage = draw->nmcd.dwDrawStage;
  if (stage == CDDS_PREPAINT) return CDRF_NOTIFYITEMDRAW;
  if (stage != CDDS_ITEMPREPAINT && stage != CDDS_ITEMPOSTPAINT) return CDRF_SKIPDEFAULT;
  ListViewItem* record = ListViewItemFromId(static_cast<DWORD>(draw->nmcd.lItemlParam));
  // A row without a record is the control's alone.
  if (record == nullptr) return stage == CDDS_ITEMPREPAINT ? CDRF_DODEFAULT : CDRF_SKIPDEFAULT;
  HDC dc = draw->nmcd.hdc;
  if (stage == CDDS_ITEMPREPAINT) {
    if (record->fontFace[0] != 0) {
      // A negative height asks for that character height instead of a cell height, which is how
      // fontSize is meant. The font is kept on the record because it must last until the
      // post-paint stage, which puts the old font back and deletes this one.
      HFONT font = CreateFontA(-record->fontSize, 0, 0, 0, record->fontWeight, record->italic, record->underline,
                               record->strikeOut, list_view_object::kFontDefaultCharset, list_view_object::kFontDevicePrecision, 0,
                               list_view_object::kFontClearType, 0,
                               record->fontFace);
      if (font != nullptr) {
        record->font = font;
        record->previousFont = SelectObject(dc, font);
      }
    }
    // 0 stands for not set, so the colours the control has already put in the structure stay.
    if (record->textColor != 0) draw->clrText = record->textColor;
    if (record->textBackground != 0) draw->clrTextBk = record->textBackground;
    // Without this answer the post-paint stage would not come, leaving check box and image undrawn
    // and the row's font neither deselected nor deleted.
    return CDRF_NOTIFYPOSTPAINT;
  }
  const int row = static_cast<int>(draw->nmcd.dwItemSpec);
  RECT icon{LVIR_ICON, 0, 0, 0};
  if (SendMessageA(list, LVM_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&icon)) &&
      icon.right > icon.left) {
    // The icon area is filled with the list's background first, so that an earlier check mark or
    // picture does not show through.
    HBRUSH back = CreateSolidBrush(static_cast<COLORREF>(SendMessageA(list, LVM_GETBKCOLOR, 0, 0)));
    FillRect(dc, &icon, back);
    DeleteObject(back);
    ListViewBehaviorLink* link = ListViewBehaviorOf(list);
    if (link != nullptr && record->checkBox) {
      const RECT square{icon.left, icon.top, icon.left + 16, icon.top + 16};
      link->PaintCheckBox(dc, square, record->checked != 0);
    }
    if (link != nullptr && record->imageList != nullptr) {
      LONG width = 0;
      LONG height = 0;
      list_view_object::FrameSize(link, record->imageList, &width, &height);
      // The image sits at the right end of the column, two pixels from its edge, which leaves the
      // left side to the check box: with icon.right at 40 and a 16 pixel frame, x is 22.
      const int x = static_cast<int>(icon.right - width) - 2;
      const int y = static_cast<int>(icon.top + (icon.bottom - icon.top - height) / 2) - 2;
      link->DrawImageCell(dc, record->imageList, record->imageIndex, x, y);
    }
  }
  if (record->font != nullptr) {
    // The old font goes back into the device context before the row's font is deleted, as a GDI
    // object must not be deleted while selected. Clearing both fields keeps a later painting
    // without a font from deleting it again.
    SelectObject(dc, static_cast<HGDIOBJ>(record->previousFont));
    DeleteObject(static_cast<HGDIOBJ>(record->font));
    record->font = nullptr;
    record->previousFont = nullptr;
  }
  return CDRF_SKIPDEFAULT;
}

// Links a window to its behaviour, or unlinks it when link is null. The map does not own the link,
// so the owner must unlink the window before the link is destroyed.
void ListViewSetBehavior(HWND list, ListViewBehaviorLink* link) {
  std::lock_guard<std::mutex> hold(list_view_object::LinksLock());
  if (link != nullptr)
    list_view_object::Links()[list] = link;
  else
    list_view_object::Links().erase(list);
}

// The lock covers only the lookup, not the use of the pointer it returns. Null means that the
// window is not linked, and callers must check for it.
ListViewBehaviorLink* ListViewBehaviorOf(HWND list) {
  std::lock_guard<std::mutex> hold(list_view_object::LinksLock());
  auto it = list_view_object::Links().find(list);
  return it != list_view_object::Links().end() ? it->second : nullptr;
}

namespace QORListView {

HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
               IServiceProvider*) {
  // The result is emptied before any early return, so script never reads a leftover value.
  if (result != nullptr) VariantInit(result);
  // While the object is inside a callback, a call does nothing and reports success with an empty
  // result.
  if (object->inCallback() != 0) return S_OK;
  if (flags & DISPATCH_CONSTRUCT) return DISP_E_UNKNOWNINTERFACE;
  return list_view_object::InvokeMember(object, id, flags, params, result);
}

}  // namespace QORListView

// The new object gets the list window as its instance data, which ListOf reads on each call, and
// then its method names. Returns null if the object cannot be made.
CQORDispatchEx* CreateListViewObject(HWND owner, HWND list) {
  CQORDispatchEx* object =
      CQORDispatchEx::New(u"QORListView", owner, QORListView::LookupName, QORListView::Invoke, QORDISPEX_NAMES);
  if (object == nullptr) return nullptr;
  object->setInstanceData(list);
  static const struct {
    const WCHAR* name;
    DISPID id;
  } kMethods[] = {
      {u"Initialize", kListViewInitialize},
      {u"SetMode", kListViewSetMode},
      {u"AddColumn", kListViewAddColumn},
      {u"RemoveColumn", kListViewRemoveColumn},
      {u"AddItem", kListViewAddItem},
      {u"UpdateItem", kListViewUpdateItem},
      {u"DeleteItem", kListViewDeleteItem},
      {u"GetItemCustomParam", kListViewGetItemCustomParam},
      {u"GetItems", kListViewGetItems},
      {u"SetItemState", kListViewSetItemState},
      {u"CancelItemLabelEdit", kListViewCancelItemLabelEdit},
      {u"SortItems", kListViewSortItems},
      {u"GetItem", kListViewGetItem},
      {u"MarkColumn", kListViewMarkColumn},
      {u"SetItemColor", kListViewSetItemColor},
      {u"GetSubItem", kListViewGetSubItem},
      {u"NavigateItems", kListViewNavigateItems},
      {u"SetItemFont", kListViewSetItemFont},
      {u"GetItemExpando", kListViewGetItemExpando},
      {u"SetItemExpando", kListViewSetItemExpando},
      {u"GetCheckedItems", kListViewGetCheckedItems},
      {u"GetUncheckedItems", kListViewGetUncheckedItems},
      {u"RedrawItem", kListViewRedrawItem},
      {u"BeginItemLabelEdit", kListViewBeginItemLabelEdit},
      {u"GetItemFromPoint", kListViewGetItemFromPoint},
      {u"SetColor", kListViewSetColor},
      {u"SetItemImage", kListViewSetItemImage},
      {u"EnsureItemIsVisible", kListViewEnsureItemIsVisible},
  };
  // Lookup finds only names registered here. An id in this table must also be accepted by Known
  // and handled in InvokeMember, or the name resolves and the call still fails.
  for (const auto& m : kMethods) CQORDispatchEx::RegisterMember(m.name, object, m.id, QORMEMBER_METHOD);
  return object;
}
