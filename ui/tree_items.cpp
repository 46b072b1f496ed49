// The tree item record, the tree style record and the line fills.
#include "ui/tree_items.h"

#include <plat/heap.h>
#include <plat/ole.h>

#include <atomic>
#include <new>

#include "ui/item_expandos.h"
#include "ui/text_out.h"

namespace {

// Raised in NewTreeViewItem and lowered in FreeTreeViewItem once the record check has passed, so
// it follows the stamped records.
std::atomic<std::size_t> g_treeItemsLive{0};

// Ties a short property name to the member of TreeStyle it fills, which lets ReadTreeStyles handle
// the blocks in one loop.
struct StyleBlockName {
  const char* name;
  ColorBlock TreeStyle::*block;
};
constexpr StyleBlockName kStyleBlocks[] = {
    {"color-fore", &TreeStyle::fore},
    {"color-back", &TreeStyle::back},
    {"color-item", &TreeStyle::item},
    {"color-item-selected", &TreeStyle::itemSelected},
    {"color-header-fore", &TreeStyle::headerText},
    {"color-header", &TreeStyle::header},
    {"color-header-selected", &TreeStyle::headerSelected},
    {"color-parent", &TreeStyle::parent},
    {"color-parent-selected", &TreeStyle::parentSelected},
    {"color-child", &TreeStyle::child},
    {"color-child-selected", &TreeStyle::childSelected},
    {"color-scroll-back", &TreeStyle::scrollBack},
    {"color-scroll", &TreeStyle::scroll},
    {"color-scroll-thumb", &TreeStyle::scrollThumb},
};

RECT Rect(LONG left, LONG top, LONG width, LONG height) { return RECT{left, top, left + width, top + height}; }

// A block without a first colour adds no fill, so that area keeps whatever is behind it. With
// alpha 64, a first colour of 0xFF102030 becomes 0x40102030; the second colour is left alone, and
// -1 keeps the first colour's own alpha.
void AddFill(std::vector<TreeLineFill>* fills, const RECT& rect, const ColorBlock& colors, int alpha = -1) {
  if (!colors.hasFirst) return;
  TreeLineFill fill;
  fill.rect = rect;
  fill.colors = colors;
  fill.alpha = alpha;
  if (alpha >= 0) fill.colors.first = (colors.first & 0x00FFFFFFu) | (static_cast<DWORD>(alpha) << 24);
  fills->push_back(fill);
}

}  // namespace

// Each reader function of the source may be missing, and its properties are then skipped. Line and
// insert-mark colours go back to the caller because they belong to the control, not to the style
// record.
TreeStyleControlColors ReadTreeStyles(TreeStyle* style, const TreeStyleSource& source) {
  TreeStyleControlColors out;
  if (!style) return out;
  DWORD number = 0;
  bool flag = false;
  if (source.number && source.number("style", &number)) style->style = number;
  if (source.flag && source.flag("flat", &flag)) style->flat = flag ? 1 : 0;
  if (source.number && source.number("round-corners", &number)) style->roundCorners = number;
  if (!source.text) return out;
  // One block serves both control colours. That works because ParseColorBlock writes its block
  // only when it answers true, and the colour is read only then.
  ColorBlock parsed;
  const std::string line = source.text("color-line");
  if (ParseColorBlock(line.c_str(), &parsed)) {
    out.hasLine = true;
    out.line = parsed.first;
  }
  const std::string mark = source.text("color-insertmark");
  if (ParseColorBlock(mark.c_str(), &parsed)) {
    out.hasInsertMark = true;
    out.insertMark = parsed.first;
  }
  for (const auto& entry : kStyleBlocks) {
    const std::string value = source.text(entry.name);
    // The answer can be ignored: an absent or blank property leaves the style's block as it was.
    ParseColorBlock(value.c_str(), &(style->*entry.block));
  }
  return out;
}

TreeViewItem* NewTreeViewItem(const TreeStyle* style) {
  void* block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(TreeViewItem));
  if (!block) return nullptr;
  // The record holds strings, so zeroed heap memory is not enough and the object must be
  // constructed in place.
  auto* record = new (block) TreeViewItem{};
  record->button = record->image = record->indent = 1;
  if (style) {
    record->flat = style->flat;
    // The order must match the TreeItemColor values, because TreeLineFills uses them as indexes
    // into the copied blocks.
    const ColorBlock* copies[kTreeItemColorBlocks] = {&style->item,           &style->itemSelected,
                                                      &style->header,         &style->headerText,
                                                      &style->headerSelected, &style->parent,
                                                      &style->parentSelected, &style->child,
                                                      &style->childSelected};
    // The blocks are copied by value, so a later change of the style does not reach items that
    // already exist.
    for (int i = 0; i < kTreeItemColorBlocks; ++i) record->colors[i] = *copies[i];
  }
  // Stamping comes after construction, which would otherwise wipe the header. Until then
  // IsTreeViewItemRecord does not accept the record.
  QORRecordStamp(record, QOR_TAG_TVITEM, nullptr, sizeof(TreeViewItem));
  ++g_treeItemsLive;
  return record;
}

