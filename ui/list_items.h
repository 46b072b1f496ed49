// The item record of the list-view script control, kept as each item's data
// and proven by the live-record registry and its tag before use. Script
// names a record by its registry id, never by its address.
#pragma once
#include <plat/types.h>

#include <cstddef>

#include "core/record.h"

struct IUnknown;
class ItemExpandos;

// Lowest item identifier.
constexpr DWORD kListItemIdFirst = 0x100;

// Font face field of a row: at most 131 characters and the terminator.
constexpr std::size_t kListItemFaceField = 132;

struct ListViewItem {
  QORRecordHeader header;  // "+QORLVITEM"
  DWORD flags;             // 0 after construction
  char* text;              // owned heap text, empty after construction
  DWORD column;
  DWORD data;
  IUnknown* object;  // null after construction

  // The row as script sees and paints it; all zero after construction.
  DWORD id;             // registry id: the item identifier handed to script
  char* custom;         // owned custom parameter text, empty after construction
  DWORD textColor;      // control order (0x00BBGGRR); 0 = not set
  DWORD textBackground;  // control order; 0 = not set
  char fontFace[kListItemFaceField];  // empty = the control's font
  LONG fontSize;        // character height in pixels
  LONG fontWeight;
  DWORD italic;
  DWORD underline;
  DWORD strikeOut;
  void* font;           // created for one row's painting, deleted after it
  void* previousFont;   // selected back after the row
  IUnknown* imageList;  // reference held by the record, may be null
  LONG imageIndex;
  DWORD checkBox;
  DWORD checked;
  ItemExpandos* expandos;  // named script values, made on first use

  // Stamps and registers the record and gives it a new id; empty owned texts.
  ListViewItem();
  // Releases the image list, frees the texts, drops the id and the record
  // from the registries.
  ~ListViewItem();
  ListViewItem(const ListViewItem&) = delete;
  ListViewItem& operator=(const ListViewItem&) = delete;
};

// A new record on the process heap (null when out of memory), and its
// release; null and records already freed are ignored.
ListViewItem* NewListRecord();
void FreeListRecord(ListViewItem* record);

// True for a live ListViewItem only: registry membership for the whole
// record and the tag; the memory is never probed.
bool IsListViewItemRecord(const void* record);

// The live record of an item identifier; null for 0, for an id that was
// never issued and for one whose record is gone. Ids lie in
// kListItemIdFirst..0x7FFFFFFF: above the members' status answers, and
// positive where script passes them as signed numbers.
ListViewItem* ListViewItemFromId(DWORD id);
// Number of records alive in the process.
std::size_t ListViewItemLiveCount();

// Replaces the custom text (null empties it).
void SetListItemCustom(ListViewItem* item, const char* custom);
// Each non-empty colour text is parsed, reduced to red, green and blue and
// stored in control order; pure black therefore reads as not set.
void SetListItemColors(ListViewItem* item, const char* background, const char* text);
// Stores the font description; a longer face is cut to 131 characters.
void SetListItemFont(ListViewItem* item, const char* face, LONG size, LONG weight, bool italic, bool underline,
                     bool strikeOut);
