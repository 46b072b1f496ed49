// The "QORTreeView" script object over the behaviour's tree-view window.
#include "ui/tree_view_object.h"

#include <plat/user.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/color.h"
#include "core/text.h"
#include "core/variant.h"
#include "core/vars.h"
#include "script/dispatch.h"
#include "script/qorhs.h"
#include "script/return_data.h"
#include "script/variant_bridge.h"
#include "startup/object_args.h"
#include "ui/item_expandos.h"
#include "ui/tree_expand.h"
#include "ui/tree_items.h"
#include "ui/tree_list_words.h"
#include "ui/tree_mouse.h"
#include "ui/window_helpers.h"

namespace tree_view_object {

// Lets script drive one tree window through a dispatch object whose calls end as tree-view
// messages. CreateTreeViewObject stores the window in the object, registers the members and resets
// the tree; Invoke then passes each accepted call to InvokeMember, which finds the window's
// behaviour link, checks argument counts and either acts itself or calls DoSet, DoGet or
// DoAddItem. Results travel back through an Answer. The state shared between calls lies in window
// properties (hidden root, spacer, feeding flag, sort direction), in the record behind each script
// row and in a locked map from windows to links. A link must be set with TreeViewSetBehavior
// before script calls a member, or the call fails as member not found.
constexpr char kSortDescendingProp[] = "SORTDESCENDING";
// Bits 12 to 15 of an item's state hold its state image number, so 0x2000 stands for image 2.
constexpr UINT kTreeStateImageMask = 0xF000;
// Tree styles that the control's header does not name.
constexpr DWORD kTreeStyleNoToolTips = 0x0080;
constexpr DWORD kTreeStyleCheckBoxes = 0x0100;
constexpr DWORD kTreeStyleTrackSelect = 0x0200;
constexpr DWORD kTreeStyleSingleExpand = 0x0400;
constexpr DWORD kTreeStyleFullRowSelect = 0x1000;
constexpr DWORD kTreeStyleNoScroll = 0x2000;
constexpr DWORD kTreeStyleNoHScroll = 0x8000;

// A function-local static is built on first use, so the lock and the map below do not depend on
// the start-up order of other globals.
std::mutex& LinksLock() {
  static std::mutex lock;
  return lock;
}
// Hold LinksLock while using the map. The pointers are borrowed: erasing an entry does not delete
// its link.
std::unordered_map<HWND, TreeViewBehaviorLink*>& Links() {
  static std::unordered_map<HWND, TreeViewBehaviorLink*> links;
  return links;
}

// An argument, VT_EMPTY when script left it out or passed null.
const VARIANT& ArgOf(const DISPPARAMS* params, UINT i) {
  // Static, so the returned reference outlives the call; a zeroed VARIANT has the type VT_EMPTY.
  static const VARIANT kEmpty{};
  const VARIANT* v = QORHSArg(params, i);
  return v != nullptr ? *v : kEmpty;
}

// The handle was stored when the object was created, and the window may be gone by now;
// InvokeMember tests it with IsWindow before use.
HWND TreeOf(const CQORDispatchEx* object) { return static_cast<HWND>(object->instanceData()); }

// Taking lParam as a plain pointer lets item handles, structures and null all pass without a cast
// at the call.
LRESULT Send(HWND tree, UINT msg, WPARAM wParam, const void* lParam) {
  return SendMessageA(tree, msg, wParam, reinterpret_cast<LPARAM>(lParam));
}

// Null means that there is no such item. The codes for the caret, the first visible line and the
// drop highlight concern the whole tree, so callers pass them a null item.
HTREEITEM Next(HWND tree, UINT code, HTREEITEM item) {
  return reinterpret_cast<HTREEITEM>(Send(tree, TVM_GETNEXTITEM, code, item));
}

// Null while the property is unset, as it is for a time during TreeViewReset.
HTREEITEM PropItem(HWND tree, const char* name) { return static_cast<HTREEITEM>(GetPropA(tree, name)); }

// The item-from-value rule: a text is "root" or decimal digits, anything
// else an integer; 0 names the hidden root (the top level while a reset
// runs and the root does not exist yet).
HTREEITEM ItemArg(HWND tree, const VARIANT* value) {
  DWORD id = 0;
  if (value != nullptr && (value->vt == VT_BSTR || value->vt == (VT_BSTR | VT_BYREF))) {
    id = TreeItemFromText(ScriptArgAnsi(value).c_str());
  } else if (value != nullptr) {
    id = static_cast<DWORD>(VariantToInt(*value));
  }
  // The number becomes a handle unchecked, so it may name an item that no longer exists. Code that
  // needs a live item goes on to ask Exists or RecordOf.
  if (id != 0) return plat::TreeItemHandle(id);
  HTREEITEM root = PropItem(tree, kTreeRootProp);
  return root != nullptr ? root : TVI_ROOT;
}

// The mask stays 0, so no field is read and the message's success alone tells whether the control
// knows the handle.
bool Exists(HWND tree, HTREEITEM item) {
  TVITEMEXA it{};
  it.hItem = item;
  return item != nullptr && Send(tree, TVM_GETITEMA, 0, &it) != 0;
}

// Rows may carry other item data than a script record, so the pointer is tested before a field is
// read through it. Callers take null as "not a script item".
TreeViewItem* RecordOf(HWND tree, HTREEITEM item) {
  auto* record = static_cast<TreeViewItem*>(TreeViewGetItemData(item, tree));
  return IsTreeViewItemRecord(record) ? record : nullptr;
}

// The hidden root and the spacer hold the tree's layout together and must outlive the script's own
// items. A null item would match a property that is unset; RemoveOne rules that out by calling
// Exists first.
bool IsStructure(HWND tree, HTREEITEM item) {
  return item == PropItem(tree, kTreeRootProp) || item == PropItem(tree, kTreeSpacerProp);
}

bool ReadText(HWND tree, HTREEITEM item, size_t max, std::string* out) {
  // Room for max characters and the closing zero; cchTextMax below counts that zero too. Copying
  // through c_str() then drops the unused tail. When the message fails, the caller's string stays
  // as it was.
  std::string buffer(max + 1, '\0');
  TVITEMEXA it{};
  it.mask = TVIF_TEXT;
  it.hItem = item;
  it.pszText = buffer.data();
  it.cchTextMax = static_cast<int>(buffer.size());
  if (!Send(tree, TVM_GETITEMA, 0, &it)) return false;
  *out = buffer.c_str();
  return true;
}

UINT ReadState(HWND tree, HTREEITEM item) {
  TVITEMEXA it{};
  it.mask = TVIF_STATE;
  it.hItem = item;
  // All 16 bits are asked for, so one read serves both the state flags and the state image number
  // in the top four. An unknown item reads as 0, which "itemcheckstate" reports as "undefined".
  it.stateMask = 0xFFFF;
  return Send(tree, TVM_GETITEMA, 0, &it) ? it.state : 0;
}

// Takes over the record: when the insert fails it is freed here and the caller must not touch it
// again. On success the row holds it as its item data.
HTREEITEM InsertRecord(HWND tree, HTREEITEM parent, HTREEITEM after, const std::string& text, TreeViewItem* record) {
  TVINSERTSTRUCTA ins{};
  ins.hParent = parent;
  ins.hInsertAfter = after;
  ins.itemex.mask = TVIF_TEXT | TVIF_PARAM | TVIF_INTEGRAL;
  ins.itemex.pszText = const_cast<char*>(text.c_str());
  ins.itemex.lParam = reinterpret_cast<LPARAM>(record);
  // iIntegral gives the line's height in units of the tree's item height. TreeViewReset asks for a
  // unit of 1, which lets heights be written as pixels.
  ins.itemex.iIntegral = record->height;
  auto item = reinterpret_cast<HTREEITEM>(Send(tree, TVM_INSERTITEMA, 0, &ins));
  if (item == nullptr) {
    FreeTreeViewItem(record);
    return nullptr;
  }
  // The way back from record to row; CompareItems needs it because the sort hands it records, not
  // items.
  record->item = plat::TreeItemId(item);
  return item;
}

// The result object of a member (none when the caller wants no result).
class Answer {
 public:
  Answer(CQORDispatchEx* object, VARIANT* result) : owner_(object->owner()), result_(result) {}
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  // The object is handed to the caller as the Answer goes out of scope, together with its
  // reference, so it is not released here. When nothing was made, as after a wrong argument count,
  // the result keeps the empty value that Invoke gave it.
  ~Answer() {
    if (made_ == nullptr) return;
    if (result_ == nullptr) {
      made_->Release();
      return;
    }
    result_->vt = VT_DISPATCH;
    result_->pdispVal = static_cast<IDispatchEx*>(made_);
  }
  // Success when ok; ErrorCode 0, or 2 on failure.
  CQORDispatchEx* Flag(bool ok) { return Make(ok ? 1 : 0, 1, QORRESULT_NONZERO); }
  // Success = (code == expected), ErrorCode = code.
  CQORDispatchEx* Equal(DWORD code, DWORD expected) { return Make(code, expected, QORRESULT_EQUAL); }
  bool wanted() const { return result_ != nullptr; }
  // Answers the value itself instead of a result object (taken over).
  void Value(VARIANT* value) {
    // The bitwise copy moves whatever the value owns. Resetting the source afterwards keeps the
    // VariantClear below from freeing what the caller now holds; without a result, that same call
    // frees the value.
    if (result_ != nullptr) {
      *result_ = *value;
      VariantInit(value);
    }
    VariantClear(value);
  }

