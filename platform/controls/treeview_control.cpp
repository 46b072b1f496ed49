// The tree-view control window over the item store: the item messages, the
// selection (the caret item), line geometry and hit testing, the user's
// button and label clicks, and the deletion notices. Item handles are the
// store's 32-bit ids.
#include <plat/gdi.h>
#include <plat/stdctl.h>
#include <plat/tooltip.h>
#include <plat/treeview.h>

#include "platform/controls/stdctl_common.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct TreeState {
  plat::TreeItemStore store;
  std::unordered_map<DWORD, int> children;  // cChildren set by the caller, per item
  DWORD caret = 0;
  int itemHeight = 16;  // pixels of one integral unit
  // The first visible line is the vertical scroll bar's position; the
  // bar's range follows the visible lines when it is next read.
  mutable bool barStale = true;
  int deleting = 0;     // deletion notices in progress
  DWORD dropTarget = 0;
  int indent = plat::kTreeIndent;
  UINT scrollTime = 200;  // milliseconds
  DWORD lineColor = TREE_CLR_DEFAULT;
  DWORD insertMarkColor = TREE_CLR_DEFAULT;
  DWORD insertMark = 0;  // item the insertion mark is at, 0 for none
  bool insertMarkAfter = false;
  HWND edit = nullptr;  // the label edit while it runs
  DWORD editItem = 0;
  // A button pressed on an item, until it goes up or the drag begins.
  UINT pressButton = 0;  // MK_LBUTTON or MK_RBUTTON; 0 for none
  DWORD pressItem = 0;
  POINT pressPoint{};
  HWND tips = nullptr;  // the tool tip over the whole tree (none with TVS_NOTOOLTIPS)
  std::string tipText;  // the text the tip shows now
};

// Longest info tip a parent may give, with its terminating zero.
constexpr int kTreeInfoTipSize = 1024;

// Integral heights are kept to 16 bits, as the base height is.
int ItemPixels(int integral, int base) { return std::clamp(integral, 1, 32767) * base; }

LONG ClampY(long long y) { return static_cast<LONG>(std::clamp<long long>(y, INT32_MIN, INT32_MAX)); }

TreeState* TreeOf(HWND hwnd) { return reinterpret_cast<TreeState*>(GetWindowLongPtrA(hwnd, 0)); }

// The lines may have changed: the view is painted again and the bar's
// range is brought up to date when it is next read.
void Changed(HWND hwnd, const TreeState* s) {
  s->barStale = true;
  InvalidateRect(hwnd, nullptr, TRUE);
}

// The bar's range: one position per visible line, so that any line can be
// the top one (the tree's last line may stand alone at the top).
void SyncBar(HWND hwnd, const TreeState& s) {
  if (!s.barStale) return;
  s.barStale = false;
  const int lines = static_cast<int>(s.store.VisibleLines().size());
  SCROLLINFO info{sizeof(SCROLLINFO), SIF_RANGE | SIF_PAGE, 0, std::max(0, lines - 1), 0, 0, 0};
  SetScrollInfo(hwnd, SB_VERT, &info, FALSE);
}

int TopLine(HWND hwnd, const TreeState& s) {
  SyncBar(hwnd, s);
  return GetScrollPos(hwnd, SB_VERT);
}

void SetTopLine(HWND hwnd, const TreeState& s, int line) {
  SyncBar(hwnd, s);
  SetScrollPos(hwnd, SB_VERT, line, TRUE);
  InvalidateRect(hwnd, nullptr, TRUE);
}

DWORD StoreParent(HTREEITEM parent) {
  const DWORD id = plat::TreeItemId(parent);
  return id == plat::kTreeItemRoot ? 0 : id;
}

LRESULT SendTreeNotice(HWND hwnd, NMTREEVIEWA* nm, UINT code) {
  nm->hdr.hwndFrom = hwnd;
  nm->hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(hwnd));
  nm->hdr.code = code;
  HWND parent = GetParent(hwnd);
  return parent != nullptr ? SendMessageA(parent, WM_NOTIFY, nm->hdr.idFrom, reinterpret_cast<LPARAM>(nm)) : 0;
}

void FillNoticeItem(const TreeState& s, DWORD id, TVITEMA* out) {
  out->mask = TVIF_HANDLE | TVIF_STATE | TVIF_PARAM;
  out->hItem = plat::TreeItemHandle(id);
  if (const auto* item = s.store.Find(id)) {
    out->state = item->state;
    out->lParam = item->param;
  }
}

// The store's deletion notice as TVN_DELETEITEM; the caret goes with its item.
plat::TreeItemStore::DeleteNotice DeleteNotice(HWND hwnd, TreeState* s) {
  return [hwnd, s](DWORD id, LPARAM param) {
    if (s->caret == id) s->caret = 0;
    if (s->dropTarget == id) s->dropTarget = 0;
    if (s->insertMark == id) s->insertMark = 0;
    s->children.erase(id);
    NMTREEVIEWA nm{};
    nm.itemOld.mask = TVIF_HANDLE | TVIF_PARAM;
    nm.itemOld.hItem = plat::TreeItemHandle(id);
    nm.itemOld.lParam = param;
    SendTreeNotice(hwnd, &nm, TVN_DELETEITEMA);
  };
}

