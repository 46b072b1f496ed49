// Tracking a prepared menu: showing it at a point, the modal loop, opening
// sub-menus (by hover, Right or a press), activating items (sub-menus,
// callbacks, scripts, commands sent to a target window) and the menu events
// page script receives.
#pragma once
#include "ui/menu_records.h"

#include <plat/ole.h>
#include <plat/types.h>
#include <plat/user.h>

// Answers of page script to the menu events.
constexpr LONG kMenuActionContinue = 0x2001;
constexpr LONG kMenuActionCancel = 0x2002;
// Delivery option of the tracking events.
constexpr DWORD kMenuEventTrackOption = 0x200;
// The target "none": chosen commands come back only as the tracking result.
inline HWND MenuNoTarget() { return reinterpret_cast<HWND>(static_cast<INT_PTR>(-1)); }

// One menu event for the document of a container window.
struct MenuEvent {
  const char* name = nullptr;
  VARIANT* args = nullptr;  // in script order
  UINT count = 0;
  DWORD flags = 0;
  VARIANT* result = nullptr;     // given when the handler's value is used
  IDispatch* element = nullptr;  // the element the menu was tracked for, or null
};
// Delivers an event and answers the handler's code (kMenuActionContinue when
// it gave none). The default one calls the named function of the container's
// document through the installed window-event delivery.
using MenuEventProc = LONG (*)(HWND containerWindow, const MenuEvent& event);
MenuEventProc MenuSetEventProc(MenuEventProc proc);

// Fires an event on an element: the DOM event of that name with the list,
// as a script array, as the event object's attribute; the result receives
// the handler's answer.
// The HTML host installs its element-event firing; without it a menu that
// holds an element tells nobody.
struct JSARRAY;
using MenuElementEventProc = VARIANT_BOOL (*)(IDispatch* element, const WCHAR* event, const WCHAR* attribute,
                                              JSARRAY* list, VARIANT* result);
MenuElementEventProc MenuSetElementEventProc(MenuElementEventProc proc);

// The container window whose document receives the menu's events, or null.
HWND MenuGetContainer(const MenuRecord* record);

// Shows and tracks the menu at a screen point (-1, -1: the cursor) and
// answers the chosen command id (-1 none). target receives WM_COMMAND for
// chosen commands (null: the menu window, MenuNoTarget(): nobody). Track
// flags as kMenuTrack*; with kMenuTrackCalculateArea and an area result the
// menu is only placed and the result receives its area object. Without a
// container for the menu's event window nothing is tracked.
LONG QORTrackMenu(MenuRecord* record, LONG x, LONG y, HWND target, DWORD placementFlags, DWORD trackFlags,
                  VARIANT* areaResult, IDispatch* element);

// Tells page script how a tracking ended ("QOROnAfterTrackMenu": chosen
// command, its data, end reason, alignment, chosen item data); answers the
// handler's code.
LONG MenuFireAfterTrack(const MenuRecord* record);

// Acts on an entry of a menu's list box: opens a sub-menu (tracked nested),
// asks page script for a callback item's sub-menu, or chooses a command (a
// script item runs in the container, a command goes to the target). Refused
// (1, nothing done) while the menu is activating already. 0 when the record
// went away during the action.
BOOL MenuActivateItem(HWND listBox, LONG index, HWND target);

// A key, press or release acted on an entry (`key` VK_LEFT: only an item
// that opens a sub-menu). 1 when the action went on.
BOOL MenuItemAction(HWND listBox, UINT message, LONG index, int key);

// Makes an entry current after the cursor or a key moved (starting the hover
// timer that opens sub-menus); answers as MenuSelectIndex does.
BOOL MenuSelectIndex(HWND listBox, LONG index, int key);

// The list box's WM_TIMER: hides an open sub-menu the cursor left, opens the
// current item's sub-menu once the hover delay passed. Answers 1, 0 when the
// sub-menu is kept because the cursor heads for it.
LRESULT MenuListTimer(HWND listBox, UINT_PTR timerId);