 private:
  // Returns null when the caller wants no result, so code that uses the object directly tests it
  // first. Answer once per call: a second object would replace the pointer to the first without
  // releasing it.
  CQORDispatchEx* Make(DWORD code, DWORD expected, DWORD mode) {
    if (result_ == nullptr) return nullptr;
    made_ = QORCreateReturnObject(owner_, code, expected, 0, mode);
    return made_;
  }
  HWND owner_;
  VARIANT* result_;
  CQORDispatchEx* made_ = nullptr;
};

// The tree keeps its first visible line in its vertical scroll bar and
// brings the bar's range up to the lines it shows when a scroll ends.
void SyncTreeScrollBar(HWND tree) { Send(tree, WM_VSCROLL, SB_ENDSCROLL, nullptr); }

// Script sees an item as a number, the same one that ItemArg turns back into a handle when script
// passes it in.
void AddItemValue(CQORDispatchEx* made, const WCHAR* name, HTREEITEM item) {
  QORReturnAddUInt(made, name, plat::TreeItemId(item));
}

// Deletes an item; a parent other than the hidden root left without
// children is collapsed with reset (no events).
bool RemoveOne(HWND tree, HTREEITEM item, TreeViewBehaviorLink* link) {
  // Unknown items, the hidden root and the spacer are refused; the latter two are replaced by
  // TreeViewReset.
  if (!Exists(tree, item) || IsStructure(tree, item)) return false;
  // Asked for before the delete, since afterwards the handle no longer leads to a parent.
  HTREEITEM parent = Next(tree, TVGN_PARENT, item);
  const bool ok = Send(tree, TVM_DELETEITEM, 0, item) != 0;
  if (ok && parent != nullptr && parent != PropItem(tree, kTreeRootProp) &&
      Next(tree, TVGN_CHILD, parent) == nullptr)
    TreeExpandItem(link->Sink(), tree, parent, TVE_COLLAPSE | TVE_COLLAPSERESET);
  return ok;
}

// Carries one sort's settings through the control to CompareItems. It lives on the stack of
// InvokeMember, which is enough because the sort finishes inside the message.
struct SortContext {
  HWND tree;
  TreeViewBehaviorLink* link;
  const std::string* function;  // null: by text
  // Used for the comparison by text; a script compare function settles the order itself.
  bool descending;
};

// Called back by the control with the lParam values of two rows, which are their records, and with
// the SortContext that SortChildren passed.
int CompareItems(LPARAM a, LPARAM b, LPARAM data) {
  const auto* context = reinterpret_cast<const SortContext*>(data);
  auto* x = reinterpret_cast<TreeViewItem*>(a);
  auto* y = reinterpret_cast<TreeViewItem*>(b);
  // Tested at each comparison, as a script compare function may have deleted an item since the
  // sort began. A row without a live record compares as an empty text.
  if (!IsTreeViewItemRecord(x)) x = nullptr;
  if (!IsTreeViewItemRecord(y)) y = nullptr;
  if (context->function == nullptr) {
    std::string left;
    std::string right;
    if (x != nullptr) ReadText(context->tree, plat::TreeItemHandle(x->item), kTreeSortTextMax, &left);
    if (y != nullptr) ReadText(context->tree, plat::TreeItemHandle(y->item), kTreeSortTextMax, &right);
    return CompareTreeTexts(left.c_str(), right.c_str(), context->descending);
  }
  // Copies: the compare function may delete either item while it runs.
  const std::string left = x != nullptr ? x->custom : std::string();
  const std::string right = y != nullptr ? y->custom : std::string();
  return context->link->Compare(context->tree, *context->function, left, right);
}

bool SortChildren(HWND tree, HTREEITEM item, bool recursive, const SortContext& context) {
  TVSORTCB sort{};
  sort.hParent = item;
  sort.lpfnCompare = CompareItems;
  // The control gives this address back to CompareItems unchanged, so the context must stay in
  // place until the message returns.
  sort.lParam = reinterpret_cast<LPARAM>(&context);
  return Send(tree, TVM_SORTCHILDRENCB, recursive ? 1 : 0, &sort) != 0;
}

// An item that does not exist has no relations: the answer is null without asking the control for
// a neighbour. Names are matched exactly, in lower case.
HTREEITEM RelationOf(HWND tree, const std::string& name, HTREEITEM item) {
  static const struct {
    const char* name;
    UINT code;
  } kRelations[] = {
      {"itemnextsibling", TVGN_NEXT},      {"itemprevsibling", TVGN_PREVIOUS},
      {"itemparent", TVGN_PARENT},         {"itemchild", TVGN_CHILD},
      {"itemnextvisible", TVGN_NEXTVISIBLE}, {"itemprevvisible", TVGN_PREVIOUSVISIBLE},
  };
  for (const auto& r : kRelations)
    if (name == r.name) return Exists(tree, item) ? Next(tree, r.code, item) : nullptr;
  return nullptr;
}

// Keep these names in step with the table in RelationOf. GetCount accepts a relation through this
// test, so a name found just in the table would be answered as unknown, and one found just here
// would never find an item.
bool IsRelation(const std::string& name) {
  return name == "itemnextsibling" || name == "itemprevsibling" || name == "itemparent" || name == "itemchild" ||
         name == "itemnextvisible" || name == "itemprevvisible";
}

// Counts the direct children, and with recursive everything below them: an item with children A
// and B, where A has two of its own, gives 2 or 4. The spacer is a sibling of the hidden root, so
// it is not counted among the root's children.
size_t TreeViewCountChildren(HWND tree, HTREEITEM item, bool recursive) {
  size_t n = 0;
  for (HTREEITEM c = Next(tree, TVGN_CHILD, item); c != nullptr; c = Next(tree, TVGN_NEXT, c)) {
    ++n;
    if (recursive) n += TreeViewCountChildren(tree, c, true);
  }
  return n;
}

// Total argument counts of the Set and Get names, the name included.
int SetCount(const std::string& name) {
  // "itemexpando" has 4, for example: its own name, the item, the expando's name and the value. A
  // new Set name needs a row here and a branch in DoSet, and a count above 4 would also need a
  // wider limit in InvokeMember.
  static const struct {
    const char* name;
    int count;
  } kCounts[] = {
      {"mode", 2},        {"itemexpando", 4}, {"children", 3},    {"itemtext", 3},  {"itemimageindex", 3}, {"itemcustom", 3},
      {"itemdescription", 3}, {"itemstate", 3}, {"itemheight", 3}, {"itemcheckstate", 3},
      {"itemselectedimageindex", 3}, {"iteminsertmark", 3}, {"indent", 2}, {"scrolltime", 2},
      {"linecolor", 2}, {"insertmarkcolor", 2}, {"itemasimage", 3},
  };
  for (const auto& c : kCounts)
    if (name == c.name) return c.count;
  // No such name. DoSet answers this with a failed result object, not with a call error.
  return -1;
}

int GetCount(const std::string& name) {
  // "itembycustom" is the longest with 5: its own name, the start item, the patterns, the
  // recursive flag and the match number. InvokeMember lets no more than 5 through.
  static const struct {
    const char* name;
    int count;
  } kCounts[] = {
      {"itemselected", 1}, {"root", 1},      {"count", 1},          {"itemcustom", 2},
      {"itemtext", 2},     {"itemstate", 2}, {"itemdescription", 2}, {"itemcount", 3},
      {"itemexpando", 3},  {"itemrects", 2},    {"itembycustom", 5}, {"itemfirstvisible", 1}, {"itemcheckstate", 2},
      {"insertmarkcolor", 1}, {"scrolltime", 1}, {"itemvisiblecount", 1}, {"itemdrophilight", 1}, {"indent", 1},
  };
  for (const auto& c : kCounts)
    if (name == c.name) return c.count;
  return IsRelation(name) ? 2 : -1;
}

// Set "itemstate": bold, cut, drop-highlight and partial expansion are item
// fields; expansion and selection go through the control's own requests.
bool SetStateWords(HWND tree, HTREEITEM item, const std::string& words, TreeViewBehaviorLink* link) {
  if (!Exists(tree, item)) return false;
  const TreeStateChange change = TreeStateFromWords(words.c_str());
  TVITEMEXA it{};
  it.mask = TVIF_STATE;
  it.hItem = item;
  // Expansion and selection are kept out of the field update because the control has to act on
  // them: open or close the branch, move the caret.
  it.stateMask = change.mask & ~(kTreeStateExpanded | kTreeStateSelected);
  it.state = change.state & it.stateMask;
  const bool ok = Send(tree, TVM_SETITEMA, 0, &it) != 0;
  // Read after the field update, to compare the item as it now stands with the words.
  const UINT now = ReadState(tree, item);
  // The words describe the wanted state as a whole. A list without the expanded state closes an
  // open item, and one without the selected state clears the selection if this item has it.
  const bool wantExpanded = (change.state & kTreeStateExpanded) != 0;
  if (wantExpanded != ((now & kTreeStateExpanded) != 0))
    Send(tree, TVM_EXPAND, wantExpanded ? TVE_EXPAND : TVE_COLLAPSE, item);
  const bool wantSelected = (change.state & kTreeStateSelected) != 0;
  if (wantSelected != ((now & kTreeStateSelected) != 0))
    Send(tree, TVM_SELECTITEM, TVGN_CARET, wantSelected ? item : nullptr);
  // Comes after expansion and selection, so it works with the lines that are now showing.
  TreeResizeSpacer(tree);
  (void)link;
  return ok;
}

void Repaint(HWND tree, HTREEITEM item) {
  RECT r{};
  // The message expects the item handle at the start of the rectangle. It fails for an item that
  // is not showing, and then there is nothing to invalidate.
  std::memcpy(&r, &item, sizeof item);
  if (Send(tree, TVM_GETITEMRECT, 0, &r)) InvalidateRect(tree, &r, TRUE);
}

// A script colour (0xRRGGBB or a colour text) in the control's order, and
// back.
DWORD ScriptColorToControl(const VARIANT& value) {
  DWORD rgb = 0;
  if (value.vt == VT_BSTR || value.vt == (VT_BSTR | VT_BYREF))
    rgb = ParseColor(ScriptArgAnsi(&value).c_str(), TRUE) & 0xFFFFFF;
  else
    rgb = static_cast<DWORD>(VariantToInt(value)) & 0xFFFFFF;
  // Swaps the outer bytes: script's 0x112233 becomes 0x332211, red lowest, as a COLORREF has it.
  return ((rgb >> 16) & 0xFF) | (rgb & 0xFF00) | ((rgb & 0xFF) << 16);
}
// The same swap the other way. The top byte is kept, so CLR_DEFAULT (0xFF000000) reaches script
// unchanged and differs from black.
DWORD ControlColorToScript(DWORD bgr) {
  return ((bgr >> 16) & 0xFF) | (bgr & 0xFF00) | ((bgr & 0xFF) << 16) | (bgr & 0xFF000000);
}

// Set "mode": each style word switches its style on, the word with a
// leading "-" off (the plain word is looked for first).
void SetModeWords(HWND tree, const std::string& words) {
  static const struct {
    const char* word;
    const char* off;
    DWORD style;
  } kModes[] = {
      {"checkboxes", "-checkboxes", kTreeStyleCheckBoxes},
      {"fullrowselect", "-fullrowselect", kTreeStyleFullRowSelect},
      {"buttons", "-buttons", TVS_HASBUTTONS},
      {"buttonsatroot", "-buttonsatroot", TVS_LINESATROOT},
      {"lines", "-lines", TVS_HASLINES},
      {"nohscroll", "-nohscroll", kTreeStyleNoHScroll},
      {"noscroll", "-noscroll", kTreeStyleNoScroll},
      {"notooltips", "-notooltips", kTreeStyleNoToolTips},
      {"alwaysshowselection", "-alwaysshowselection", TVS_SHOWSELALWAYS},
      {"singleexpand", "-singleexpand", kTreeStyleSingleExpand},
      {"hottracking", "-hottracking", kTreeStyleTrackSelect},
  };
  // Starts from the present style, so a style whose word is not listed keeps its setting.
  // "checkboxes" with "-lines", for example, sets 0x0100 and clears TVS_HASLINES.
  DWORD style = static_cast<DWORD>(GetWindowLongPtrA(tree, GWL_STYLE));
  for (const auto& m : kModes) {
    if (StrFindListItem(words.c_str(), m.word, TRUE) != nullptr)
      style |= m.style;
    else if (StrFindListItem(words.c_str(), m.off, TRUE) != nullptr)
      style &= ~m.style;
  }
  // Written once after the loop, so the control sees one style change for the whole list, followed
  // by a full repaint.
  SetWindowLongPtrA(tree, GWL_STYLE, static_cast<LONG_PTR>(style));
  InvalidateRect(tree, nullptr, TRUE);
}

// The first argument names the property and picks the branch. The whole-tree properties are dealt
// with first and return on their own; the item properties share the code from ItemArg on and leave
// their outcome in ok for the one answer at the end.
HRESULT DoSet(HWND tree, TreeViewBehaviorLink* link, DISPPARAMS* params, Answer* answer) {
  const UINT n = QORHSArgCount(params);
  const std::string name = ScriptArgAnsi(QORHSArg(params, 0));
  const int count = SetCount(name);
  if (count < 0) {
    answer->Flag(false);
    return S_OK;
  }
  // A known name with a wrong number of arguments is an error of the call, whereas an unknown name
  // yields a result object that says failure.
  if (static_cast<int>(n) != count) return DISP_E_BADPARAMCOUNT;
  if (name == "mode") {
    SetModeWords(tree, ScriptArgAnsi(QORHSArg(params, 1)));
    answer->Flag(true);
    return S_OK;
  }
  if (name == "indent") {
    answer->Flag(Send(tree, TVM_SETINDENT, static_cast<WPARAM>(VariantToInt(ArgOf(params, 1))), nullptr) != 0);
    return S_OK;
  }
  if (name == "scrolltime") {
    // The message returns the time it replaces, which script gets back as LastTime.
    const LRESULT last = Send(tree, TVM_SETSCROLLTIME, static_cast<WPARAM>(VariantToInt(ArgOf(params, 1))), nullptr);
    QORReturnAddUInt(answer->Flag(true), u"LastTime", static_cast<ULONG>(last));
    return S_OK;
  }
  if (name == "linecolor" || name == "insertmarkcolor") {
    // Both colour messages take the colour in lParam and return the previous one, so they share
    // this branch; script gets the old colour back in its own byte order.
    const DWORD bgr = ScriptColorToControl(ArgOf(params, 1));
    const auto last = static_cast<DWORD>(SendMessageA(tree, name == "linecolor" ? TVM_SETLINECOLOR : TVM_SETINSERTMARKCOLOR,
                                                     0, static_cast<LPARAM>(bgr)));
    InvalidateRect(tree, nullptr, TRUE);
    QORReturnAddUInt(answer->Flag(true), u"LastColor", ControlColorToScript(last));
    return S_OK;
  }
  HTREEITEM item = ItemArg(tree, QORHSArg(params, 1));
  const VARIANT& value = ArgOf(params, 2);
  // Null for the rows that carry no script record. The branches that store into the record test
  // it, while those that go through the control depend on the message's success.
  TreeViewItem* record = RecordOf(tree, item);
  bool ok = false;
  if (name == "itemexpando") {
    // The value as given, null included.
    if (record == nullptr) return DISP_E_BADPARAMCOUNT;
    // Made at the first expando, so items that have none do not carry an empty table.
    if (record->expandos == nullptr) record->expandos = new ItemExpandos;
    // Arguments lie in rgvarg in reverse, so the fourth of four is at index 0. It is read directly
    // because ArgOf would turn a null into an empty value.
    ok = record->expandos->Set(ScriptArgAnsi(QORHSArg(params, 2)), params->rgvarg[params->cArgs - 4]);
  } else if (name == "children") {
    ok = record != nullptr;
    if (ok) {
      record->children = TreeChildrenFromWord(ScriptArgAnsi(&value).c_str());
      Repaint(tree, item);
    }
  } else if (name == "itemtext") {
    const std::string text = ScriptArgAnsi(&value);
    DropTreeItemLayout(record);
    TVITEMEXA it{};
    it.mask = TVIF_TEXT;
    it.hItem = item;
    it.pszText = const_cast<char*>(text.c_str());
    ok = Send(tree, TVM_SETITEMA, 0, &it) != 0;
  } else if (name == "itemimageindex") {
    ok = record != nullptr;
    if (ok) {
      // Kept in the record and not in the control's item, so the control does not know of the
      // change and the line must be repainted here.
      record->imageIndex = VariantToInt(value);
      Repaint(tree, item);
    }
  } else if (name == "itemselectedimageindex") {
    TVITEMEXA it{};
    it.mask = TVIF_SELECTEDIMAGE;
    it.hItem = item;
    it.iSelectedImage = VariantToInt(value);
    ok = Send(tree, TVM_SETITEMA, 0, &it) != 0;
    if (ok) Repaint(tree, item);
  } else if (name == "iteminsertmark") {
    // A wParam of 1 puts the mark after the item, 0 before it. Exists also keeps out a null item,
    // which the control would take as a request to remove the mark.
    ok = Exists(tree, item) && Send(tree, TVM_SETINSERTMARK, VariantToBool(value) ? 1 : 0, item) != 0;
  } else if (name == "itemasimage") {
    if (record == nullptr) return DISP_E_BADPARAMCOUNT;
    ok = (value.vt == VT_DISPATCH || value.vt == VT_UNKNOWN) && value.punkVal != nullptr &&
         link->IsImageList(value.punkVal);
    if (ok) {
      // Reference first, release second: if the same list is set again, the release could
      // otherwise drop its last reference. The record holds this reference from here on.
      value.punkVal->AddRef();
      if (record->imageList != nullptr) record->imageList->Release();
      record->imageList = value.punkVal;
      record->itemAsImage = 1;
      InvalidateRect(tree, nullptr, TRUE);
    }
  } else if (name == "itemcustom") {
    ok = record != nullptr;
    // This is the text that "itembycustom" searches and that a script compare function receives
    // for the item.
    if (ok) record->custom = ScriptArgAnsi(&value);
  } else if (name == "itemdescription") {
    ok = record != nullptr;
    if (ok) {
      record->description = ScriptArgAnsi(&value);
      Repaint(tree, item);
    }
  } else if (name == "itemstate") {
    ok = SetStateWords(tree, item, ScriptArgAnsi(&value), link);
  } else if (name == "itemcheckstate") {
    // State image 2 checked, 1 unchecked, whether check boxes show or not.
    TVITEMEXA it{};
    it.mask = TVIF_STATE;
    it.hItem = item;
    it.stateMask = kTreeStateImageMask;
    // Gives 0x2000 for checked and 0x1000 for unchecked. The mask covers just the image bits, so
    // bold, selection and the other states stay as they are.
    it.state = (VariantToBool(value) ? 2u : 1u) << 12;
    ok = Send(tree, TVM_SETITEMA, 0, &it) != 0;
  } else if (name == "itemheight") {
    const LONG pixels = VariantToInt(value);
    TVITEMEXA it{};
    it.mask = TVIF_INTEGRAL;
    it.hItem = item;
    // Zero and negative heights become 1, so the line keeps a height.
    it.iIntegral = pixels > 0 ? pixels : 1;
    ok = Send(tree, TVM_SETITEMA, 0, &it) != 0;
    // The record repeats the height that the control now uses, so the two do not drift apart.
    if (ok && record != nullptr) record->height = it.iIntegral;
    // An open item is closed and opened again so that its children move.
    if (ok && (ReadState(tree, item) & kTreeStateExpanded)) {
      TreeExpandItem(link->Sink(), tree, item, TVE_COLLAPSE);
      TreeExpandItem(link->Sink(), tree, item, TVE_EXPAND);
    }
  }
  answer->Flag(ok);
  return S_OK;
}

// Gives the four edges, right and bottom included, unlike the "Client" text in ItemRects, which
// ends in width and height.
std::string RectText(const RECT& r) {
  return std::to_string(r.left) + ", " + std::to_string(r.top) + ", " + std::to_string(r.right) + ", " +
         std::to_string(r.bottom);
}

// Get "itemrects": the line as left + 20, top, width - 20 and height, and
// the part rectangles one indentation level deeper than painting uses.
void ItemRects(HWND tree, HTREEITEM item, Answer* answer) {
  const TreeViewItem* record = RecordOf(tree, item);
  RECT line{};
  std::memcpy(&line, &item, sizeof item);
  // The hidden root and the spacer are no items to script, and a line that is not showing has no
  // rectangle; all of these answer failure.
  if (record == nullptr || record->isRoot || record->isSpacer || !Send(tree, TVM_GETITEMRECT, 0, &line)) {
    answer->Flag(false);
    return;
  }
  CQORDispatchEx* made = answer->Flag(true);
  // A line from (0, 40) to (200, 60) gives "20, 40, 180, 20": the left edge moves in by 20 and the
  // width shrinks by the same amount.
  const std::string client = std::to_string(line.left + 20) + ", " + std::to_string(line.top) + ", " +
                             std::to_string(line.right - line.left - 20) + ", " +
                             std::to_string(line.bottom - line.top);
  QORReturnAddString(made, u"Client", client.c_str());
  RECT button{}, image{}, text{};
  CalcItemButtonRects(&button, TreeIndentLevel(tree, item) + 1, &image, &line, record, &text);
  QORReturnAddString(made, u"Button", RectText(button).c_str());
  QORReturnAddString(made, u"Image", RectText(image).c_str());
  QORReturnAddString(made, u"Text", RectText(text).c_str());
}

// Get "itembycustom": the children in order, each child's subtree right
// after it when recursive.
HTREEITEM FindByCustom(HWND tree, HTREEITEM start, const std::string& patterns, bool recursive, DWORD match) {
  // Returns the first match on the way down, a parent before its descendants. The start item
  // itself is not tested, and a row without a record is passed over while its subtree is still
  // searched.
  for (HTREEITEM c = Next(tree, TVGN_CHILD, start); c != nullptr; c = Next(tree, TVGN_NEXT, c)) {
    const TreeViewItem* record = RecordOf(tree, c);
    if (record != nullptr && MatchWildcardList(patterns.c_str(), record->custom.c_str(), match)) return c;
    if (recursive)
      if (HTREEITEM below = FindByCustom(tree, c, patterns, true, match)) return below;
  }
  return nullptr;
}

HRESULT DoGet(HWND tree, DISPPARAMS* params, Answer* answer) {
  const UINT n = QORHSArgCount(params);
  const std::string name = ScriptArgAnsi(QORHSArg(params, 0));
  const int count = GetCount(name);
  if (count < 0) {
    answer->Flag(false);
    return S_OK;
  }
  if (static_cast<int>(n) != count) return DISP_E_BADPARAMCOUNT;
  // Reading changes nothing in the tree, so without a receiver the work is skipped. The test
  // stands after the count check, so a wrong call still reports its error.
  if (!answer->wanted()) return S_OK;
  // The names that take one argument concern the whole tree and leave this null.
  HTREEITEM item = n > 1 ? ItemArg(tree, QORHSArg(params, 1)) : nullptr;
  if (name == "itemexpando") {
    // The stored value itself; empty when the item or the name is unknown.
    const TreeViewItem* record = RecordOf(tree, item);
    VARIANT value;
    VariantInit(&value);
    if (record != nullptr && record->expandos != nullptr)
      record->expandos->Get(ScriptArgAnsi(QORHSArg(params, 2)), &value);
    // Script gets the bare value here, not a result object with a Success member, so a missing
    // expando shows as an empty value.
    answer->Value(&value);
    return S_OK;
  }
  if (name == "itemselected" || name == "root" || IsRelation(name)) {
    // A relation that leads nowhere, such as the next sibling of a last child, answers failure and
    // adds no Item.
    HTREEITEM found = name == "itemselected" ? Next(tree, TVGN_CARET, nullptr)
                      : name == "root"       ? PropItem(tree, kTreeRootProp)
                                             : RelationOf(tree, name, item);
    CQORDispatchEx* made = answer->Flag(found != nullptr);
    if (found != nullptr) AddItemValue(made, u"Item", found);
  } else if (name == "itemfirstvisible" || name == "itemdrophilight") {
    HTREEITEM found = Next(tree, name == "itemfirstvisible" ? TVGN_FIRSTVISIBLE : TVGN_DROPHILITE, nullptr);
    CQORDispatchEx* made = answer->Flag(found != nullptr);
    if (found != nullptr) AddItemValue(made, u"Item", found);
  } else if (name == "itemcheckstate") {
    // A state of 0x2000 gives image 2, "checked". Image 0, which an item has until a state image
    // is set, gives "undefined".
    const UINT image = (ReadState(tree, item) & kTreeStateImageMask) >> 12;
    QORReturnAddString(answer->Flag(true), u"State", image == 1 ? "unchecked" : image == 2 ? "checked" : "undefined");
  } else if (name == "itemrects") {
    ItemRects(tree, item, answer);
  } else if (name == "itembycustom") {
    const std::string patterns = ScriptArgAnsi(QORHSArg(params, 2));
    const bool recursive = VariantToBool(ArgOf(params, 3)) != FALSE;
    const DWORD match = static_cast<DWORD>(VariantToInt(ArgOf(params, 4)));
    // Exists guards the search, as the start item comes from a number that script supplied.
    HTREEITEM found = Exists(tree, item) ? FindByCustom(tree, item, patterns, recursive, match) : nullptr;
    CQORDispatchEx* made = answer->Flag(found != nullptr);
    if (found != nullptr) AddItemValue(made, u"Item", found);
  } else if (name == "insertmarkcolor") {
    QORReturnAddUInt(answer->Flag(true), u"Color",
                     ControlColorToScript(static_cast<DWORD>(Send(tree, TVM_GETINSERTMARKCOLOR, 0, nullptr))));
  } else if (name == "scrolltime") {
    QORReturnAddUInt(answer->Flag(true), u"Time", static_cast<ULONG>(Send(tree, TVM_GETSCROLLTIME, 0, nullptr)));
  } else if (name == "itemvisiblecount") {
    QORReturnAddUInt(answer->Flag(true), u"Count", static_cast<ULONG>(Send(tree, TVM_GETVISIBLECOUNT, 0, nullptr)));
  } else if (name == "indent") {
    QORReturnAddUInt(answer->Flag(true), u"Indent", static_cast<ULONG>(Send(tree, TVM_GETINDENT, 0, nullptr)));
  } else if (name == "count") {
    // The control counts every item it holds, the hidden root and the spacer included, so a tree
    // that was just reset answers 2.
    QORReturnAddUInt(answer->Flag(true), u"Count", static_cast<ULONG>(Send(tree, TVM_GETCOUNT, 0, nullptr)));
  } else if (name == "itemcount") {
    const bool recursive = VariantToBool(ArgOf(params, 2)) != FALSE;
    QORReturnAddUInt(answer->Flag(true), u"Count", static_cast<ULONG>(TreeViewCountChildren(tree, item, recursive)));
  } else if (name == "itemtext") {
    std::string text;
    // An unknown item leaves the text empty and still answers success; "itemcustom" and
    // "itemdescription" below fail in that case.
    ReadText(tree, item, kTreeTextReadMax, &text);
    QORReturnAddString(answer->Flag(true), u"Text", text.c_str());
  } else if (name == "itemstate") {
    QORReturnAddString(answer->Flag(true), u"State", TreeStateWords(ReadState(tree, item)).c_str());
  } else {
    // Of the names that GetCount knows, "itemcustom" and "itemdescription" are the two that come
    // this far. Both live in the record, so an item without one answers failure.
    const TreeViewItem* record = RecordOf(tree, item);
    CQORDispatchEx* made = answer->Flag(record != nullptr);
    if (record != nullptr && name == "itemcustom") QORReturnAddString(made, u"Custom", record->custom.c_str());
    if (record != nullptr && name == "itemdescription")
      QORReturnAddString(made, u"Description", record->description.c_str());
  }
  return S_OK;
}

// The eight arguments are parent, position, text, options, height, custom text, image list and
// image index. A record is filled from them first and then goes into the tree with its row, so the
// control never shows a half-filled item.
HRESULT DoAddItem(HWND tree, TreeViewBehaviorLink* link, DISPPARAMS* params, Answer* answer) {
  HTREEITEM parent = ItemArg(tree, QORHSArg(params, 0));
  const VARIANT* position = &ArgOf(params, 1);
  HTREEITEM after = nullptr;
  if (position->vt == VT_BSTR || position->vt == (VT_BSTR | VT_BYREF)) {
    switch (TreeInsertPositionFromWords(ScriptArgAnsi(position).c_str())) {
      case TreeInsertAt::First: after = TVI_FIRST; break;
      case TreeInsertAt::Last: after = TVI_LAST; break;
      case TreeInsertAt::Sort: after = TVI_SORT; break;
      case TreeInsertAt::Root:
        after = TVI_LAST;
        // This position word overrides the parent argument: the item goes last under the hidden
        // root.
        if (HTREEITEM root = PropItem(tree, kTreeRootProp)) parent = root;
        break;
      case TreeInsertAt::Handle: break;
    }
  } else {
    // A number names the sibling after which the new item goes.
    after = plat::TreeItemHandle(static_cast<DWORD>(VariantToInt(*position)));
  }
  TreeViewItem* record = NewTreeViewItem(link->Style());
  HTREEITEM item = nullptr;
  if (record != nullptr) {
    // The options go in first, so the separate arguments below win wherever both set the same
    // field.
    ApplyTreeItemOptions(record, ParseTreeItemOptions(ScriptArgAnsi(QORHSArg(params, 3)).c_str()));
    const LONG height = VariantToInt(ArgOf(params, 4));
    record->height = height > 0 ? height : 1;
    record->custom = ScriptArgAnsi(QORHSArg(params, 5));
    const VARIANT* images = &ArgOf(params, 6);
    if ((images->vt == VT_DISPATCH || images->vt == VT_UNKNOWN) && images->punkVal != nullptr &&
        link->IsImageList(images->punkVal)) {
      record->imageList = images->punkVal;
      // The record keeps a reference of its own, because the caller's lasts no longer than the
      // call.
      record->imageList->AddRef();
    }
    record->imageIndex = VariantToInt(ArgOf(params, 7));
    // From here the record belongs to the tree, or has been freed if the insert failed; the code
    // below touches it just when there is an item.
    item = InsertRecord(tree, parent, after, ScriptArgAnsi(QORHSArg(params, 2)), record);
  }
  if (item != nullptr) {
    HTREEITEM root = PropItem(tree, kTreeRootProp);
    // An item without children cannot be opened, so the expansion in TreeViewReset has nothing to
    // show yet. Repeating it at each top-level insert makes sure that the first such item appears.
    if (parent == root) Send(tree, TVM_EXPAND, TVE_EXPAND, root);
    HTREEITEM up = Next(tree, TVGN_PARENT, item);
    const TreeViewItem* upRecord = RecordOf(tree, up);
    if (upRecord != nullptr && upRecord->isParent) {
      // A new child of a group parent takes over the group's selected mark, and the parent's line
      // is painted again.
      record->groupSelected = upRecord->groupSelected;
      Repaint(tree, up);
    }
  }
  // Both outcomes pass code 0, and success lies in the expected value: 0 matches it, 1 does not.
  // ErrorCode is therefore 0 even when no item was made.
  CQORDispatchEx* made = answer->Equal(0, item != nullptr ? 0 : 1);
  AddItemValue(made, u"Item", item);
  return S_OK;
}

// Arguments each method takes; -1 for one or two (an optional last one).
int MethodArgs(DISPID id) {
  // Feeding, Set, Get and Redraw do not come here, as InvokeMember deals with them earlier. A new
  // method with a count other than 1 needs its own case.
  switch (id) {
    case kTreeViewInitialize: return 1;
    case kTreeViewAddItem: return 8;
    case kTreeViewReset:
    case kTreeViewGetScrollRange:
    case kTreeViewGetScrollPosition: return 0;
    case kTreeViewAutoSort:
    case kTreeViewSort: return 3;
    case kTreeViewHitTest:
    case kTreeViewEndItemLabelEdit: return 2;
    case kTreeViewExpandItem:
    case kTreeViewCollapseItem: return -1;
    default: return 1;  // the single-item members
  }
}

// The checks run from the general to the particular: live window and link, the Feeding property,
// the three members with varying counts, then the fixed counts of MethodArgs. Past that point the
// cases may rely on their arguments being there.
HRESULT InvokeMember(CQORDispatchEx* object, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result) {
  HWND tree = TreeOf(object);
  // A destroyed window may still have an entry in the map, so IsWindow is asked before the link is
  // looked up.
  TreeViewBehaviorLink* link = IsWindow(tree) ? TreeViewBehaviorOf(tree) : nullptr;
  if (link == nullptr) return DISP_E_MEMBERNOTFOUND;
  const UINT n = QORHSArgCount(params);
  if (id == kTreeViewFeeding) {
    if (flags & DISPATCH_PROPERTYPUT) {
      // The value travels as the one named argument of a put.
      if (params == nullptr || params->cArgs != 1 || params->cNamedArgs != 1) return DISP_E_BADPARAMCOUNT;
      // The presence of the property is the value: any handle but null will do for true, and false
      // removes it, since GetPropA returns null for a missing one.
      if (VariantToBool(params->rgvarg[0]))
        SetPropA(tree, kTreeFeedingProp, reinterpret_cast<HANDLE>(static_cast<intptr_t>(1)));
      else
        RemovePropA(tree, kTreeFeedingProp);
      return S_OK;
    }
    if (!(flags & DISPATCH_PROPERTYGET)) return DISP_E_MEMBERNOTFOUND;
    if (n != 0) return DISP_E_BADPARAMCOUNT;
    if (result != nullptr) VariantSetBool(result, GetPropA(tree, kTreeFeedingProp) != nullptr);
    return S_OK;
  }
  if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
  // Made after the property branch, which writes a plain Boolean into the result and no result
  // object.
  Answer answer(object, result);
  switch (id) {
    case kTreeViewSet:
      // A coarse limit for all names; DoSet then checks the exact count for the given one. Get
      // works the same way.
      if (n < 2 || n > 4) return DISP_E_BADPARAMCOUNT;
      return DoSet(tree, link, params, &answer);
    case kTreeViewGet:
      if (n < 1 || n > 5) return DISP_E_BADPARAMCOUNT;
      return DoGet(tree, params, &answer);
    case kTreeViewRedraw:
      if (n > 1) return DISP_E_BADPARAMCOUNT;
      // Without an argument, or with the hidden root, the whole window is repainted.
      if (n == 0 || ItemArg(tree, QORHSArg(params, 0)) == PropItem(tree, kTreeRootProp))
        InvalidateRect(tree, nullptr, TRUE);
      else
        Repaint(tree, ItemArg(tree, QORHSArg(params, 0)));
      answer.Flag(true);
      return S_OK;
    default: break;
  }
  const int want = MethodArgs(id);
  // A negative count stands for one or two arguments.
  if (want >= 0 ? n != static_cast<UINT>(want) : (n < 1 || n > 2)) return DISP_E_BADPARAMCOUNT;
  // Worked out once for all the cases below. Where the first argument is no item, as in HitTest,
  // the value goes unused.
  HTREEITEM item = n > 0 ? ItemArg(tree, QORHSArg(params, 0)) : nullptr;
  switch (id) {
    case kTreeViewInitialize:
      answer.Flag(true);
      return S_OK;
    case kTreeViewAddItem:
      return DoAddItem(tree, link, params, &answer);
    case kTreeViewRemoveItem:
      answer.Flag(RemoveOne(tree, item, link));
      return S_OK;
    case kTreeViewRemoveItemChildren: {
      bool ok = false;
      // Takes the first child anew each time, since removing one changes the list. A refused
      // removal ends the loop, which would otherwise meet the same child for ever. An item without
      // children answers failure, because ok is never set.
      while (HTREEITEM child = Exists(tree, item) ? Next(tree, TVGN_CHILD, item) : nullptr) {
        ok = RemoveOne(tree, child, link);
        if (!ok) break;
      }
      answer.Flag(ok);
      return S_OK;
    }
    case kTreeViewReset:
      answer.Flag(TreeViewReset(tree));
      return S_OK;
    case kTreeViewExpandItem:
    case kTreeViewCollapseItem:
    case kTreeViewToggleItem: {
      UINT action = id == kTreeViewExpandItem ? TVE_EXPAND : id == kTreeViewCollapseItem ? TVE_COLLAPSE : TVE_TOGGLE;
      // Expand and collapse can have a second argument; MethodArgs holds toggle to one. The mode
      // word is looked for anywhere in the text, and a word meant for the other action is ignored.
      if (n == 2) {
        const std::string mode = ScriptArgAnsi(QORHSArg(params, 1));
        if (id == kTreeViewExpandItem && mode.find("expandpartial") != std::string::npos) action |= TVE_EXPANDPARTIAL;
        if (id == kTreeViewCollapseItem && mode.find("collapsereset") != std::string::npos) action |= TVE_COLLAPSERESET;
      }
      answer.Flag(TreeExpandItem(link->Sink(), tree, item, action) != 0);
      return S_OK;
    }
    case kTreeViewSelectItem: {
      // 0 clears the selection rather than naming the hidden root.
      const VARIANT& v = ArgOf(params, 0);
      // ItemArg turns 0 into the hidden root, so the original argument has to be looked at again:
      // the number 0 clears the selection, while the text "root" selects the root.
      const bool clear = item == PropItem(tree, kTreeRootProp) && v.vt != VT_BSTR && VariantToInt(v) == 0;
      answer.Flag(Send(tree, TVM_SELECTITEM, TVGN_CARET, clear ? nullptr : item) != 0);
      return S_OK;
    }
    case kTreeViewAutoSort:
    case kTreeViewSort: {
      const bool recursive = VariantToBool(ArgOf(params, 2)) != FALSE;
      // Declared outside the branch because the context points to it, and it must live until the
      // sort is done.
      std::string function;
      SortContext context{tree, link, nullptr, false};
      if (id == kTreeViewAutoSort) {
        // True sorts ascending. The direction is kept as a window property, again by presence
        // alone, and stays on the tree after the call.
        if (VariantToBool(ArgOf(params, 1))) {
          RemovePropA(tree, kSortDescendingProp);
        } else {
          SetPropA(tree, kSortDescendingProp, reinterpret_cast<HANDLE>(static_cast<intptr_t>(1)));
        }
        context.descending = GetPropA(tree, kSortDescendingProp) != nullptr;
      } else {
        function = ScriptArgAnsi(QORHSArg(params, 1));
        context.function = &function;
      }
      answer.Flag(SortChildren(tree, item, recursive, context));
      return S_OK;
    }
    case kTreeViewEnsureItemIsVisible:
    case kTreeViewSetItemFirstVisible: {
      // Nothing paints while the tree scrolls; one repaint afterwards.
      SetWindowPaintDisabled(tree, TRUE);
      // An unknown item skips the scrolling but still passes the line below that allows painting
      // again, or the tree would stay frozen.
      const bool ok = Exists(tree, item) && (id == kTreeViewEnsureItemIsVisible
                                                 ? Send(tree, TVM_ENSUREVISIBLE, 0, item)
                                                 : Send(tree, TVM_SELECTITEM, TVGN_FIRSTVISIBLE, item)) != 0;
      SetWindowPaintDisabled(tree, FALSE);
      answer.Flag(ok);
      return S_OK;
    }
    case kTreeViewSelectItemAsDropTarget: {
      // 0 clears the mark rather than naming the hidden root.
      const VARIANT& v = ArgOf(params, 0);
      // The same rule as in SelectItem: the number 0 removes the highlight, the text "root" names
      // the root.
      const bool clear = item == PropItem(tree, kTreeRootProp) && v.vt != VT_BSTR && VariantToInt(v) == 0;
      answer.Flag(Send(tree, TVM_SELECTITEM, TVGN_DROPHILITE, clear ? nullptr : item) != 0);
      return S_OK;
    }
    case kTreeViewScrollToLastChild:
      answer.Flag(TreeViewScrollToLastChild(tree, item));
      return S_OK;
    case kTreeViewBeginItemLabelEdit: {
      // The control starts a label edit just when it has the focus, so the focus comes first.
      SetFocus(tree);
      const auto edit = reinterpret_cast<HWND>(Send(tree, TVM_EDITLABELA, 0, Exists(tree, item) ? item : nullptr));
      // ErrorCode is the edit window; Success means no edit started.
      answer.Equal(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(edit)), 0);
      return S_OK;
    }
    case kTreeViewEndItemLabelEdit: {
      // Ended before the focus moves: the edit losing the focus would keep
      // its text whatever the cancel flag says.
      const bool ok = Send(tree, TVM_ENDEDITLABELNOW, VariantToBool(ArgOf(params, 1)) ? 1 : 0, nullptr) != 0;
      SetFocus(tree);
      answer.Flag(ok);
      return S_OK;
    }
    case kTreeViewGetScrollRange: {
      // Brings the bar up to date before it is read; the two scroll position members do the same.
      SyncTreeScrollBar(tree);
      int low = 0;
      int high = 0;
      const bool ok = GetScrollRange(tree, SB_VERT, &low, &high) != FALSE;
      CQORDispatchEx* made = answer.Flag(ok);
      if (ok && made != nullptr) {
        QORReturnAddInt(made, u"Min", low);
        QORReturnAddInt(made, u"Max", high);
      }
      return S_OK;
    }
    case kTreeViewGetScrollPosition: {
      SyncTreeScrollBar(tree);
      CQORDispatchEx* made = answer.Flag(true);
      if (made != nullptr) QORReturnAddInt(made, u"Position", GetScrollPos(tree, SB_VERT));
      return S_OK;
    }
    case kTreeViewSetScrollPosition: {
      SyncTreeScrollBar(tree);
      SetWindowPaintDisabled(tree, TRUE);
      const int old = SetScrollPos(tree, SB_VERT, VariantToInt(ArgOf(params, 0)), TRUE);
      SetWindowPaintDisabled(tree, FALSE);
      // SetScrollPos returns 0 for a failure and also for a bar that stood at 0, so success and
      // OldPosition are given for other old positions.
      CQORDispatchEx* made = answer.Flag(old != 0);
      if (old != 0 && made != nullptr) QORReturnAddInt(made, u"OldPosition", old);
      return S_OK;
    }
    case kTreeViewHitTest: {
      const POINT point{VariantToInt(ArgOf(params, 0)), VariantToInt(ArgOf(params, 1))};
      const TreeHit hit = TreeHitTest(tree, point);
      // Success means that no item lies at the point. On a hit, ErrorCode carries the item's
      // number and Item repeats it.
      CQORDispatchEx* made = answer.Equal(plat::TreeItemId(hit.item), 0);
      if (hit.item != nullptr) AddItemValue(made, u"Item", hit.item);
      return S_OK;
    }
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

}  // namespace tree_view_object

// Call it with null before the link is destroyed: the map does not own the link, and later script
// calls would otherwise reach a dead object.
void TreeViewSetBehavior(HWND tree, TreeViewBehaviorLink* link) {
  std::lock_guard<std::mutex> hold(tree_view_object::LinksLock());
  if (link != nullptr)
    tree_view_object::Links()[tree] = link;
  else
    tree_view_object::Links().erase(tree);
}

// The lock protects the map, not the link. The pointer is used after the lock is released, so the
// link must stay alive while a member runs.
TreeViewBehaviorLink* TreeViewBehaviorOf(HWND tree) {
  std::lock_guard<std::mutex> hold(tree_view_object::LinksLock());
  auto it = tree_view_object::Links().find(tree);
  return it != tree_view_object::Links().end() ? it->second : nullptr;
}

bool TreeViewReset(HWND tree) {
  using tree_view_object::InsertRecord;
  // Removes every item first, the old hidden root and spacer included, so the two properties must
  // go as well: their handles no longer name anything.
  const bool ok = SendMessageA(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT)) != 0;
  SendMessageA(tree, TVM_SETITEMHEIGHT, 1, 0);
  // Until the new root is stored, ItemArg falls back to TVI_ROOT.
  RemovePropA(tree, kTreeRootProp);
  RemovePropA(tree, kTreeSpacerProp);
  TreeViewItem* root = NewTreeViewItem(nullptr);
  TreeViewItem* spacer = NewTreeViewItem(nullptr);
  // Both records are made before the first insert, so running out of memory cannot leave a tree
  // with a root and no spacer.
  if (root == nullptr || spacer == nullptr) {
    FreeTreeViewItem(root);
    FreeTreeViewItem(spacer);
    return false;
  }
  root->isRoot = 1;
  root->height = 1;
  spacer->isSpacer = 1;
  spacer->height = 20;
  // Root first and spacer last, both at the control's top level. Script items go under the root,
  // which keeps the spacer's 20 units at the end of the content.
  HTREEITEM rootItem = InsertRecord(tree, TVI_ROOT, TVI_FIRST, "", root);
  HTREEITEM spacerItem = InsertRecord(tree, TVI_ROOT, TVI_LAST, "", spacer);
  // InsertRecord has already freed the record of a failed insert. Leaving the property unset then
  // makes the rest of the code see that the item is missing.
  if (rootItem != nullptr) SetPropA(tree, kTreeRootProp, rootItem);
  if (spacerItem != nullptr) SetPropA(tree, kTreeSpacerProp, spacerItem);
  if (rootItem != nullptr) SendMessageA(tree, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(rootItem));
  // Reports how the delete at the start went, not the inserts.
  return ok;
}