bool DeleteItems(HWND hwnd, TreeState* s, DWORD id) {
  // A deletion notice that deletes again would pull items out from under
  // the deletion in progress: refused.
  if (s->deleting > 0) return false;
  ++s->deleting;
  const bool ok = s->store.Delete(id, DeleteNotice(hwnd, s));
  --s->deleting;
  Changed(hwnd, s);
  return ok;
}

int Level(const TreeState& s, DWORD id) {
  int level = 0;
  for (const auto* item = s.store.Find(id); item != nullptr && item->parent != 0; item = s.store.Find(item->parent))
    ++level;
  return level;
}

// Rectangle of an item's line (client coordinates); false when the item is
// not on a visible line.
bool LineRect(HWND hwnd, const TreeState& s, DWORD id, RECT* out) {
  RECT client{};
  GetClientRect(hwnd, &client);
  const std::vector<DWORD> lines = s.store.VisibleLines();
  const auto at = std::find(lines.begin(), lines.end(), id);
  if (at == lines.end()) return false;
  const int i = static_cast<int>(at - lines.begin());
  const int first = std::clamp(TopLine(hwnd, s), 0, static_cast<int>(lines.size()));
  long long top = 0;
  for (int j = first; j < i; ++j) top += s.store.Find(lines[static_cast<size_t>(j)])->height;
  for (int j = i; j < first; ++j) top -= s.store.Find(lines[static_cast<size_t>(j)])->height;
  *out = RECT{client.left, ClampY(top), client.right, ClampY(top + s.store.Find(id)->height)};
  return true;
}

// Children as the caller set them (cChildren), else as the store has them.
bool HasChildren(const TreeState& s, DWORD id) {
  auto it = s.children.find(id);
  if (it != s.children.end()) return it->second != 0;
  const auto* item = s.store.Find(id);
  return item != nullptr && item->firstChild != 0;
}

bool HasButton(HWND hwnd, const TreeState& s, DWORD id) {
  const LONG_PTR style = GetWindowLongPtrA(hwnd, GWL_STYLE);
  if (!(style & TVS_HASBUTTONS)) return false;
  const auto* item = s.store.Find(id);
  if (item == nullptr) return false;
  if (item->parent == 0 && !(style & TVS_LINESATROOT)) return false;
  return HasChildren(s, id);
}

// Button area: the indent step that holds the item's level.
int ButtonLeft(HWND hwnd, const TreeState& s, DWORD id) {
  const LONG_PTR style = GetWindowLongPtrA(hwnd, GWL_STYLE);
  const int levels = Level(s, id) + ((style & TVS_LINESATROOT) ? 1 : 0);
  return (levels - 1) * s.indent;
}

DWORD HitTest(HWND hwnd, const TreeState& s, TVHITTESTINFO* info) {
  RECT client{};
  GetClientRect(hwnd, &client);
  info->flags = 0;
  info->hItem = nullptr;
  const POINT pt = info->pt;
  if (pt.y < client.top) info->flags |= TVHT_ABOVE;
  if (pt.y >= client.bottom) info->flags |= TVHT_BELOW;
  if (info->flags != 0) return 0;
  const std::vector<DWORD> lines = s.store.VisibleLines();
  long long y = 0;
  for (size_t i = static_cast<size_t>(std::max(0, TopLine(hwnd, s))); i < lines.size(); ++i) {
    const long long h = s.store.Find(lines[i])->height;
    if (pt.y >= y && pt.y < y + h) {
      const DWORD id = lines[i];
      info->hItem = plat::TreeItemHandle(id);
      const int buttonLeft = ButtonLeft(hwnd, s, id);
      if (pt.x >= buttonLeft + s.indent) info->flags = TVHT_ONITEMLABEL;
      else if (pt.x >= buttonLeft && HasButton(hwnd, s, id)) info->flags = TVHT_ONITEMBUTTON;
      else info->flags = TVHT_ONITEMINDENT;
      return id;
    }
    y += h;
  }
  info->flags = TVHT_NOWHERE;
  return 0;
}

// An expansion of the user's, without the toggle: asked first, reported
// after; nothing happens when the item is already in that state.
void UserExpand(HWND hwnd, TreeState* s, DWORD id, UINT action) {
  const auto* item = s->store.Find(id);
  if (item == nullptr || ((item->state & plat::kTreeItemExpanded) != 0) == (action == TVE_EXPAND)) return;
  NMTREEVIEWA nm{};
  nm.action = action;
  FillNoticeItem(*s, id, &nm.itemNew);
  if (SendTreeNotice(hwnd, &nm, TVN_ITEMEXPANDINGA) != 0) return;
  if (TreeOf(hwnd) != s || !s->store.Expand(id, action, nullptr)) return;
  NMTREEVIEWA done{};
  done.action = action;
  FillNoticeItem(*s, id, &done.itemNew);
  SendTreeNotice(hwnd, &done, TVN_ITEMEXPANDEDA);
  Changed(hwnd, s);
}

