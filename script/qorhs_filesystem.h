// The file-system group of the QORHS object: file streams, whole text files,
// file conversions (encipherment, base64), single files, paths, attributes,
// shortcuts, folders and folder listings.
#pragma once
#include "script/dispatch.h"

#include <plat/ole.h>

// The group callback (registers the group's names on the construct call).
HRESULT QORHSInvokeFileSystemGroup(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO* error, IServiceProvider* caller);
// Installs the callback as the QORHS object's file-system group.
void QORHSInstallFileSystemGroup();
