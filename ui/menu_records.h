// Popup-menu records: the menu record with its ordered items, the item flags
// and the keyword syntax of item options, insertion, separator tidying, the
// process-wide automatic item ids and the current popup menu.
//
// Menu records are known by registry ids (0x40000001, 0x40000002, ... never
// reused during a run, and apart from the automatic item ids): a sub-menu
// item's id and anything outside the record that names a menu carries the
// id, never the address, so a stale id resolves to nothing.
#pragma once
#include <plat/ole.h>
#include <plat/types.h>
#include <plat/user.h>

#include <memory>
#include <string>
#include <vector>

struct QORTextOutRecord;

// Item flags.
constexpr DWORD kMenuUnselectable = 0x1;
constexpr DWORD kMenuDisabled = 0x2;
constexpr DWORD kMenuBold = 0x4;
constexpr DWORD kMenuSeparator = 0x10;
constexpr DWORD kMenuTitleSeparator = 0x20;
constexpr DWORD kMenuSubMenu = 0x40;
constexpr DWORD kMenuColorItem = 0x100;
constexpr DWORD kMenuCallback = 0x200;
constexpr DWORD kMenuAscending = 0x2000;
constexpr DWORD kMenuDescending = 0x4000;
constexpr DWORD kMenuChecked = 0x8000;
constexpr DWORD kMenuLargeIcon = 0x10000;
constexpr DWORD kMenuNoIconArea = 0x80000;
constexpr DWORD kMenuTitleDescription = 0x100000;
constexpr DWORD kMenuNoMarkArea = 0x200000;
constexpr DWORD kMenuNoMargins = 0x400000;
constexpr DWORD kMenuMessageItem = 0x40000000;

// Every flag an option text can set.
constexpr DWORD kMenuKeywordFlags = kMenuUnselectable | kMenuDisabled | kMenuBold | kMenuTitleSeparator |
                                    kMenuSubMenu | kMenuColorItem | kMenuCallback | kMenuAscending |
                                    kMenuDescending | kMenuChecked | kMenuLargeIcon | kMenuNoIconArea |
                                    kMenuTitleDescription | kMenuNoMarkArea | kMenuNoMargins;

// Names and class names keep at most this many characters.
constexpr size_t kMenuNameMax = 260;
// Insertion position meaning "at the end".
constexpr LONG kMenuAtEnd = 0x7FFFFFFF;
// Width or height setting meaning "from content".
constexpr LONG kMenuSizeFromContent = -1;

// End reasons of a modal tracking.
constexpr DWORD kMenuEndOutsidePress = 1;
constexpr DWORD kMenuEndEscape = 2;
constexpr DWORD kMenuEndHidden = 4;
constexpr DWORD kMenuEndBackToParent = 16;

// Track flags.
constexpr DWORD kMenuTrackTakeFocus = 1;
constexpr DWORD kMenuTrackCalculateArea = 2;
constexpr DWORD kMenuTrackNoModal = 4;
constexpr DWORD kMenuTrackVisible = 8;

struct MenuItem {
  MenuItem() = default;
  MenuItem(const MenuItem&) = delete;
  MenuItem& operator=(const MenuItem&) = delete;
  ~MenuItem();
  HWND editWindow = nullptr;      // reserved for an in-item edit control
  IUnknown* imageList = nullptr;  // image-list object, held with a reference; null for the skin's images
  LONG iconIndex = -1;        // -1 none; 10000 the program's own small icon
  LONG id = 0;                // command id, or the registry id of the sub-menu for a "sub-menu" item
  DWORD flags = 0;
  DWORD textWidth = 0;  // measured at placement
  DWORD height = 0;     // measured at placement
  DWORD lastDrawState = 0xFFFFFFFFu;
  void* layoutCache = nullptr;  // the painter's rendered text, kept while the draw state stays
  // The link items of the rendered text and their hover (heap, made by the
  // painter); kept across draw states, freed with the caches and the item.
  QORTextOutRecord* links = nullptr;
  std::string text;    // after the expansion of global variables
  std::string data;    // empty: no data
  std::string script;  // empty: no script
};