// A selection moved from old to the new item in a TVS_SINGLEEXPAND tree:
// the parent hears TVN_SINGLEEXPAND (action: the cause of the move);
// unless it answers TVNRET_SKIPOLD the old item and those of its ancestors
// that are not the new item's close, unless TVNRET_SKIPNEW the new item
// opens when it has children.
void SingleExpand(HWND hwnd, TreeState* s, DWORD old, DWORD id, UINT cause) {
  NMTREEVIEWA nm{};
  nm.action = cause;
  FillNoticeItem(*s, old, &nm.itemOld);
  FillNoticeItem(*s, id, &nm.itemNew);
  const LRESULT answer = SendTreeNotice(hwnd, &nm, TVN_SINGLEEXPAND);
  if (TreeOf(hwnd) != s) return;
  if (!(answer & TVNRET_SKIPOLD)) {
    std::vector<DWORD> kept;
    for (DWORD up = id; s->store.Find(up) != nullptr; up = s->store.Find(up)->parent) kept.push_back(up);
    std::vector<DWORD> branch;
    for (DWORD up = old; s->store.Find(up) != nullptr; up = s->store.Find(up)->parent) {
      if (std::find(kept.begin(), kept.end(), up) != kept.end()) break;
      branch.push_back(up);
    }
    for (DWORD at : branch) {
      UserExpand(hwnd, s, at, TVE_COLLAPSE);
      if (TreeOf(hwnd) != s) return;
    }
  }
  if (!(answer & TVNRET_SKIPNEW) && HasChildren(*s, id)) UserExpand(hwnd, s, id, TVE_EXPAND);
}

// Moves the caret: the parent may refuse in TVN_SELCHANGING.
bool Select(HWND hwnd, TreeState* s, DWORD id, UINT action) {
  if (id != 0 && s->store.Find(id) == nullptr) return false;
  if (id == s->caret) return true;
  const DWORD old = s->caret;
  NMTREEVIEWA nm{};
  nm.action = action;
  FillNoticeItem(*s, old, &nm.itemOld);
  FillNoticeItem(*s, id, &nm.itemNew);
  if (SendTreeNotice(hwnd, &nm, TVN_SELCHANGINGA) != 0) return false;
  if (TreeOf(hwnd) != s || (id != 0 && s->store.Find(id) == nullptr)) return false;
  if (auto* o = s->store.Find(s->caret)) o->state &= ~plat::kTreeItemSelected;
  s->caret = id;
  if (auto* n = s->store.Find(id)) n->state |= plat::kTreeItemSelected;
  NMTREEVIEWA done{};
  done.action = action;
  FillNoticeItem(*s, old, &done.itemOld);
  FillNoticeItem(*s, id, &done.itemNew);
  SendTreeNotice(hwnd, &done, TVN_SELCHANGEDA);
  if (TreeOf(hwnd) != s) return true;
  Changed(hwnd, s);
  if ((GetWindowLongPtrA(hwnd, GWL_STYLE) & TVS_SINGLEEXPAND) && s->caret == id && s->store.Find(id) != nullptr)
    SingleExpand(hwnd, s, old, id, action);
  return true;
}

int ClientHeight(HWND hwnd) {
  RECT client{};
  GetClientRect(hwnd, &client);
  return client.bottom - client.top;
}

// Lines that fit wholly from the top line down.
int FullLines(HWND hwnd, const TreeState& s) {
  const std::vector<DWORD> lines = s.store.VisibleLines();
  const long long room = ClientHeight(hwnd);
  long long used = 0;
  int n = 0;
  for (size_t i = static_cast<size_t>(std::max(0, TopLine(hwnd, s))); i < lines.size(); ++i) {
    used += s.store.Find(lines[i])->height;
    if (used > room) break;
    ++n;
  }
  return n;
}

// Expands the item's closed ancestors (no notices, as TVM_EXPAND) and
// scrolls the least that shows its line wholly, or puts it on top.
bool ShowItem(HWND hwnd, TreeState* s, DWORD id, bool onTop) {
  if (s->store.Find(id) == nullptr) return false;
  for (DWORD up = s->store.Find(id)->parent; up != 0; up = s->store.Find(up)->parent)
    if (!(s->store.Find(up)->state & plat::kTreeItemExpanded)) s->store.Expand(up, TVE_EXPAND, nullptr);
  s->barStale = true;
  const std::vector<DWORD> lines = s->store.VisibleLines();
  const int at = static_cast<int>(std::find(lines.begin(), lines.end(), id) - lines.begin());
  if (at >= static_cast<int>(lines.size())) return false;
  int top = TopLine(hwnd, *s);
  if (onTop || at < top) {
    top = at;
  } else {
    const long long room = ClientHeight(hwnd);
    for (;;) {
      long long bottom = 0;
      for (int j = std::max(0, top); j <= at; ++j) bottom += s->store.Find(lines[static_cast<size_t>(j)])->height;
      if (bottom <= room || top >= at) break;
      ++top;
    }
  }
  SetTopLine(hwnd, *s, top);
  return true;
}

void SetDropTarget(TreeState* s, DWORD id) {
  if (auto* old = s->store.Find(s->dropTarget)) old->state &= ~TVIS_DROPHILITED;
  s->dropTarget = id;
  if (auto* now = s->store.Find(id)) now->state |= TVIS_DROPHILITED;
}

LRESULT SendTreeLabelNotice(HWND hwnd, UINT code, const TreeState& s, DWORD id, LPSTR text) {
  NMTVDISPINFOA nm{};
  nm.hdr.hwndFrom = hwnd;
  nm.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(hwnd));
  nm.hdr.code = code;
  FillNoticeItem(s, id, &nm.item);
  nm.item.mask |= TVIF_TEXT;
  nm.item.pszText = text;
  nm.item.cchTextMax = text != nullptr ? static_cast<int>(std::strlen(text)) + 1 : 0;
  HWND parent = GetParent(hwnd);
  return parent != nullptr ? SendMessageA(parent, WM_NOTIFY, nm.hdr.idFrom, reinterpret_cast<LPARAM>(&nm)) : 0;
}

