// Sharing across containers: object scopes (a script object of one
// container used from any other, with the event members added), forwarded
// interfaces (a page function exposed as a method of a container object and
// run on its owner's thread), the process-wide value store "QORHSGlobal" and
// the store "QORGlobal" shared by the windows under one top container.
#pragma once
#include "core/sharedhandle.h"
#include "script/dispatch.h"

#include <plat/ole.h>
#include <plat/types.h>
#include <plat/user.h>

struct QORBASECONTAINER;

namespace QORHSObjectScope {
// A scope over the object (one reference), made for the container; null for
// a null object or one without IDispatchEx.
CQORDispatchEx* Create(IDispatch* object, SharedHandle<QORBASECONTAINER> container);
HRESULT LookupName(CQORDispatchEx* scope, const WCHAR* name, DWORD grfdex, DISPID* id);
HRESULT Invoke(CQORDispatchEx* scope, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepInfo, IServiceProvider* caller);
}  // namespace QORHSObjectScope

// RegisterInterface and the forwarded DISPIDs of a container object: the
// target is the container whose page owns the forwarded functions.
HRESULT QORInvokeCrossThread(IServiceProvider* caller, CQORDispatchEx* object, DISPPARAMS* params, DISPID id,
                             WORD flags, VARIANT* result, SharedHandle<QORBASECONTAINER> target);
// Registers (register set) or removes the name as a forwarded member of the
// target object: the DISPID of the page function of that name in the
// object's container plus the forwarded base. 0, or 2 when the page has no
// such function (or, removing, the object no such member).
LONG QORRegisterForwardedMember(const WCHAR* name, BOOL registerName, CQORDispatchEx* target,
                                SharedHandle<QORBASECONTAINER> container);
// Removes the forwarded member of that name (exact case) from the object's
// member table, under the table's lock. False when the object has no such
// member or the member is not a forwarded one (it then stays).
bool RemoveForwardedMemberName(CQORDispatchEx* object, const WCHAR* name);

// Posts a member call of a native object to the window's thread and does not
// wait: there the object's member callback runs with copies of the arguments
// (objects by reference count), without a caller, and its result is
// dropped. False when the call cannot be posted.
bool QORPostMemberCall(CQORDispatchEx* object, DISPID id, WORD flags, const DISPPARAMS* params, HWND target);
// True while a posted member call runs on this thread.
bool QORRunningPostedMemberCall();
// A new QORGlobal object (one reference) over the member table of the top
// container of the window; null when that container is gone.
CQORDispatchEx* QORNewFamilyGlobalObject(HWND owner);

// The registered message of a forwarded call (lParam: the call's id).
UINT QORInvokeExMessage();
// Window-router steps of a container window: a forwarded call or a name
// lookup arrives (true when the message was one of these); the window goes
// away (its forwarded calls not yet run are dropped).
bool QORSharingWindowMessage(HWND window, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* answer);
void QORDiscardForwardedCalls(HWND window);
// Forwarded calls posted and not yet run or dropped (tests).
LONG QORForwardedCallCount();

// Installs the script classes QORHSObjectScope, QORHSGlobal and QORGlobal.
void QORInstallSharingClasses();