namespace QORTreeView {

HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
               IServiceProvider*) {
  // Emptied before any test, so the caller has a valid VARIANT on the error paths too.
  if (result != nullptr) VariantInit(result);
  // While the object is in a callback, a call succeeds with an empty result and leaves the tree
  // alone.
  if (object->inCallback() != 0) return S_OK;
  if (flags & DISPATCH_CONSTRUCT) return DISP_E_UNKNOWNINTERFACE;
  return tree_view_object::InvokeMember(object, id, flags, params, result);
}

}  // namespace QORTreeView

CQORDispatchEx* CreateTreeViewObject(HWND owner, HWND tree) {
  CQORDispatchEx* object =
      CQORDispatchEx::New(u"QORTreeView", owner, QORTreeView::LookupName, QORTreeView::Invoke, QORDISPEX_NAMES);
  if (object == nullptr) return nullptr;
  // Set before the members are registered, since InvokeMember finds its tree through it.
  object->setInstanceData(tree);
  // Ties the script names to the ids that InvokeMember switches on. A new method needs a row here,
  // a case there and, unless it takes one argument, a count in MethodArgs.
  static const struct {
    const WCHAR* name;
    DISPID id;
  } kMethods[] = {
      {u"Initialize", kTreeViewInitialize},   {u"AddItem", kTreeViewAddItem},
      {u"RemoveItem", kTreeViewRemoveItem},   {u"Reset", kTreeViewReset},
      {u"Set", kTreeViewSet},                 {u"Get", kTreeViewGet},
      {u"Redraw", kTreeViewRedraw},           {u"ExpandItem", kTreeViewExpandItem},
      {u"CollapseItem", kTreeViewCollapseItem}, {u"ToggleItem", kTreeViewToggleItem},
      {u"SelectItem", kTreeViewSelectItem},   {u"AutoSort", kTreeViewAutoSort},
      {u"Sort", kTreeViewSort},               {u"HitTest", kTreeViewHitTest},
      {u"RemoveItemChildren", kTreeViewRemoveItemChildren},
      {u"EnsureItemIsVisible", kTreeViewEnsureItemIsVisible},
      {u"BeginItemLabelEdit", kTreeViewBeginItemLabelEdit},
      {u"EndItemLabelEdit", kTreeViewEndItemLabelEdit},
      {u"SelectItemAsDropTarget", kTreeViewSelectItemAsDropTarget},
      {u"SetItemFirstVisible", kTreeViewSetItemFirstVisible},
      {u"ScrollToLastChild", kTreeViewScrollToLastChild},
      {u"GetScrollRange", kTreeViewGetScrollRange},
      {u"GetScrollPosition", kTreeViewGetScrollPosition},
      {u"SetScrollPosition", kTreeViewSetScrollPosition},
  };
  for (const auto& m : kMethods) CQORDispatchEx::RegisterMember(m.name, object, m.id, QORMEMBER_METHOD);
  // Registered as a property, so script reads and assigns it; InvokeMember tells the two apart by
  // the flags.
  CQORDispatchEx::RegisterProperty(u"Feeding", object, kTreeViewFeeding);
  // Deletes what the tree held and sets up the hidden root and the spacer before script gets the
  // object, so a 0 from script can name the root from the first call on.
  TreeViewReset(tree);
  return object;
}
