// The container's script object as page script sees it (window.external):
// the QORHS object, with the application group (application_group.h) and
// the include group. Its owner window is the container window.
#pragma once
#include "core/sharedhandle.h"

#include <plat/ole.h>

class CQORDispatchEx;
struct QORBASECONTAINER;

constexpr DISPID DISPID_QORHS_SETEXITCODE = 1008;
constexpr DISPID DISPID_QORHS_EXIT = 1009;

// A new QORHS object (one reference), owned by the container window.
CQORDispatchEx* NewInterimExternal(HWND containerWindow);

// Writes the page vocabulary (script classes and constants) into the
// container's current document: its window object and its script global
// object. 1 when it ran, 0 when the container is not usable.
int QORHSRegisterGlobals(SharedHandle<QORBASECONTAINER> container);
