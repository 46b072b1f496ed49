// Link items of marked-up text and link hover tracking.
#include "ui/text_out.h"

#include "core/wndtimer.h"
#include "ui/window_helpers.h"

#include <plat/gdi.h>
#include <plat/heap.h>

#include <atomic>
#include <cmath>
#include <cstring>

namespace {

constexpr UINT kHoverTickMs = 100;
// Each hover takes a fresh id, so a late tick of an earlier timer cannot be mistaken for the
// current one.
std::atomic<UINT_PTR> g_nextHoverTimer{0x7A00};

char* HeapCopy(const char* text) {
  if (!text) return nullptr;
  const size_t n = std::strlen(text) + 1;
  auto* out = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, n));
  if (out) std::memcpy(out, text, n);
  return out;
}

void FreeItemData(QORTextItemData* data) {
  if (!data) return;
  if (data->link) HeapFree(GetProcessHeap(), 0, data->link);
  HeapFree(GetProcessHeap(), 0, data);
}

// UnionLinkItemRects uses this to step over plain text; TextItemHitTest applies the same rule, so
// both agree on what counts as a link item.
bool IsLinkItem(const QORTextItem* item) {
  return item->data && !(item->kind == kTextItemPlain && item->data->type != kTextItemLinkBox);
}

bool RectEmpty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

}  // namespace

void TextOutRecordInit(QORTextOutRecord* record, const RECT* rect) {
  if (!record) return;
  std::memset(record, 0, sizeof *record);
  record->colour = 0xFF000000u;
  record->state = -1;
  if (rect) record->rect = *rect;
}

// When the allocation fails the initialiser ignores the null pointer and null is returned.
QORTextOutRecord* TextOutRecordCreate(const RECT* rect) {
  auto* record = static_cast<QORTextOutRecord*>(HeapAlloc(GetProcessHeap(), 0, sizeof(QORTextOutRecord)));
  TextOutRecordInit(record, rect);
  return record;
}

// The new record is complete before the old one is freed, so data and link may point into the
// item's present data. If the record cannot be allocated the old data stays.
void TextItemSetData(QORTextItem* item, const QORTextItemData& data, const char* link) {
  if (!item) return;
  auto* made = static_cast<QORTextItemData*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(QORTextItemData)));
  if (!made) return;
  *made = data;
  // Replaces the pointer copied from data, so the record owns its own text and FreeItemData never
  // frees the caller's.
  made->link = HeapCopy(link);
  FreeItemData(item->data);
  item->data = made;
}

// Items are appended, and their order matters: FindItemAtPoint returns the first match and
// UnionLinkItemRects walks forward from it. If the data allocation fails the item is still added
// with null data, which is why the readers test for it.
QORTextItem* TextOutAddItem(QORTextOutRecord* record, int kind, float x, float y, float width, float height,
                            int type, int linkIndex, const char* link) {
  if (!record) return nullptr;
  auto* item = static_cast<QORTextItem*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(QORTextItem)));
  if (!item) return nullptr;
  item->kind = kind;
  TextItemSetData(item, QORTextItemData{x, y, width, height, type, FALSE, linkIndex, nullptr}, link);
  QORTextItem** tail = &record->items;
  while (*tail) tail = &(*tail)->next;
  *tail = item;
  return item;
}

// The timer is killed before the record is freed, because its tick reads this record. The caller
// must clear its own pointer to the hover.
void HoverTimerFree(QORHoverRecord* hover) {
  if (!hover) return;
  if (hover->timer) KillWindowTimer(hover->timer, hover->window);
  HeapFree(GetProcessHeap(), 0, hover);
}

// The next pointer is read before the item is freed. The record itself survives, so a running
// hover's pointer to it stays valid.
void TextOutItemsClear(QORTextOutRecord* record) {
  if (!record) return;
  for (QORTextItem* item = record->items; item;) {
    QORTextItem* next = item->next;
    FreeItemData(item->data);
    HeapFree(GetProcessHeap(), 0, item);
    item = next;
  }
  record->items = nullptr;
}

