// Windows hosted in elements: the holder a behaviour's control lives in,
// showing and hiding a behaviour window with its holder, placing it over its
// element, and the dummy behaviours on the element's ancestors whose events
// keep every behaviour window of the container over its element.
#pragma once
#include "core/sharedhandle.h"

#include <plat/ole.h>
#include <plat/types.h>

class CQORElementBehavior;
struct QORBASECONTAINER;

// Control id of a holder, and of a tree view's scroll companion in it.
inline constexpr int kBehaviorHolderId = 4000;
inline constexpr int kTreeScrollCompanionId = 3000;

// A "STATIC" child of the parent (id 4000, hidden, size 0) carrying
// "CBEHAVIORREFCONTAINER" and "PAINTING::DEFAULT"; null when it cannot be made.
HWND CreateBehaviorRefContainer(HWND parent);
// Whether the window is such a holder (of this process).
bool IsBehaviorHolder(HWND window);
// Shows or hides the window and its holder parent; a tree's companion hears
// CMSG_WINDOWADJUSTRELATEDSCROLL first.
void ShowBehaviorWindow(bool show, HWND window);
// CMSG_WINDOWADJUSTRELATEDSCROLL of a control with a scroll companion (id
// 3000) in its parent: the control takes the parent's size and the
// companion is hidden (the controls here have no scroll bar of their own
// for it to stand over). With the parent hidden and show 0 only the
// companion is hidden.
void AdjustRelatedScroll(HWND window, WPARAM show);
// Moves and sizes the window (or its holder) over the element, in the
// coordinates of the holder's parent; unless shown is set the element and
// its ancestors must be shown. True when it moved or resized the window.
bool PlaceBehaviorWindow(HWND window, IDispatch* element, bool shown);
// Adds "#default#QORDummy" to the element and each ancestor that has a
// parent element (the root gets none).
void AddBehaviorToAncestors(CQORElementBehavior* behavior, IDispatch* element);
// Every behaviour of the container with a window: placed over its element
// and, with recheck, shown or hidden as its element and ancestors are.
void PlaceContainerBehaviorWindows(const SharedHandle<QORBASECONTAINER>& container, bool recheck);
