// The list script classes "QORList" and "QORBinaryList". One callback pair
// serves both: a QORList keeps its items in insertion order and names each
// by an identifier text; a QORBinaryList keeps them sorted by a text key that
// script gives. Each item carries up to 16 script values. Every member takes
// the list's re-entrant lock; script can hold it across calls (Lock, TryLock,
// Release) to make a sequence atomic against other threads.
#pragma once
#include "script/dispatch.h"

#include <plat/ole.h>

constexpr DISPID DISPID_QORLIST_LOCK = 1;
constexpr DISPID DISPID_QORLIST_TRYLOCK = 2;
constexpr DISPID DISPID_QORLIST_RELEASE = 3;
constexpr DISPID DISPID_QORLIST_ADDFIRST = 4;  // also AddToken
constexpr DISPID DISPID_QORLIST_ADDLAST = 5;
constexpr DISPID DISPID_QORLIST_INSERT = 6;
constexpr DISPID DISPID_QORLIST_CHANGE = 7;
constexpr DISPID DISPID_QORLIST_JOIN = 8;
constexpr DISPID DISPID_QORLIST_GET = 9;
constexpr DISPID DISPID_QORLIST_FIND = 10;
constexpr DISPID DISPID_QORLIST_REMOVE = 11;
constexpr DISPID DISPID_QORLIST_CLEARALL = 12;
constexpr DISPID DISPID_QORLIST_LENGTH = 13;
constexpr DISPID DISPID_QORLIST_SEQUENCE = 14;
constexpr DISPID DISPID_QORLIST_INCREFCOUNTER = 15;
constexpr DISPID DISPID_QORLIST_DECREFCOUNTER = 16;
constexpr DISPID DISPID_QORLIST_REFCOUNTER = 17;

namespace QORList {
HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD grfdex, DISPID* id);
// new QORList([caseSensitive]) / new QORBinaryList([caseSensitive]); more
// than one argument fails with DISP_E_BADPARAMCOUNT.
HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepInfo, IServiceProvider* caller);
}  // namespace QORList

// Gives the page's QORList class (and so QORBinaryList) these callbacks.
void QORListInstallClass();