// Ending the hover here keeps its timer from reaching a record that TimedItemDelete is about to
// free.
void TimedItemFree(QORTextOutRecord* record) {
  if (!record) return;
  TextOutItemsClear(record);
  HoverTimerFree(record->hover);
  record->hover = nullptr;
}

void TimedItemDelete(QORTextOutRecord* record) {
  if (!record) return;
  TimedItemFree(record);
  HeapFree(GetProcessHeap(), 0, record);
}

bool TextItemHitTest(const QORTextItem* item, POINT point, const QORTextOutRecord* record) {
  if (!item || !item->data || !record) return false;
  if (item->kind == kTextItemPlain && item->data->type != kTextItemLinkBox) return false;
  const QORTextItemData& d = *item->data;
  // The casts cut toward zero and both edges count as inside: x 10.5 with width 20 gives 10 to 31,
  // because 31.5 is cut. Scroll shifts only the vertical bounds.
  const int left = static_cast<int>(d.x), right = static_cast<int>(d.x + d.width + 1);
  const int top = static_cast<int>(d.y + record->scroll), bottom = static_cast<int>(d.y + record->scroll + d.height + 1);
  return point.x >= left && point.x <= right && point.y >= top && point.y <= bottom;
}

QORTextItem* FindItemAtPoint(const QORTextOutRecord* record, POINT point) {
  if (!record) return nullptr;
  for (QORTextItem* item = record->items; item; item = item->next)
    if (TextItemHitTest(item, point, record)) return item;
  return nullptr;
}

void TextItemsClearHover(QORTextOutRecord* record) {
  if (!record) return;
  for (QORTextItem* item = record->items; item; item = item->next)
    if (item->data) item->data->hovered = FALSE;
}

void RemoveTextOutRecord(HWND window) {
  auto* record = static_cast<QORTextOutRecord*>(GetOwnWindowProp(window, "WINDOW::QORTEXTOUT"));
  if (!record) return;
  // The property goes first, so a lookup on the window cannot return the record while it is being
  // freed.
  RemovePropA(window, "WINDOW::QORTEXTOUT");
  TimedItemDelete(record);
}

// With a null window no property is set, so the returned pointer is the only way to reach the
// manager.
QORTextOutManager* CreateTextOutManager(HWND window) {
  auto* m = static_cast<QORTextOutManager*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(QORTextOutManager)));
  if (!m) return nullptr;
  m->window = window;
  if (window) SetPropA(window, "QORTEXTOUT::MANAGER", m);
  return m;
}

QORTextOutManager* GetTextOutManager(HWND window) {
  return static_cast<QORTextOutManager*>(GetOwnWindowProp(window, "QORTEXTOUT::MANAGER"));
}

void DestroyTextOutManager(HWND window) {
  QORTextOutManager* m = GetTextOutManager(window);
  if (!m) return;
  RemovePropA(window, "QORTEXTOUT::MANAGER");
  HeapFree(GetProcessHeap(), 0, m);
}

// Joins boxes from the given item onward and stops at the first link item whose index is -1; items
// before it are not looked at. Boxes at x 10 and 30, each 20 wide, become 10 to 31 and 30 to 51,
// joined as 10 to 51.
RECT UnionLinkItemRects(QORTextItem* first, const QORTextOutRecord* record, int yOffset) {
  RECT out{0, 0, 0, 0};
  if (!first || !record) return out;
  bool any = false;
  for (QORTextItem* item = first; item; item = item->next) {
    if (!IsLinkItem(item)) continue;  // no data, or plain text that is not a link box
    QORTextItemData& d = *item->data;
    if (d.linkIndex == -1) break;
    const RECT box{static_cast<LONG>(d.x), static_cast<LONG>(d.y + record->scroll + static_cast<float>(yOffset)),
                   static_cast<LONG>(d.x + d.width + 1),
                   static_cast<LONG>(d.y + record->scroll + static_cast<float>(yOffset) + d.height + 1)};
    // The first box is copied rather than joined, since the zero rectangle would pull the left and
    // top edges to 0.
    if (!any) {
      out = box;
      any = true;
    } else {
      out.left = std::min(out.left, box.left);
      out.top = std::min(out.top, box.top);
      out.right = std::max(out.right, box.right);
      out.bottom = std::max(out.bottom, box.bottom);
    }
    d.hovered = TRUE;
  }
  return out;
}