// Ends a running label edit; the edit goes first so that the focus it
// loses on the way ends nothing twice.
bool TreeEndEdit(HWND hwnd, TreeState* s, bool cancel) {
  HWND edit = s->edit;
  if (edit == nullptr) return false;
  s->edit = nullptr;
  stdctl_common::ForgetLabelEdit(edit);
  std::string text = cancel ? std::string() : stdctl_common::WindowText(edit);
  DestroyWindow(edit);
  const DWORD id = s->editItem;
  if (s->store.Find(id) == nullptr) return true;  // the item went while it was edited
  if (SendTreeLabelNotice(hwnd, TVN_ENDLABELEDITA, *s, id, cancel ? nullptr : text.data()) != 0 && !cancel &&
      TreeOf(hwnd) == s) {
    if (auto* item = s->store.Find(id)) item->text = text;
    Changed(hwnd, s);
  }
  return true;
}

void TreeEndFromEdit(HWND hwnd, bool cancel) {
  if (TreeState* s = TreeOf(hwnd)) TreeEndEdit(hwnd, s, cancel);
}

HWND TreeEditLabel(HWND hwnd, TreeState* s, DWORD id) {
  TreeEndEdit(hwnd, s, true);
  RECT line{};
  if (s->store.Find(id) == nullptr || !LineRect(hwnd, *s, id, &line)) return nullptr;
  const int left = ButtonLeft(hwnd, *s, id) + s->indent;
  const std::string text = s->store.Find(id)->text;
  const RECT box{left, line.top, std::max(left + 1, static_cast<int>(line.right)), line.bottom};
  HWND edit = stdctl_common::CreateLabelEdit(hwnd, text, box, TreeEndFromEdit);
  if (edit == nullptr) return nullptr;
  // The edit is the tree's while the begin notice runs.
  s->edit = edit;
  s->editItem = id;
  std::string copy = text;
  const bool refused = SendTreeLabelNotice(hwnd, TVN_BEGINLABELEDITA, *s, id, copy.data()) != 0;
  if (!IsWindow(hwnd) || TreeOf(hwnd) != s || s->edit != edit) return nullptr;  // ended meanwhile
  if (refused) {
    s->edit = nullptr;
    stdctl_common::ForgetLabelEdit(edit);
    DestroyWindow(edit);
    return nullptr;
  }
  SetFocus(edit);
  SendMessageA(edit, EM_SETSEL, 0, -1);
  return edit;
}

void TreePaint(HWND hwnd, TreeState* s, HDC dc) {
  RECT client{};
  GetClientRect(hwnd, &client);
  HBRUSH back = CreateSolidBrush(0x00FFFFFF);
  FillRect(dc, &client, back);
  DeleteObject(back);
  NMTVCUSTOMDRAW cd{};
  cd.nmcd.hdc = dc;
  cd.nmcd.rc = client;
  const LRESULT want = stdctl_common::SendCustomDrawStage(hwnd, &cd.nmcd, CDDS_PREPAINT);
  if (TreeOf(hwnd) != s || (want & CDRF_SKIPDEFAULT)) return;
  // The lines in view, read once: a notice may change the tree, and the
  // walk then stops at the first item that went.
  const std::vector<DWORD> lines = s->store.VisibleLines();
  long long top = 0;
  for (size_t i = static_cast<size_t>(std::max(0, TopLine(hwnd, *s))); i < lines.size() && top < client.bottom; ++i) {
    const auto* item = s->store.Find(lines[i]);
    if (item == nullptr) break;
    const RECT line{client.left, ClampY(top), client.right, ClampY(top + item->height)};
    top += item->height;
    const bool selected = (item->state & plat::kTreeItemSelected) != 0;
    NMTVCUSTOMDRAW it{};
    it.nmcd.hdc = dc;
    it.nmcd.rc = line;
    it.nmcd.dwItemSpec = static_cast<DWORD_PTR>(lines[i]);
    it.nmcd.uItemState = selected ? CDIS_SELECTED : 0u;
    it.nmcd.lItemlParam = item->param;
    it.iLevel = Level(*s, lines[i]);
    it.clrText = selected ? 0x00FFFFFFu : 0u;
    it.clrTextBk = selected ? 0x00D77800u : 0x00FFFFFFu;
    LRESULT itemWant = CDRF_DODEFAULT;
    if (want & CDRF_NOTIFYITEMDRAW) {
      itemWant = stdctl_common::SendCustomDrawStage(hwnd, &it.nmcd, CDDS_ITEMPREPAINT);
      if (TreeOf(hwnd) != s) return;
    }
    const auto* still = s->store.Find(lines[i]);
    if (still == nullptr) break;
    if (!(itemWant & CDRF_SKIPDEFAULT)) {
      RECT label = line;
      label.left = ButtonLeft(hwnd, *s, lines[i]) + s->indent;
      stdctl_common::PaintLabel(dc, label, still->text, it.clrText, it.clrTextBk);
    }
    if (itemWant & CDRF_NOTIFYPOSTPAINT) {
      stdctl_common::SendCustomDrawStage(hwnd, &it.nmcd, CDDS_ITEMPOSTPAINT);
      if (TreeOf(hwnd) != s) return;
    }
  }
  if (want & CDRF_NOTIFYPOSTPAINT) {
    NMTVCUSTOMDRAW done{};
    done.nmcd.hdc = dc;
    done.nmcd.rc = client;
    stdctl_common::SendCustomDrawStage(hwnd, &done.nmcd, CDDS_POSTPAINT);
  }
}

