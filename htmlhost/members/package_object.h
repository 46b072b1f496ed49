// The package script class "QORPackage": page script creates, reads,
// changes and extracts packages through it. An object is bound to the
// package path given to `new`; its members open or create the package there.
#pragma once
#include "script/dispatch.h"

#include <plat/ole.h>

constexpr DISPID DISPID_QORPACKAGE_CREATE = 1;
constexpr DISPID DISPID_QORPACKAGE_OPEN = 2;
constexpr DISPID DISPID_QORPACKAGE_CLOSE = 3;
constexpr DISPID DISPID_QORPACKAGE_GETINFO = 4;
constexpr DISPID DISPID_QORPACKAGE_SETCUSTOM = 5;
constexpr DISPID DISPID_QORPACKAGE_ADDDATA = 6;
constexpr DISPID DISPID_QORPACKAGE_GETDATA = 7;
constexpr DISPID DISPID_QORPACKAGE_ADDFILE = 8;
constexpr DISPID DISPID_QORPACKAGE_ADDFOLDER = 9;
constexpr DISPID DISPID_QORPACKAGE_EXTRACT = 10;
constexpr DISPID DISPID_QORPACKAGE_GETCONTENT = 11;
constexpr DISPID DISPID_QORPACKAGE_SETCONTENT = 12;
constexpr DISPID DISPID_QORPACKAGE_ONEXTRACTERROR = 13;
constexpr DISPID DISPID_QORPACKAGE_SETPASSWORD = 14;
constexpr DISPID DISPID_QORPACKAGE_REMOVE = 15;
constexpr DISPID DISPID_QORPACKAGE_CHANGE = 16;

namespace QORPackage {
HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD grfdex, DISPID* id);
// new QORPackage(path) makes an instance bound to the path.
HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepInfo, IServiceProvider* caller);
}  // namespace QORPackage

// The extract-error event of packages held by script objects: calls the
// page's handler with [code, destination, item path, object] on the object's
// window and goes on when it answers true (or QORACTION_CONTINUE).
DWORD QORPackageScriptExtractError(DWORD cookie, DWORD code, const char* destination, const char* itemPath,
                                   void* owner);

// Gives the page's QORPackage class these callbacks (QORHSSetClassCallbacks)
// and installs the extract-error event.
void QORPackageInstallClass();
