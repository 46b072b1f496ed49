// Subclassing of a container window's child controls: they paint with the
// container's skin and their messages pass through the container window
// router first.
#pragma once
#include "ui/router.h"

#include <plat/types.h>
#include <plat/user.h>

// EnumChildWindows procedure (also called on one window): a window that is
// not a child ends the enumeration (0); one that already has its record is
// skipped (1). Otherwise, by class: a "STATIC" other than an icon, bitmap
// or frame becomes owner-drawn and notifying; a "BUTTON" owner-drawn; an
// "EDIT" is marked "TRANSPARENT" (and registered as its combo box's
// "EMBEDEDIT"); only the tab control with id 2001 is taken (it loses
// TCS_MULTILINE; another tab control ends the enumeration). Every window
// taken gains WS_CLIPSIBLINGS and WS_CLIPCHILDREN, its class loses the
// redraw styles, it is subclassed to the router once and its frame is
// applied again. Answers 1.
BOOL SubclassChildWindows(HWND window, LPARAM unused);