// The user's toggle of an item.
void UserToggle(HWND hwnd, TreeState* s, DWORD id) {
  const auto* item = s->store.Find(id);
  if (item == nullptr) return;
  UserExpand(hwnd, s, id, (item->state & plat::kTreeItemExpanded) ? TVE_COLLAPSE : TVE_EXPAND);
}

// Moving past the drag distance with the pressed button held begins a drag
// of the pressed item (TVN_BEGINDRAG, TVN_BEGINRDRAG for the right
// button), once per press; TVS_DISABLEDRAGDROP begins none.
void DragMove(HWND hwnd, TreeState* s, WPARAM keys, LPARAM lParam) {
  const UINT button = stdctl_common::DragBeginButton(&s->pressButton, s->pressPoint, keys, lParam);
  if (button == 0) return;
  const UINT code = button == MK_RBUTTON ? TVN_BEGINRDRAGA : TVN_BEGINDRAGA;
  if (s->store.Find(s->pressItem) == nullptr || (GetWindowLongPtrA(hwnd, GWL_STYLE) & TVS_DISABLEDRAGDROP)) return;
  NMTREEVIEWA nm{};
  FillNoticeItem(*s, s->pressItem, &nm.itemNew);
  nm.ptDrag = s->pressPoint;
  SendTreeNotice(hwnd, &nm, code);
}

void Press(HWND hwnd, TreeState* s, UINT button, LPARAM lParam) {
  TVHITTESTINFO info{{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))}, 0, nullptr};
  const DWORD id = HitTest(hwnd, *s, &info);
  s->pressButton = id != 0 && !(info.flags & TVHT_ONITEMBUTTON) ? button : 0;
  s->pressItem = id;
  s->pressPoint = info.pt;
}

// The tool tip is one tool over the whole tree that asks for its text each
// time it shows.
void MakeTips(HWND hwnd, TreeState* s) {
  if (GetWindowLongPtrA(hwnd, GWL_STYLE) & TVS_NOTOOLTIPS) return;
  s->tips = CreateWindowExA(0, TOOLTIPS_CLASSA, "", WS_POPUP, 0, 0, 0, 0, hwnd, nullptr, nullptr, nullptr);
  if (s->tips == nullptr) return;
  TOOLINFOA tool{};
  tool.cbSize = sizeof tool;
  tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  tool.hwnd = hwnd;
  tool.uId = reinterpret_cast<UINT_PTR>(hwnd);
  tool.lpszText = LPSTR_TEXTCALLBACKA;
  SendMessageA(s->tips, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&tool));
}

// With TVS_INFOTIP the tip is what the parent answers for the item under
// the cursor (TVN_GETINFOTIP); without it, on no item, or once
// TVS_NOTOOLTIPS is set, there is none.
void TipText(HWND hwnd, TreeState* s, NMTTDISPINFOA* info) {
  s->tipText.clear();
  TVHITTESTINFO hit{};
  GetCursorPos(&hit.pt);
  ScreenToClient(hwnd, &hit.pt);
  const DWORD id = HitTest(hwnd, *s, &hit);
  const LONG_PTR style = GetWindowLongPtrA(hwnd, GWL_STYLE);
  if (id != 0 && (style & TVS_INFOTIP) && !(style & TVS_NOTOOLTIPS)) {
    std::string buffer(kTreeInfoTipSize, '\0');
    NMTVGETINFOTIPA tip{};
    tip.hdr = NMHDR{hwnd, static_cast<UINT_PTR>(GetDlgCtrlID(hwnd)), TVN_GETINFOTIPA};
    tip.pszText = buffer.data();
    tip.cchTextMax = kTreeInfoTipSize;
    tip.hItem = plat::TreeItemHandle(id);
    tip.lParam = s->store.Find(id)->param;
    if (HWND parent = GetParent(hwnd)) SendMessageA(parent, WM_NOTIFY, tip.hdr.idFrom, reinterpret_cast<LPARAM>(&tip));
    if (TreeOf(hwnd) != s) return;
    buffer.back() = '\0';
    s->tipText = buffer.c_str();
  }
  info->lpszText = s->tipText.data();
}

void SetFields(TreeState* s, DWORD id, const TVITEMEXA& in) {
  auto* item = s->store.Find(id);
  if (item == nullptr) return;
  if (in.mask & TVIF_TEXT) item->text = in.pszText != nullptr ? in.pszText : "";
  if (in.mask & TVIF_PARAM) item->param = in.lParam;
  if (in.mask & TVIF_STATE) {
    // Selection and expansion have their own requests.
    const UINT mask = in.stateMask & ~(plat::kTreeItemSelected | plat::kTreeItemExpanded);
    item->state = (item->state & ~mask) | (in.state & mask);
  }
  if (in.mask & TVIF_CHILDREN) s->children[id] = in.cChildren;
  if (in.mask & TVIF_SELECTEDIMAGE) item->selectedImage = in.iSelectedImage;
  if (in.mask & TVIF_INTEGRAL) item->height = ItemPixels(in.iIntegral, s->itemHeight);
}