// The record owns the running hover, while the manager holds the rectangle shown for the window.
// The item is looked up first, then the old hover is wiped, and only then is the new one marked,
// so marks from the old link cannot linger.
int StartHoverTracking(QORTextOutRecord* record, QORTextOutManager* manager, int x, int y, int yOffset) {
  if (!record || !manager) return 0;
  QORTextItem* item = FindItemAtPoint(record, POINT{x, y});
  if (!RectEmpty(manager->hoverRect)) {
    TextItemsClearHover(record);
    RemovePropA(manager->window, "HANDCURSOR");
    // The old rectangle must be repainted before it is reset, or the highlight would stay on
    // screen.
    InvalidateRect(manager->window, &manager->hoverRect, FALSE);
    manager->hoverRect = RECT{0, 0, 0, 0};
  }
  int hovered = 0;
  if (item && item->data && item->data->linkIndex != -1) {
    manager->hoverRect = UnionLinkItemRects(item, record, yOffset);
    SetPropA(manager->window, "HANDCURSOR", LoadCursorA(nullptr, IDC_HAND));
    InvalidateRect(manager->window, &manager->hoverRect, FALSE);
    hovered = 1;
  }
  if (manager->window) {
    // Frees the earlier hover and its timer before the pointer is replaced, so a record has at
    // most one hover.
    HoverTimerFree(record->hover);
    record->hover = nullptr;
    auto* hover = static_cast<QORHoverRecord*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(QORHoverRecord)));
    if (hover) {
      hover->record = record;
      hover->window = manager->window;
      hover->rect = manager->hoverRect;
      hover->timer = SetWindowTimer(manager->window, g_nextHoverTimer.fetch_add(1), kHoverTickMs, HoverTrackTimerProc,
                                    hover);
      record->hover = hover;
    }
  }
  return hovered;
}

// Polls the cursor, because a window gets no mouse move once the cursor is outside it. While the
// cursor is inside both rectangles nothing changes and the timer runs on; otherwise the hover
// clears its marks, repaints and frees itself.
void HoverTrackTimerProc(HWND window, UINT, UINT_PTR id, DWORD) {
  auto* hover = static_cast<QORHoverRecord*>(GetWindowTimerData(window, id));
  // A tick without data has no hover to end, so only the timer is stopped.
  if (!hover) {
    KillWindowTimer(id, window);
    return;
  }
  POINT cursor{};
  GetCursorPos(&cursor);
  // The hover rectangle is in client coordinates, so the screen position must be converted before
  // the test.
  ScreenToClient(window, &cursor);
  RECT client{};
  GetClientRect(window, &client);
  const auto inside = [](const RECT& r, POINT p) {
    return p.x >= r.left && p.x <= r.right && p.y >= r.top && p.y <= r.bottom;
  };
  if (inside(client, cursor) && inside(hover->rect, cursor)) return;
  QORTextOutRecord* record = hover->record;
  TextItemsClearHover(record);
  InvalidateRect(window, &hover->rect, FALSE);
  QORTextOutManager* m = GetTextOutManager(window);
  if (m != nullptr && std::memcmp(&m->hoverRect, &hover->rect, sizeof(RECT)) == 0) {
    // The manager's rectangle is this hover: it ends too, with the hand cursor.
    // (A window with several texts may hover a link of another one by now.)
    m->hoverRect = RECT{0, 0, 0, 0};
    RemovePropA(window, "HANDCURSOR");
  }
  hover->rect = RECT{0, 0, 0, 0};
  // HoverTimerFree below kills the timer stored in the hover, so this call is needed only when the
  // tick came under another id.
  if (id != hover->timer) KillWindowTimer(id, window);
  // Cleared before the free so that the record does not keep a dangling pointer; a newer hover in
  // the record is left alone.
  if (record && record->hover == hover) record->hover = nullptr;
  HoverTimerFree(hover);
}
