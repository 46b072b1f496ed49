// The list-view item record.
#include "ui/list_items.h"

#include <plat/heap.h>
#include <plat/ids.h>
#include <plat/ole.h>

#include <cstring>
#include <new>

#include "core/color.h"
#include "ui/item_expandos.h"

namespace {

plat::IdTable<ListViewItem*>& ListItemIds() {
  // Ids start above the status answers (0, 2, 104) of the list members, so
  // AddItem's answer is never both an identifier and its failure code.
  static plat::IdTable<ListViewItem*> table(kListItemIdFirst, 0x7FFFFFFFu);
  return table;
}

// One zero byte is an empty string, so a new record's texts can be read and freed like later ones.
char* EmptyHeapText() { return static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 1)); }

char* CopyHeapText(const char* source) {
  const std::size_t n = source ? std::strlen(source) : 0;
  // A null source gives n = 0 and so an empty string; null comes back only when the allocation
  // fails.
  char* copy = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, n + 1));
  if (copy) {
    if (n) std::memcpy(copy, source, n);
    copy[n] = 0;
  }
  return copy;
}

DWORD ListColorFromText(const char* text) {
  const DWORD argb = ParseColor(text, TRUE);
  // Swaps red and blue and drops the alpha byte to get a COLORREF: 0xFF112233 becomes 0x00332211.
  return ((argb >> 16) & 0xFF) | (argb & 0xFF00) | ((argb & 0xFF) << 16);
}

}  // namespace

ListViewItem::ListViewItem()
    : header{},
      flags(0),
      text(nullptr),
      column(0),
      data(0),
      object(nullptr),
      id(0),
      custom(nullptr),
      textColor(0),
      textBackground(0),
      fontFace{},
      fontSize(0),
      fontWeight(0),
      italic(0),
      underline(0),
      strikeOut(0),
      font(nullptr),
      previousFont(nullptr),
      imageList(nullptr),
      imageIndex(0),
      checkBox(0),
      checked(0),
      expandos(nullptr) {
  text = EmptyHeapText();
  custom = EmptyHeapText();
  QORRecordConstruct(this, QOR_TAG_LVITEM, nullptr, false, sizeof(ListViewItem));
  // Given out after the record has its tag, because ListViewItemFromId refuses a record that fails
  // the type test.
  id = ListItemIds().Add(this);
}

ListViewItem::~ListViewItem() {
  // The id goes first, so that it no longer finds the record while its members are released.
  if (id) ListItemIds().Remove(id);
  id = 0;
  QORRecordUnstamp(this);
  if (imageList) imageList->Release();
  imageList = nullptr;
  delete expandos;
  expandos = nullptr;
  if (text) HeapFree(GetProcessHeap(), 0, text);
  text = nullptr;
  if (custom) HeapFree(GetProcessHeap(), 0, custom);
  custom = nullptr;
}

bool IsListViewItemRecord(const void* record) {
  return QORIsTypedRecord(record, sizeof(ListViewItem), QOR_TAG_LVITEM);
}

ListViewItem* ListViewItemFromId(DWORD id) {
  const auto found = ListItemIds().Find(id);
  // An id in the table is not enough: the record behind it must also pass the type test.
  if (!found || !IsListViewItemRecord(*found)) return nullptr;
  return *found;
}

std::size_t ListViewItemLiveCount() { return ListItemIds().size(); }

void SetListItemCustom(ListViewItem* item, const char* custom) {
  if (!item) return;
  // Copied before the old text is freed, so the caller may pass the item's own text, and a failed
  // allocation keeps the old one.
  char* copy = CopyHeapText(custom);
  if (!copy) return;
  if (item->custom) HeapFree(GetProcessHeap(), 0, item->custom);
  item->custom = copy;
}

void SetListItemColors(ListViewItem* item, const char* background, const char* text) {
  if (!item) return;
  // A null or empty colour text leaves the item's present colour unchanged.
  if (background && *background) item->textBackground = ListColorFromText(background);
  if (text && *text) item->textColor = ListColorFromText(text);
}

void SetListItemFont(ListViewItem* item, const char* face, LONG size, LONG weight, bool italic, bool underline,
                     bool strikeOut) {
  if (!item) return;
  // A longer face name is cut to leave room for the terminator. A null face gives n = 0 and
  // empties the field.
  const std::size_t n = face ? strnlen(face, kListItemFaceField - 1) : 0;
  if (n) std::memcpy(item->fontFace, face, n);
  item->fontFace[n] = 0;
  item->fontSize = size;
  item->fontWeight = weight;
  item->italic = italic;
  item->underline = underline;
  item->strikeOut = strikeOut;
}

ListViewItem* NewListRecord() {
  // The record is built inside a process heap block, so it must be released through FreeListRecord
  // and not with delete.
  void* block = HeapAlloc(GetProcessHeap(), 0, sizeof(ListViewItem));
  return block ? new (block) ListViewItem() : nullptr;
}

void FreeListRecord(ListViewItem* record) {
  // Null or a block that is not a list record is ignored. The destructor runs before the block is
  // freed, because it still reads the members.
  if (!IsListViewItemRecord(record)) return;
  record->~ListViewItem();
  HeapFree(GetProcessHeap(), 0, record);
}