void GetFields(const TreeState& s, DWORD id, TVITEMEXA* out) {
  const auto* item = s.store.Find(id);
  if (out->mask & TVIF_PARAM) out->lParam = item->param;
  if (out->mask & TVIF_STATE) out->state = item->state & (out->stateMask != 0 ? out->stateMask : ~0u);
  if (out->mask & TVIF_CHILDREN) {
    auto it = s.children.find(id);
    out->cChildren = it != s.children.end() ? it->second : (item->firstChild != 0 ? 1 : 0);
  }
  if (out->mask & TVIF_SELECTEDIMAGE) out->iSelectedImage = item->selectedImage;
  if (out->mask & TVIF_INTEGRAL) out->iIntegral = item->height / std::max(1, s.itemHeight);
  if ((out->mask & TVIF_TEXT) && out->pszText != nullptr && out->cchTextMax > 0) {
    const size_t n = std::min(item->text.size(), static_cast<size_t>(out->cchTextMax - 1));
    std::memcpy(out->pszText, item->text.data(), n);
    out->pszText[n] = '\0';
  }
}

DWORD NextItem(HWND hwnd, const TreeState& s, UINT code, DWORD id) {
  switch (code) {
    case TVGN_ROOT: return s.store.Related(0, plat::TreeRelation::Root);
    case TVGN_CARET: return s.caret;
    case TVGN_DROPHILITE: return s.dropTarget;
    case TVGN_FIRSTVISIBLE: {
      const std::vector<DWORD> lines = s.store.VisibleLines();
      const int top = TopLine(hwnd, s);
      return top >= 0 && static_cast<size_t>(top) < lines.size() ? lines[static_cast<size_t>(top)] : 0;
    }
    case TVGN_CHILD:
      if (id == 0 || id == plat::kTreeItemRoot) return s.store.Related(0, plat::TreeRelation::Root);
      return s.store.Related(id, plat::TreeRelation::Child);
    default: break;
  }
  if (s.store.Find(id) == nullptr) return 0;
  switch (code) {
    case TVGN_NEXT: return s.store.Related(id, plat::TreeRelation::Next);
    case TVGN_PREVIOUS: return s.store.Related(id, plat::TreeRelation::Previous);
    case TVGN_PARENT: return s.store.Related(id, plat::TreeRelation::Parent);
    case TVGN_NEXTVISIBLE: return s.store.Related(id, plat::TreeRelation::NextVisible);
    case TVGN_PREVIOUSVISIBLE: return s.store.Related(id, plat::TreeRelation::PreviousVisible);
    default: break;
  }
  (void)hwnd;
  return 0;
}

