// The page's global vocabulary: the script classes and the named constants
// that a document of a container allowing the API sees, written into the
// document's window object and its script global object.
#pragma once
#include "script/dispatch.h"

#include <plat/ole.h>

#include <cstddef>

// The names are written with the namespace writes of script/injection.h
// (QORGlobalAddInt, QORGlobalAddString, QORGlobalAddObject).

// One named constant: a number (VT_UI4) or, when text is set, a text.
struct QORGlobalConstant {
  const char16_t* name;
  DWORD value;
  const char* text;
};
// Every constant in writing order; windowCount of them go to the window
// object, the rest to the script global object.
const QORGlobalConstant* QORGlobalConstants(std::size_t* count, std::size_t* windowCount);

// The callbacks of a script class, installed by the subsystem that builds
// it (by object name, e.g. u"QORList"; QORBinaryList uses QORList's). A
// class without callbacks gets a class object whose construction answers
// E_NOTIMPL.
void QORHSSetClassCallbacks(const char16_t* objectName, QORLookupNameProc lookup, QORInvokeProc invoke);

// Writes the window-object names (when window is set) and the script-object
// names (when script is set) with new class objects owned by owner.
void QORHSWriteGlobals(HWND owner, IDispatchEx* window, IDispatchEx* script);
