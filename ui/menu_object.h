// The QORMenu script class: constructing one makes a menu record; its
// methods add items and separators, show, clear and destroy the menu.
//
// Objects made for event handlers over an existing record do not own it: the
// record lives as long as the constructed object, and a handler that keeps
// such an object afterwards finds a dead menu (its methods answer 2).
#pragma once
#include "script/dispatch.h"

#include <plat/ole.h>
#include <plat/types.h>

constexpr DISPID DISPID_QORMENU_APPENDSTRING = 1;
constexpr DISPID DISPID_QORMENU_APPENDSEPARATOR = 2;
constexpr DISPID DISPID_QORMENU_APPENDSCRIPT = 3;
constexpr DISPID DISPID_QORMENU_INSERTSTRING = 4;
constexpr DISPID DISPID_QORMENU_INSERTSEPARATOR = 5;
constexpr DISPID DISPID_QORMENU_INSERTSCRIPT = 6;
constexpr DISPID DISPID_QORMENU_UPDATEITEM = 7;
constexpr DISPID DISPID_QORMENU_SELECTITEM = 8;
constexpr DISPID DISPID_QORMENU_REMOVEITEM = 9;
constexpr DISPID DISPID_QORMENU_SETPOSITION = 10;
constexpr DISPID DISPID_QORMENU_SETSELECTION = 11;
constexpr DISPID DISPID_QORMENU_SHOW = 12;
constexpr DISPID DISPID_QORMENU_TRACK = 13;
constexpr DISPID DISPID_QORMENU_ENUMITEMS = 14;
constexpr DISPID DISPID_QORMENU_RESET = 15;
constexpr DISPID DISPID_QORMENU_SENDINPUT = 16;
constexpr DISPID DISPID_QORMENU_DESTROY = 17;

namespace QORMenu {
HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD grfdex, DISPID* id);
HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepInfo, IServiceProvider* caller);
}  // namespace QORMenu

// A QORMenu object over an existing record (one reference) that does not own
// it, for passing the menu to event handlers; null when the id is stale.
CQORDispatchEx* QORMenuObjectForRecord(DWORD recordId, HWND owner);
// The registry id of the record behind a QORMenu object, 0 for anything else.
DWORD QORMenuRecordIdOf(CQORDispatchEx* object);

// Gives the page's QORMenu class these callbacks (QORHSSetClassCallbacks)
// and the router the tracker of the edit context menu.
void QORMenuInstallClass();
