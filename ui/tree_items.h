// The item record of the tree-view script control, the style record of the
// tree behaviour with its "-qor" colour styles, and the background fills of
// a tree line by item type and selection.
#pragma once
#include <plat/types.h>
#include <plat/user.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/record.h"
#include "ui/tree_list_words.h"

struct IUnknown;
class ItemExpandos;
struct QORTextOutRecord;

// Image index that draws the program's own small icon instead of a frame.
constexpr LONG kTreeProgramIconIndex = 10000;

// Style record of a tree behaviour; all blocks start empty.
struct TreeStyle {
  DWORD style = 0;
  DWORD flat = 0;
  ColorBlock fore;
  ColorBlock back;
  ColorBlock item;
  ColorBlock itemSelected;
  ColorBlock header;
  ColorBlock headerText;
  ColorBlock headerSelected;
  ColorBlock parent;
  ColorBlock parentSelected;
  ColorBlock child;
  ColorBlock childSelected;
  ColorBlock scrollBack;
  ColorBlock scroll;
  ColorBlock scrollThumb;
  DWORD roundCorners = 0;
};

// Where the style reader finds the element's properties, by short name
// ("color-item"): the caller builds the full "-qor-<state>-" name and reads
// the element. number and flag answer false when the property is absent.
struct TreeStyleSource {
  std::function<bool(const char* name, DWORD* value)> number;
  std::function<bool(const char* name, bool* value)> flag;
  std::function<std::string(const char* name)> text;  // empty = not given
};

// Control colours that the styles hand to the tree itself.
struct TreeStyleControlColors {
  bool hasLine = false;
  DWORD line = 0;  // parsed colour (ARGB)
  bool hasInsertMark = false;
  DWORD insertMark = 0;
};

// Reads every style property; absent or empty ones leave their value.
TreeStyleControlColors ReadTreeStyles(TreeStyle* style, const TreeStyleSource& source);

// The nine colour blocks an item copies when it is added, in record order.
constexpr int kTreeItemColorBlocks = 9;
enum TreeItemColor {
  kTreeColorItem,
  kTreeColorItemSelected,
  kTreeColorHeader,
  kTreeColorHeaderText,
  kTreeColorHeaderSelected,
  kTreeColorParent,
  kTreeColorParentSelected,
  kTreeColorChild,
  kTreeColorChildSelected,
};

struct TreeViewItem {
  QORRecordHeader header;  // "+QORTVITEM"
  DWORD item;              // the item's number in the control
  ItemExpandos* expandos;  // named script values, made on first use
  void* textLayout;        // cached markup layout, freed by textLayoutFree
  void (*textLayoutFree)(void*);
  QORTextOutRecord* links;  // the link items of the drawn text (made at its first paint)
  DWORD isRoot;
  DWORD isSpacer;
  DWORD itemAsImage;
  DWORD flat;
  std::string description;
  std::string custom;
  ColorBlock colors[kTreeItemColorBlocks];
  IUnknown* imageList;  // reference held by the record, may be null
  LONG imageIndex;
  DWORD button;  // 1 by default
  DWORD image;   // 1 by default
  DWORD indent;  // 1 by default
  DWORD isHeader;
  DWORD isParent;
  DWORD isChild;
  DWORD fullLine;
  DWORD groupSelected;
  DWORD children;  // TreeChildren
  LONG height;
};

// A new record (registered and tagged) with the style's nine colour blocks
// and flat flag, or all empty without a style.
TreeViewItem* NewTreeViewItem(const TreeStyle* style);
// Takes over the option words of AddItem.
void ApplyTreeItemOptions(TreeViewItem* record, const TreeItemOptions& options);
// Releases the image list and the cached layout and frees the record; null
// and records already freed are ignored, so each is freed exactly once.
void FreeTreeViewItem(TreeViewItem* record);
// Discards the cached text layout (the item text changed).
void DropTreeItemLayout(TreeViewItem* record);
// True for a live TreeViewItem only (registry and tag).
bool IsTreeViewItemRecord(const void* record);
// Records alive in the process.
std::size_t TreeViewItemLiveCount();

// One fill of a tree line's background: a rectangle and the colours, with
// the first colour's alpha replaced when alpha is 0..255 (else kept).
struct TreeLineFill {
  RECT rect;
  ColorBlock colors;
  int alpha = -1;
};

// What the line's item looks like to the painter.
struct TreeLineState {
  bool selected = false;            // selected, or its group-selected flag is set
  bool expanded = false;
  bool parentSelected = false;      // a child item whose parent item is selected
  bool firstChildSelected = false;  // an expanded parent item whose first child is selected
  bool firstChildHasRecord = true;
};

// The fills of a line (already narrowed or lowered by the caller), in
// painting order. *textBottomLoss is set to 2 for child items.
std::vector<TreeLineFill> TreeLineFills(const TreeViewItem& record, const RECT& line, const TreeLineState& state,
                                        int* textBottomLoss);

// One line of a tree as its painter sees it.
struct TreePaintItem {
  TreeViewItem* record = nullptr;  // the layout cache lives here
  const char* text = nullptr;      // the painter reads its first 4095 characters
  RECT line{};                     // in control coordinates
  int level = 0;                   // indentation level
  TreeLineState state;
  bool hasChildren = false;  // from the record's children field and child count
  bool verticalScrollBar = false;
};