struct MenuRecord {
  DWORD id = 0;  // registry id
  std::string name;
  std::string className;
  HWND eventWindow = nullptr;
  HWND menuWindow = nullptr;
  HWND owningMenuWindow = nullptr;
  LONG chosenCommand = -1;
  std::string chosenCommandData;
  std::string chosenItemData;
  DWORD openSubMenu = 0;   // registry id of the open sub-menu
  DWORD parentMenu = 0;    // registry id of the parent menu
  DWORD attachedMenu = 0;  // registry id of a menu constructed with this one as owner
  std::vector<std::unique_ptr<MenuItem>> items;
  UINT_PTR hoverTimer = 0;
  LONG indexInParent = -1;
  DWORD buttonPressed = 0;
  POINT lastMouse{};
  DWORD cursorSetting = 0;
  LONG widthSetting = kMenuSizeFromContent;
  LONG heightSetting = kMenuSizeFromContent;
  DWORD arrowLimit = 30;
  LONG listWidth = 0;
  DWORD alignment = 0;
  LONG currentIndex = -1;
  DWORD lastActivationTick = 0;
  DWORD tracked = 0;
  DWORD madeByCallback = 0;
  DWORD stateFlags = 0;  // bit 0: pushed left of the anchor
  POINT subMenuAnchor{};
  DWORD lastAction = 0;
  LONG hoverStart = -1;
  DWORD subMenuJustOpened = 0;
  DWORD activating = 0;
  DWORD sticky = 0;
  DWORD shadow = 0;
  DWORD arrowsShown = 0;
  RECT content{};
  POINT position{};
  POINT anchor{};  // the point the tracking placed the menu at
  DWORD placementFlags = 0;  // bit 1: open above the anchor
  DWORD trackFlags = 0;
  DWORD endReason = 0;
  IDispatch* element = nullptr;  // menu events go to it as DOM events; held with a reference
};

// Flags of an option text: each keyword found as a whole list word
// (case-insensitive); "descending" wins over "ascending". Null gives 0.
DWORD MenuParseItemKeywords(const char* optionText);

// A new record in the registry with its id; names are cut at 260 characters.
// Null or negative settings other than -1 stay maxima; -1 is "from content".
MenuRecord* MenuRecordCreate(const char* name, const char* className, HWND eventWindow, LONG widthSetting,
                             LONG heightSetting);
// Leaves the registry, clears the items and frees the record; a stale or
// null id does nothing.
void MenuRecordFree(DWORD id);
// The live record of an id, or null.
MenuRecord* MenuRecordFromId(DWORD id);
// The record of a "VMENUWINDOW" window property value, checked: null unless
// the window is of this process and the value names a live record.
MenuRecord* MenuRecordFromWindow(HWND menuWindow);
// Records alive now (for checks that nothing leaks).
size_t MenuRecordCount();

// Hides the menu window and frees every item. Returns 1.
BOOL MenuClearItems(MenuRecord* record);
// Forgets the current item, the draw states and the rendered text layouts.
void MenuResetItemCaches(MenuRecord* record);
// How the painter's text layouts are freed (installed with the painter).
void MenuSetLayoutCacheFree(void (*release)(void* layout));
// Frees the item's text layout (nothing without one).
void MenuFreeLayoutCache(MenuItem* item);

// Inserts an item at the position (0 the head; the count or more the tail).
// Implied bits: title separator adds unselectable and bold, disabled and
// separator add unselectable. The text is expanded for global variables;
// the image list, when given, is held with a reference.
// Returns 1, 0 for a null record.
BOOL MenuInsertItem(DWORD flags, IUnknown* imageList, MenuRecord* record, LONG id, const char* text,
                    const char* script, LONG position, LONG iconIndex, const char* data);
// A separator with the label as its text.
BOOL QORMenuInsertFlaggedItem(MenuRecord* record, const char* label, LONG position);
BOOL MenuAppendCommand(const char* text, MenuRecord* record, LONG id);

// Removes doubled separators (a title separator wins over a plain one; of two
// titles the second stays), then a trailing and a leading plain separator.
void MenuTidySeparators(MenuRecord* record);

// The next automatic item id, shared by every menu of the process (first 1).
LONG MenuNextAutoId();

// The menu window that HidePopupMenu hides.
void MenuSetCurrentPopup(HWND menuWindow);
HWND MenuCurrentPopup();
// Hides the current popup menu unless the window's top-level window carries
// "IGNOREHIDEPOPUPMENU" (0, nothing changes). 0 when there is no current
// popup menu with a live record; a sticky menu stays shown. Otherwise 1.
BOOL HidePopupMenu(HWND window);
