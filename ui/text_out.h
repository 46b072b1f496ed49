// Link items of marked-up text drawn in a window and the tracking of the link
// under the cursor: the text-out record keeps the items with their boxes, the
// per-window manager keeps the hovered link's rectangle, and a 100 ms window
// timer ends the hover once the cursor has left it.
#pragma once
#include <plat/types.h>
#include <plat/user.h>

// The data of one laid-out item: its box, its kind (5: a link box), the
// hovered mark and the link it belongs to (-1: none).
constexpr int kTextItemLinkBox = 5;
constexpr int kTextItemPlain = 2;
struct QORTextItemData {
  float x, y, width, height;
  int type;
  BOOL hovered;
  int linkIndex;
  char* link;  // heap text of the link's address, or null
};

// One item of the list; kind 2 items are plain text and count for links
// only when their data is a link box.
struct QORTextItem {
  int kind;
  QORTextItemData* data;  // heap record, or null
  QORTextItem* next;
};

struct QORHoverRecord;

// Window property "WINDOW::QORTEXTOUT".
struct QORTextOutRecord {
  RECT rect;
  float scroll;  // added to every item's top
  DWORD colour;
  QORHoverRecord* hover;
  QORTextItem* items;
  int state;  // index of the item under the cursor, -1 none
};

// Window property "QORTEXTOUT::MANAGER".
struct QORTextOutManager {
  HWND window;
  RECT hoverRect;  // empty when no link is hovered
};

// The running hover: its record, window, rectangle and 100 ms timer.
struct QORHoverRecord {
  QORTextOutRecord* record;
  UINT_PTR timer;
  HWND window;
  RECT rect;
};

// Zeroes the record, colour 0xFF000000, copies the rectangle when given.
void TextOutRecordInit(QORTextOutRecord* record, const RECT* rect);
// A new heap record (TextOutRecordInit); freed with TimedItemDelete.
QORTextOutRecord* TextOutRecordCreate(const RECT* rect);
// Appends an item with a new data record (x, y, width, height, type, link
// index, link text copied); answers the item.
QORTextItem* TextOutAddItem(QORTextOutRecord* record, int kind, float x, float y, float width, float height,
                            int type, int linkIndex, const char* link);
// Replaces the item's data (the old one is freed).
void TextItemSetData(QORTextItem* item, const QORTextItemData& data, const char* link);
// Frees the items and, when a hover runs, kills its timer and frees it.
void TimedItemFree(QORTextOutRecord* record);
// Frees the items only (a running hover stays).
void TextOutItemsClear(QORTextOutRecord* record);
// TimedItemFree, then frees the heap record.
void TimedItemDelete(QORTextOutRecord* record);
// x in [x, x + width + 1] and y in [y + scroll, y + scroll + height + 1],
// bounds cut to integers; plain items count only as link boxes.
bool TextItemHitTest(const QORTextItem* item, POINT point, const QORTextOutRecord* record);
QORTextItem* FindItemAtPoint(const QORTextOutRecord* record, POINT point);
void TextItemsClearHover(QORTextOutRecord* record);
// Kills the hover's timer and frees it.
void HoverTimerFree(QORHoverRecord* hover);
// Frees a window's "WINDOW::QORTEXTOUT" record (heap) and removes the property.
void RemoveTextOutRecord(HWND window);

// A new manager kept in "QORTEXTOUT::MANAGER"; the one of an own window.
QORTextOutManager* CreateTextOutManager(HWND window);
QORTextOutManager* GetTextOutManager(HWND window);
// Frees the window's manager and removes the property.
void DestroyTextOutManager(HWND window);
// The box of the link that begins at the item, shifted by the scroll and
// yOffset (right and bottom one pixel further); marks its items hovered.
RECT UnionLinkItemRects(QORTextItem* first, const QORTextOutRecord* record, int yOffset);
// Ends the previous hover (marks cleared, hand cursor dropped, its rectangle
// repainted), hovers the link under the cursor (hand cursor, repainted) and
// starts a new 100 ms timer. 1 when a link is hovered, else 0.
int StartHoverTracking(QORTextOutRecord* record, QORTextOutManager* manager, int x, int y, int yOffset);
// The timer: the hover ends once the cursor is outside the window's client
// area or the hovered rectangle.
void HoverTrackTimerProc(HWND window, UINT message, UINT_PTR id, DWORD time);