LRESULT TreeProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  TreeState* s = TreeOf(hwnd);
  if (s == nullptr && msg != WM_NCCREATE) return DefWindowProcA(hwnd, msg, wParam, lParam);
  switch (msg) {
    case WM_NCCREATE:
      SetWindowLongPtrA(hwnd, 0, reinterpret_cast<LONG_PTR>(new TreeState));
      return TRUE;
    case WM_DESTROY:
      TreeEndEdit(hwnd, s, true);
      if (s->tips != nullptr) DestroyWindow(s->tips);
      s->tips = nullptr;
      // Every item is reported while the window still exists.
      s->deleting = 0;
      DeleteItems(hwnd, s, plat::kTreeItemRoot);
      // The window's own data cannot be read once it is dead (WM_NCDESTROY).
      SetWindowLongPtrA(hwnd, 0, 0);
      delete s;
      return 0;
    case WM_CREATE:
      SyncBar(hwnd, *s);
      MakeTips(hwnd, s);
      return 0;
    case WM_NOTIFY: {
      auto* info = reinterpret_cast<NMTTDISPINFOA*>(lParam);
      if (info != nullptr && s->tips != nullptr && info->hdr.hwndFrom == s->tips && info->hdr.code == TTN_GETDISPINFOA)
        TipText(hwnd, s, info);
      return 0;
    }
    case TVM_GETTOOLTIPS:
      return reinterpret_cast<LRESULT>(s->tips);
    case TVM_INSERTITEMA: {
      const auto* ins = reinterpret_cast<const TVINSERTSTRUCTA*>(lParam);
      if (ins == nullptr) return 0;
      const TVITEMEXA& it = ins->itemex;
      const int integral = (it.mask & TVIF_INTEGRAL) ? it.iIntegral : 1;
      const DWORD id = s->store.Insert(StoreParent(ins->hParent), plat::TreeItemId(ins->hInsertAfter),
                                       (it.mask & TVIF_TEXT) && it.pszText != nullptr ? it.pszText : "",
                                       (it.mask & TVIF_PARAM) ? it.lParam : 0, ItemPixels(integral, s->itemHeight));
      if (id == 0) return 0;
      TVITEMEXA rest = it;
      rest.mask &= TVIF_STATE | TVIF_CHILDREN;
      SetFields(s, id, rest);
      Changed(hwnd, s);
      return reinterpret_cast<LRESULT>(plat::TreeItemHandle(id));
    }
    case TVM_DELETEITEM: {
      const DWORD id = plat::TreeItemId(reinterpret_cast<HTREEITEM>(lParam));
      return DeleteItems(hwnd, s, id == 0 ? plat::kTreeItemRoot : id) ? TRUE : FALSE;
    }
    case TVM_EXPAND: {
      const DWORD id = plat::TreeItemId(reinterpret_cast<HTREEITEM>(lParam));
      if (s->deleting > 0 && (wParam & TVE_COLLAPSERESET)) return FALSE;
      ++s->deleting;
      const bool ok = s->store.Expand(id, static_cast<UINT>(wParam), DeleteNotice(hwnd, s));
      --s->deleting;
      if (ok) Changed(hwnd, s);
      return ok ? TRUE : FALSE;
    }
    case TVM_GETCOUNT:
      return static_cast<LRESULT>(s->store.Count());
    case TVM_GETNEXTITEM:
      return reinterpret_cast<LRESULT>(
          plat::TreeItemHandle(NextItem(hwnd, *s, static_cast<UINT>(wParam), plat::TreeItemId(reinterpret_cast<HTREEITEM>(lParam)))));
    case TVM_SELECTITEM: {
      const DWORD id = plat::TreeItemId(reinterpret_cast<HTREEITEM>(lParam));
      if (wParam == TVGN_DROPHILITE) {
        if (id != 0 && s->store.Find(id) == nullptr) return FALSE;
        SetDropTarget(s, id);
        Changed(hwnd, s);
        return TRUE;
      }
      if (wParam == TVGN_FIRSTVISIBLE) return ShowItem(hwnd, s, id, true) ? TRUE : FALSE;
      if (wParam != TVGN_CARET) return FALSE;
      return Select(hwnd, s, id, TVC_UNKNOWN) ? TRUE : FALSE;
    }
    case TVM_GETITEMA:
    case TVM_SETITEMA: {
      auto* it = reinterpret_cast<TVITEMEXA*>(lParam);
      if (it == nullptr || s->store.Find(plat::TreeItemId(it->hItem)) == nullptr) return FALSE;
      if (msg == TVM_GETITEMA) {
        GetFields(*s, plat::TreeItemId(it->hItem), it);
      } else {
        SetFields(s, plat::TreeItemId(it->hItem), *it);
        Changed(hwnd, s);
      }
      return TRUE;
    }
    case TVM_GETITEMRECT: {
      // lParam: in, the item's handle in the rectangle's place; out, its line.
      auto* r = reinterpret_cast<RECT*>(lParam);
      if (r == nullptr) return FALSE;
      HTREEITEM item;
      std::memcpy(&item, r, sizeof item);
      const DWORD id = plat::TreeItemId(item);
      if (s->store.Find(id) == nullptr || !LineRect(hwnd, *s, id, r)) return FALSE;
      if (wParam != 0) r->left = ButtonLeft(hwnd, *s, id) + s->indent;
      return TRUE;
    }
    case TVM_HITTEST: {
      auto* info = reinterpret_cast<TVHITTESTINFO*>(lParam);
      if (info == nullptr) return 0;
      return reinterpret_cast<LRESULT>(plat::TreeItemHandle(HitTest(hwnd, *s, info)));
    }
    case TVM_SORTCHILDRENCB: {
      const auto* sort = reinterpret_cast<const TVSORTCB*>(lParam);
      if (sort == nullptr || sort->lpfnCompare == nullptr) return FALSE;
      const PFNTVCOMPARE compare = sort->lpfnCompare;
      const LPARAM data = sort->lParam;
      const bool ok = s->store.SortChildren(StoreParent(sort->hParent), wParam != 0,
                                            [compare, data](LPARAM a, LPARAM b) { return compare(a, b, data); });
      Changed(hwnd, s);
      return ok ? TRUE : FALSE;
    }
    case TVM_SETITEMHEIGHT: {
      const int old = s->itemHeight;
      const int h = static_cast<int>(static_cast<short>(LOWORD(wParam)));
      s->itemHeight = h == -1 ? 16 : std::max(1, h);
      Changed(hwnd, s);
      return old;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps{};
      if (HDC dc = BeginPaint(hwnd, &ps)) TreePaint(hwnd, s, dc);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_PRINTCLIENT:
      if (wParam != 0) TreePaint(hwnd, s, reinterpret_cast<HDC>(wParam));
      return 0;
    case TVM_EDITLABELA:
      return reinterpret_cast<LRESULT>(TreeEditLabel(hwnd, s, plat::TreeItemId(reinterpret_cast<HTREEITEM>(lParam))));
    case TVM_GETEDITCONTROL:
      return reinterpret_cast<LRESULT>(s->edit);
    case TVM_ENDEDITLABELNOW:
      return TreeEndEdit(hwnd, s, wParam != 0) ? TRUE : FALSE;
    case WM_CANCELMODE:
      TreeEndEdit(hwnd, s, true);
      return DefWindowProcA(hwnd, msg, wParam, lParam);
    case TVM_ENSUREVISIBLE:
      return ShowItem(hwnd, s, plat::TreeItemId(reinterpret_cast<HTREEITEM>(lParam)), false) ? TRUE : FALSE;
    case TVM_GETVISIBLECOUNT:
      return FullLines(hwnd, *s);
    case WM_VSCROLL: {
      const int top = TopLine(hwnd, *s);
      const int page = std::max(1, FullLines(hwnd, *s));
      switch (LOWORD(wParam)) {
        case SB_LINEUP: SetTopLine(hwnd, *s, top - 1); break;
        case SB_LINEDOWN: SetTopLine(hwnd, *s, top + 1); break;
        case SB_PAGEUP: SetTopLine(hwnd, *s, top - page); break;
        case SB_PAGEDOWN: SetTopLine(hwnd, *s, top + page); break;
        case SB_THUMBPOSITION:
        case SB_THUMBTRACK: SetTopLine(hwnd, *s, HIWORD(wParam)); break;
        case SB_TOP: SetTopLine(hwnd, *s, 0); break;
        case SB_BOTTOM: SetTopLine(hwnd, *s, INT_MAX); break;
        default: break;  // SB_ENDSCROLL: the bar is up to date now
      }
      return 0;
    }
    case TVM_GETINDENT:
      return s->indent;
    case TVM_SETINDENT:
      // Windows keeps a minimum indent; here it is one pixel.
      s->indent = std::max(1, static_cast<int>(wParam));
      Changed(hwnd, s);
      return TRUE;
    case TVM_GETSCROLLTIME:
      return s->scrollTime;
    case TVM_SETSCROLLTIME: {
      const UINT old = s->scrollTime;
      s->scrollTime = static_cast<UINT>(wParam);
      return old;
    }
    case TVM_GETLINECOLOR:
    case TVM_GETINSERTMARKCOLOR:
      return msg == TVM_GETLINECOLOR ? s->lineColor : s->insertMarkColor;
    case TVM_SETLINECOLOR:
    case TVM_SETINSERTMARKCOLOR: {
      DWORD& slot = msg == TVM_SETLINECOLOR ? s->lineColor : s->insertMarkColor;
      const DWORD old = slot;
      slot = static_cast<DWORD>(lParam);
      Changed(hwnd, s);
      return old;
    }
    case TVM_SETINSERTMARK: {
      const DWORD id = plat::TreeItemId(reinterpret_cast<HTREEITEM>(lParam));
      if (id != 0 && s->store.Find(id) == nullptr) return FALSE;
      s->insertMark = id;
      s->insertMarkAfter = wParam != 0;
      Changed(hwnd, s);
      return TRUE;
    }
    case TVM_GETITEMHEIGHT:
      return s->itemHeight;
    case WM_RBUTTONDOWN:
      Press(hwnd, s, MK_RBUTTON, lParam);
      return 0;
    case WM_MOUSEMOVE:
      DragMove(hwnd, s, wParam, lParam);
      return 0;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
      s->pressButton = 0;
      return 0;
    case WM_LBUTTONDOWN: {
      Press(hwnd, s, MK_LBUTTON, lParam);
      TVHITTESTINFO info{{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))}, 0, nullptr};
      const DWORD id = HitTest(hwnd, *s, &info);
      if (id == 0) return 0;
      if (info.flags & TVHT_ONITEMBUTTON) {
        UserToggle(hwnd, s, id);
        return 0;
      }
      NMHDR nm{hwnd, static_cast<UINT_PTR>(GetDlgCtrlID(hwnd)), NM_CLICK};
      HWND parent = GetParent(hwnd);
      // A click the parent answers non-zero is taken by it: no selection.
      if (parent != nullptr && SendMessageA(parent, WM_NOTIFY, nm.idFrom, reinterpret_cast<LPARAM>(&nm)) != 0) return 0;
      if (TreeOf(hwnd) == s && (info.flags & TVHT_ONITEMLABEL)) Select(hwnd, s, id, TVC_BYMOUSE);
      return 0;
    }
    case WM_KEYDOWN: {
      NMTVKEYDOWN nm{};
      nm.hdr.hwndFrom = hwnd;
      nm.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(hwnd));
      nm.hdr.code = TVN_KEYDOWN;
      nm.wVKey = static_cast<WORD>(wParam);
      if (HWND parent = GetParent(hwnd)) SendMessageA(parent, WM_NOTIFY, nm.hdr.idFrom, reinterpret_cast<LPARAM>(&nm));
      if (TreeOf(hwnd) != s) return 0;
      const std::vector<DWORD> lines = s->store.VisibleLines();
      if (lines.empty()) return 0;
      DWORD target = 0;
      switch (wParam) {
        case VK_UP: target = s->caret ? s->store.Related(s->caret, plat::TreeRelation::PreviousVisible) : lines.front(); break;
        case VK_DOWN: target = s->caret ? s->store.Related(s->caret, plat::TreeRelation::NextVisible) : lines.front(); break;
        case VK_HOME: target = lines.front(); break;
        case VK_END: target = lines.back(); break;
        default: return 0;
      }
      if (target != 0) Select(hwnd, s, target, TVC_BYKEYBOARD);
      return 0;
    }
    case WM_LBUTTONDBLCLK: {
      TVHITTESTINFO info{{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))}, 0, nullptr};
      const DWORD id = HitTest(hwnd, *s, &info);
      if (id != 0 && (info.flags & TVHT_ONITEMLABEL)) UserToggle(hwnd, s, id);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

}  // namespace

namespace plat {

BOOL RegisterTreeViewControlClass() {
  if (!controls_detail::RegisterEdit() || !RegisterToolTipClass()) return FALSE;
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_DBLCLKS;
  wc.lpfnWndProc = TreeProc;
  wc.cbWndExtra = sizeof(LONG_PTR);
  wc.lpszClassName = WC_TREEVIEWA;
  if (RegisterClassExA(&wc) != 0) return TRUE;
  return GetLastError() == ERROR_CLASS_ALREADY_EXISTS ? TRUE : FALSE;
}

}  // namespace plat
