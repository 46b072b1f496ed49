// The simulated vertical scroll bar of a script tree: a static beside the
// tree ("SCROLLBAR:SIMULATE" naming the tree) painted with the tree
// behaviour's scroll colours in place of the system's bar.
#pragma once
#include <plat/gdi.h>
#include <plat/types.h>
#include <plat/user.h>

#include <functional>

// The thumb of the tree's bar on a track of the height, as the system bar
// would place it between its two arrow buttons (SM_CYVSCROLL each): the
// thumb's top and bottom. False when the tree's content fits (no bar).
bool TreeScrollThumb(HWND tree, LONG trackHeight, LONG* top, LONG* bottom);

// Paints the bar of the tree over the client rectangle of the static: the
// background painter, then the track as a rounded rectangle with the
// behaviour's "color-scroll" fill ("color-scroll-back" behind it) and its
// "round-corners" radius, then the thumb over the full width from the
// thumb's top less SM_CXVSCROLL to its bottom plus SM_CXVSCROLL plus 20, with
// the "color-scroll-thumb" fill. Nothing is drawn while the tree's content
// fits. True when the bar was drawn.
bool PaintSimulatedScrollBar(HWND bar, HWND tree, HDC dc, const RECT& client,
                             const std::function<void(HDC dc)>& background);