void ApplyTreeItemOptions(TreeViewItem* record, const TreeItemOptions& options) {
  if (!record) return;
  record->children = options.children;
  record->button = options.button;
  record->image = options.image;
  record->indent = options.indent;
  record->isHeader = options.header;
  record->isParent = options.parent;
  record->isChild = options.child;
  record->fullLine = options.fullLine;
}

void DropTreeItemLayout(TreeViewItem* record) {
  if (!record) return;
  // The layout is released through the function stored beside it, so its type need not be known.
  // Clearing the pointer keeps a second call from freeing it again.
  if (record->textLayout && record->textLayoutFree) record->textLayoutFree(record->textLayout);
  record->textLayout = nullptr;
}

void FreeTreeViewItem(TreeViewItem* record) {
  if (!IsTreeViewItemRecord(record)) return;
  // The stamp goes first: if releasing the image list or the script values leads back here, the
  // record no longer counts as live and is not freed twice.
  QORRecordUnstamp(record);
  --g_treeItemsLive;
  DropTreeItemLayout(record);
  TimedItemDelete(record->links);
  record->links = nullptr;
  if (record->imageList) record->imageList->Release();
  record->imageList = nullptr;
  delete record->expandos;
  record->expandos = nullptr;
  // The object was constructed in place, so its destructor is run by hand to free the strings, and
  // the memory then goes back to the heap it came from.
  record->~TreeViewItem();
  HeapFree(GetProcessHeap(), 0, record);
}

bool IsTreeViewItemRecord(const void* record) {
  return QORIsTypedRecord(record, sizeof(TreeViewItem), QOR_TAG_TVITEM);
}

std::size_t TreeViewItemLiveCount() { return g_treeItemsLive.load(); }

// Only one item kind applies, tested in the order header, parent, child, ordinary item; a record
// with several flags set is drawn as the first that matches. Later fills lie over earlier ones.
std::vector<TreeLineFill> TreeLineFills(const TreeViewItem& record, const RECT& line, const TreeLineState& state,
                                        int* textBottomLoss) {
  std::vector<TreeLineFill> fills;
  if (textBottomLoss) *textBottomLoss = 0;
  const LONG width = line.right - line.left;
  const LONG height = line.bottom - line.top;
  // The strip is the bottom two pixels: a line from 0 to 20 has it from 18 to 20.
  const RECT strip = Rect(line.left, line.bottom - 2, width, 2);
  const ColorBlock* c = record.colors;
  if (record.isHeader) {
    if (!state.selected && record.flat) {
      AddFill(&fills, line, c[kTreeColorHeader], 64);
    } else if (!state.selected) {
      AddFill(&fills, strip, c[kTreeColorHeader]);
      AddFill(&fills, Rect(line.left, line.top, width / 2, height - 2), c[kTreeColorHeader]);
    } else if (record.flat) {
      AddFill(&fills, Rect(line.left, line.top, width, height - 2), c[kTreeColorHeaderSelected], 128);
      AddFill(&fills, strip, c[kTreeColorHeaderSelected]);
    } else {
      AddFill(&fills, strip, c[kTreeColorHeaderSelected], 128);
      AddFill(&fills, line, c[kTreeColorHeaderSelected]);
    }
  } else if (record.isParent) {
    // The leftmost 20 pixels stay unfilled, the width of one button column in TreeItemPartRects.
    const RECT body = Rect(line.left + 20, line.top, width - 20, height);
    // A closed, unselected parent gets no fill. An open one is filled if its first child has a
    // record, and takes the selected colour when that child is selected.
    if (state.selected)
      AddFill(&fills, body, c[kTreeColorParentSelected]);
    else if (state.expanded && state.firstChildHasRecord)
      AddFill(&fills, body, c[state.firstChildSelected ? kTreeColorParentSelected : kTreeColorParent]);
  } else if (record.isChild) {
    // A child also shows as selected when its parent item is, so the group reads as one block.
    const bool selected = state.selected || state.parentSelected;
    AddFill(&fills, Rect(line.left + 20, line.top, width - 20, height - 2),
            c[selected ? kTreeColorChildSelected : kTreeColorChild]);
    // The fill stops two pixels above the line's bottom, and the caller learns this so that it can
    // shorten the text area to match.
    if (textBottomLoss) *textBottomLoss = 2;
  } else {
    AddFill(&fills, line, c[state.selected ? kTreeColorItemSelected : kTreeColorItem]);
  }
  return fills;
}
