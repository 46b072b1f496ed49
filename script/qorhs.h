// The container's system API as page script sees it (window.external): one
// "QORHS" object per container window. Its members are split into groups;
// the system group is answered here, the others by group callbacks that
// their subsystems install. Also the shared conventions of every member
// (call form, argument count, argument order).
#pragma once
#include "script/dispatch.h"

#include <plat/ole.h>

// The DISPIDs this object answers itself or names without a group.
constexpr DISPID DISPID_QORHS_GETVERSION = 1000;
constexpr DISPID DISPID_QORHS_GETENVIRONMENTDATA = 10000;
constexpr DISPID DISPID_QORHS_SETDEBUGMETHOD = 1049;
constexpr DISPID DISPID_QORHS_GETDEBUGMETHOD = 1051;

// The member groups other than the system group, in the order they are asked.
enum QORHSGroup : int {
  QORHS_GROUP_APPLICATION = 0,
  QORHS_GROUP_INCLUDE,
  QORHS_GROUP_CONTAINER,
  QORHS_GROUP_BROWSER,
  QORHS_GROUP_WINDOW,
  QORHS_GROUP_FILESYSTEM,
  QORHS_GROUP_SOUND,
  QORHS_GROUP_COUNT
};

// Installs (null removes) a group's callback, process-wide; answers the
// previous one. A group callback has the invoke-callback form: on the
// construct notification (object->inCallback() == QORDISPEX_CONSTRUCTING)
// it registers its names in the object's table; for a DISPID it does not
// own it answers DISP_E_MEMBERNOTFOUND. Groups without a callback register
// nothing and decline every call.
QORInvokeProc QORHSSetGroupCallback(QORHSGroup group, QORInvokeProc callback);

// Adds a part of the system group (a callback of the group-callback form),
// process-wide, asked after the object's own members and before the other
// groups; adding a part twice keeps one. False when no slot is left.
bool QORHSAddSystemPart(QORInvokeProc part);

// What the object needs to know about the container of its owner window.
struct QORHSContainerState {
  bool present = false;  // a container owns the window
  bool usable = false;   // it takes calls (not closing)
  DWORD flags = 0;       // its WB_ flags
};
using QORHSContainerProbe = bool (*)(HWND owner, QORHSContainerState* state);
// Installs (null removes) the probe the container fills, process-wide.
QORHSContainerProbe QORHSSetContainerProbe(QORHSContainerProbe probe);

// True when the container of the owner window exists and takes calls (what
// every group checks before it runs a member).
bool QORHSContainerUsable(HWND owner);

// A new QORHS object (one reference) owned by the container window, its
// members registered. Null when it cannot be made.
CQORDispatchEx* QORHSCreateObject(HWND containerWindow);

// The two callbacks of the object (exposed for tests).
HRESULT QORHSLookupName(CQORDispatchEx* object, const WCHAR* name, DWORD grfdex, DISPID* id);
HRESULT QORHSInvoke(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                    EXCEPINFO* error, IServiceProvider* caller);

// ---- the member conventions ----

// The arguments that script wrote (named ones such as DISPID_THIS excluded).
UINT QORHSArgCount(const DISPPARAMS* params);
// Argument i in script order; null when absent. An argument passed as null
// or left out reads as absent (the member's default applies).
const VARIANT* QORHSArg(const DISPPARAMS* params, UINT i);
// The checks every member makes before it runs: called as a method
// (otherwise DISP_E_MEMBERNOTFOUND, so the call goes on to the other groups)
// and with minCount..maxCount arguments (otherwise DISP_E_BADPARAMCOUNT).
// S_OK: the member runs.
HRESULT QORHSCheckCall(WORD flags, const DISPPARAMS* params, UINT minCount, UINT maxCount);
// A VT_I4 result (the result may be null).
void QORHSReturnInt(VARIANT* result, LONG value);
