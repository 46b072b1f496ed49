// Words, lists and geometry of the tree and list script controls: item
// option words, insert positions, state words, sub-item lists, colour
// blocks of the "-qor" styles, selection flags and the part rectangles of a
// tree line. Everything here works on texts and numbers only, so the script
// members, the painter and the hit test share one reading of each rule.
#pragma once
#include <plat/types.h>
#include <plat/gdi.h>
#include <plat/user.h>

#include <functional>
#include <string>
#include <vector>

// Tree item state bits of the control.
constexpr UINT kTreeStateSelected = 0x0002;
constexpr UINT kTreeStateCut = 0x0004;
constexpr UINT kTreeStateDropHilited = 0x0008;
constexpr UINT kTreeStateBold = 0x0010;
constexpr UINT kTreeStateExpanded = 0x0020;
constexpr UINT kTreeStateExpandedOnce = 0x0040;
constexpr UINT kTreeStateExpandPartial = 0x0080;

// List next-item flags and item state bits of the control.
constexpr UINT kListNextFocused = 0x0001;
constexpr UINT kListNextSelected = 0x0002;
constexpr UINT kListNextCut = 0x0004;
constexpr UINT kListNextDropHilited = 0x0008;
constexpr UINT kListNextAbove = 0x0100;
constexpr UINT kListNextBelow = 0x0200;
constexpr UINT kListNextToLeft = 0x0400;
constexpr UINT kListNextToRight = 0x0800;
constexpr UINT kListStateFocused = 0x0001;
constexpr UINT kListStateSelected = 0x0002;
constexpr UINT kListStateCut = 0x0004;
constexpr UINT kListStateDropHilited = 0x0008;

// Longest texts the controls hand back: tree item text as script reads it,
// tree item text as the painter reads it, list item text.
constexpr size_t kTreeTextReadMax = 2047;
constexpr size_t kTreePaintTextMax = 4095;
constexpr size_t kListTextMax = 511;
constexpr size_t kTreeSortTextMax = 1023;
constexpr size_t kListFontFaceMax = 131;
constexpr size_t kHeaderTextMax = 128;

// At most max characters of the text; null reads as empty.
std::string CutItemText(const char* text, size_t max);

// ---- tree ----

enum class TreeInsertAt { Handle, First, Last, Root, Sort };
// The position words "first", "last", "root" and "sort" (whole words, case
// as written); when several are present the later one in that order wins.
// A text without any of them is Handle (sibling 0).
TreeInsertAt TreeInsertPositionFromWords(const char* text);

// Item number from a script text: exactly "root" is 0 (the hidden root);
// otherwise the leading decimal digits, 0xFFFFFFFF when they overflow 32
// bits (a number that names no item, never the root).
DWORD TreeItemFromText(const char* text);

enum TreeChildren : DWORD { kTreeChildrenAuto = 0, kTreeChildrenNever = 1, kTreeChildrenAlways = 2 };

struct TreeItemOptions {
  DWORD children = kTreeChildrenAuto;  // "children:yes" always, else "children:no" never
  bool button = true;                  // cleared by "disable:button"
  bool image = true;                   // cleared by "disable:image"
  bool indent = true;                  // cleared by "indent:no"
  bool header = false;                 // "header:yes"
  bool parent = false;                 // "parent:yes"
  bool child = false;                  // "child:yes"
  bool fullLine = false;               // "fullline:yes"
};
TreeItemOptions ParseTreeItemOptions(const char* words);

// "children" property word: "no" never, "yes" always, anything else automatic.
DWORD TreeChildrenFromWord(const char* word);

// State words of Set "itemstate": the named ones of "bold", "cut",
// "drophilited", "expanded", "expandparcial" and "selected" are set, the
// other five cleared; the mask never holds the expanded-once bit.
struct TreeStateChange {
  UINT state = 0;
  UINT mask = 0;
};
TreeStateChange TreeStateFromWords(const char* words);
// Get "itemstate": "cut drophilited expanded expandedonce expandparcial
// selected" for the set bits, in that order, one blank apart.
std::string TreeStateWords(UINT state);

// Button, image and text rectangles of a tree line at an indentation level;
// a cleared flag leaves its rectangle empty.
struct TreeItemParts {
  RECT button{};
  RECT image{};
  RECT text{};
};
TreeItemParts TreeItemPartRects(const RECT& line, int level, bool button, bool image);

// Automatic sort: the first 1023 characters of both texts compared without
// case (Windows-1252 letters folded); negated when descending.
int CompareTreeTexts(const char* a, const char* b, bool descending);

// Orders a snapshot of item numbers by a caller's compare (a script
// function that may answer inconsistently or change the tree meanwhile).
// A merge sort, so any answers give a permutation; items for which alive
// answers false by the end are left out of the result.
std::vector<DWORD> SortItemSnapshot(std::vector<DWORD> items, const std::function<int(DWORD, DWORD)>& compare,
                                    const std::function<bool(DWORD)>& alive);

// ---- colour blocks of the "-qor" styles ----

struct ColorBlock {
  DWORD hasFirst = 0;
  DWORD first = 0;
  DWORD hasSecond = 0;
  DWORD second = 0;
  DWORD gradientMode = 0;
};
// One colour, or two separated by a blank, each read by the colour parser
// with its " a", " l" and " g" suffixes. An empty or absent text answers
// false and leaves the block as it was.
bool ParseColorBlock(const char* text, ColorBlock* block);

// Script colour 0xRRGGBB and the control's 0x00BBGGRR, both ways.
inline DWORD SwapRedBlue(DWORD color) {
  return ((color >> 16) & 0xFF) | (color & 0xFF00) | ((color & 0xFF) << 16);
}

// ---- list ----

// Sub-item texts: split at commas outside double quotes; each element
// trimmed of blanks, then one leading and one trailing double quote removed.
// An empty or absent text has no sub-items.
std::vector<std::string> SplitSubItemTexts(const char* text);

struct ListItemOptions {
  bool checkBox = false;  // "checkbox"
  bool checked = false;   // "checked"
};
ListItemOptions ParseListItemOptions(const char* words);

// Script selection flags (2 above, 4 below, 8 left, 16 right, 32 cut,
// 64 drop-highlighted, 128 focused, 256 selected) as next-item flags.
UINT ListNextFlagsFromScript(DWORD flags);
// Script state bits (1 cut, 2 drop-highlighted, 4 focused, 8 selected) as
// item state bits.
UINT ListStateFromScript(DWORD bits);

// View of SetMode: 1 report, 2 icon, 3 small icon, 4 list, else icon.
enum class ListView { Icon, Report, SmallIcon, List };
ListView ListViewFromMode(LONG mode);

// Width and height of the small image list an item needs: an image list's
// frame width + 2 (+18 with a check box) by 16; without one 20 by 16 for a
// check box; {0, 0} when the item needs no column.
SIZE ListImageColumnFor(bool hasImageList, int frameWidth, bool checkBox);
