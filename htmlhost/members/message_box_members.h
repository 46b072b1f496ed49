// Page script's message boxes: the container group's QORMessageBox,
// QORGetMessageBoxInfo, QORGetMessageBoxReturnInfo and QORSetMessageBoxInfo,
// the "echo" and "prompt" classes, and the boxes' script callbacks.
#pragma once
#include "script/dispatch.h"

#include <plat/ole.h>

// A part of the container group (group-callback form): registers the four
// box members on construction; DISP_E_MEMBERNOTFOUND for other ids.
HRESULT QORMessageBoxMembers(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params,
                             VARIANT* result, EXCEPINFO* error, IServiceProvider* caller);

// Installs the echo and prompt classes, the delivery of the boxes' callbacks
// to the owner's container and the Id of box handles (process-wide).
void QORInstallMessageBoxMembers();
