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

// The page's QORHS script object for a container (one reference), owned by
// the container window; the classes and groups it reaches are installed
// first.
CQORDispatchEx* QORHSCreateScriptObject(HWND containerWindow);

// Writes the page vocabulary (script classes and constants) into the
// container's current document: its window object and its script global
// object. 1 when it ran, 0 when the container is not usable.
int QORHSRegisterGlobals(SharedHandle<QORBASECONTAINER> container);
