// The container's script object as page script sees it (window.external),
// with the two application members that the first container needs: the exit
// code and the exit. Its owner window is the container window.
#pragma once
#include <plat/ole.h>

class CQORDispatchEx;

constexpr DISPID DISPID_QORHS_SETEXITCODE = 1008;
constexpr DISPID DISPID_QORHS_EXIT = 1009;

// A new object (one reference) named "QORHS", owned by the container window.
CQORDispatchEx* NewInterimExternal(HWND containerWindow);
