// The QORThread script class: a page that runs in a hidden container on a
// UI thread of its own.
#pragma once
#include "script/dispatch.h"

namespace QORThreadObject {
// Own members first, then the names of the thread container's object (its
// RegisterInterface and the functions registered with it).
HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD grfdex, DISPID* id);
HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* error, IServiceProvider* caller);
}  // namespace QORThreadObject

// The window property of a thread's container window that names its
// QORThread object (QORIBC's ThreadObject reads it).
inline constexpr char kQORThreadObjectProperty[] = "QORTHREADOBJECT";

// Gives page script the QORThread class.
void QORThreadInstallClass();
