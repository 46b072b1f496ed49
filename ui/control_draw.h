// Painting entry points shared by window procedures (the device context a
// paint message brings), the state a control paints in, and the list and
// tree item helpers of the painters.
#pragma once
#include <plat/gdi.h>
#include <plat/treeview.h>
#include <plat/types.h>
#include <plat/user.h>

#include "core/sharedhandle.h"

#ifndef WM_PRINT
#define WM_PRINT 0x0317u
#endif

// The DC to paint a message with, and in *rect what of it needs painting:
// WM_PAINT BeginPaint's DC and paint rectangle; WM_NCPAINT the window DC
// (cut to the update region of wParam when it is a region, not 0 or 1) and
// its clip box; WM_ERASEBKGND the DC in wParam and its clip box; WM_PRINT
// and WM_PRINTCLIENT DefWindowProc first, then the DC in wParam and its clip
// box. Null for any other message.
HDC BeginPaintForMessage(UINT message, HWND window, WPARAM wParam, LPARAM lParam, PAINTSTRUCT* paint, RECT* rect);
// WM_NCPAINT: releases the DC, clears the holder, 1. Otherwise 1 for
// WM_ERASEBKGND and 0 else (EndPaint is the caller's after WM_PAINT).
int EndPaintForMessage(UINT message, HDC* holder, HWND window);

// 1 when the window is under the cursor, 2 instead when it carries "CLICKED"
// or "PUSHED"; plus 0x20000000 with the focus and 0x10000000 when disabled.
constexpr DWORD kControlHot = 1, kControlPushed = 2, kControlFocused = 0x20000000, kControlDisabled = 0x10000000;
DWORD GetControlDrawState(HWND window);

// Invalidates an entry's rectangle without erasing.
void ListBoxInvalidateItem(int index, HWND listBox);
// Nothing for -1; else the item's bounds widened 10 pixels to the left.
void ListViewInvalidateItem(int index, HWND listView);
// The whole row of the item; false when the item has no rectangle.
bool TreeViewInvalidateItem(HTREEITEM item, HWND treeView);
// The item record of the list-view item under the cursor when the cursor
// lies in the 16 by 16 square at the top-left of the item's icon and the
// record has a check box; else null.
struct ListViewItem;
ListViewItem* ListViewHitTestAtCursor(HWND listView);
// From the item up through its parents: the first item data that is a
// script item record ("+QORTVITEM", first form) or a data row record
// ("+QORTVDATA", second form); rows of the other kind are climbed over.
// Null item data answers null; so do item data of neither kind, an item that
// cannot be read and the top reached without a match.
struct TreeViewItem;
struct TreeViewDataItem;
TreeViewItem* TreeViewFindItemRecord(HTREEITEM item, HWND treeView);
TreeViewDataItem* TreeViewFindItemRecord2(HTREEITEM item, HWND treeView);
// The tree's "ITEM::ROOT" property.
HTREEITEM TreeViewGetRootItem(HWND treeView);
// The last item from the first visible one whose row lies inside the client
// area, and its row; null for an empty tree.
HTREEITEM TreeViewLastVisibleItem(HWND treeView, RECT* row);

// Destroys the base window's tooltip (directly on its own thread, else by
// posting "CMSG_DESTROYWND") and takes a docked window ("QORAPPBAR") off the
// shell's app-bar list.
struct QORBASEWINDOW;
void WindowDestroyToolTipAndAppBar(QORBASEWINDOW* base);

// The browser container of the window or of its nearest owner whose base
// window links one; else that of the application's main container window.
// An empty handle when none has one.
struct QORBASECONTAINER;
SharedHandle<QORBASECONTAINER> FindOwnerContainer(HWND window);

// The screen-blank overlay's dialog procedure: takes and gives back the
// device context of every paint message without drawing (1); 0 otherwise.
INT_PTR BlankScreenDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
