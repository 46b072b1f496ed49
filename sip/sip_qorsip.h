// The QORSIP script object: one CQORDispatchEx per script reference to a SIP
// transaction. The object holds only the transaction's registry id; every
// member reads or writes the transaction, its account root or its transport.
#pragma once
#include <plat/ole.h>
#include <plat/types.h>

#include <memory>

#include "script/dispatch.h"
#include "sip/sip_transaction.h"

// Result codes that QORSIP members answer.
constexpr LONG QORERROR_NOERROR = 0;
constexpr LONG QORERROR_INVALIDARGUMENT = 1;
constexpr LONG QORERROR_GENERALFAILURE = 2;
constexpr LONG QORERROR_OUTOFRANGE = 107;
constexpr LONG QORERROR_TRYAGAIN = 202;
constexpr LONG QORERROR_CANCELLED = 307;
constexpr LONG QORERROR_NOTACCEPTABLE = 501;
constexpr LONG QORERROR_NOTALLOWED = 504;

// How a member may be called (QORCALL_ bits) and what it is.
struct QORSIPMember {
  DISPID id;
  const WCHAR* name;
  DWORD kind;    // QORMEMBER_METHOD or QORMEMBER_PROPERTY
  DWORD served;  // QORCALL_METHOD, QORCALL_GET, QORCALL_PUT
};
// The member table in registration order, and its length.
const QORSIPMember* QORSIPMembers(size_t* count);

namespace QORSIP {
HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepInfo, IServiceProvider* caller);
// A new object (one reference) for the transaction, or null. An owner that is
// not a window is replaced by the window of the account's container.
CQORDispatchEx* CreateForTransaction(HWND owner, const SIPHandle& h);
}  // namespace QORSIP

// Transactions whose objects share a member table or whose account names a
// window (tests and diagnostics); an ended transaction leaves once no object
// of it is left.
size_t SIPScriptSideCount();

// The container window whose script owns an account (null when none).
void SIPSetAccountWindow(const SIPHandle& h, HWND window);
HWND SIPGetAccountWindow(const SIPHandle& h);

// Sets result to the object of h (VT_DISPATCH) or VT_NULL; false without a result.
bool SIPReturnTransactionObject(const SIPHandle& h, VARIANT* result);
// The transaction of a QORSIP object or of a script value holding one; empty otherwise.
SIPHandle SIPTransactionFromDispatch(CQORDispatchEx* object);
SIPHandle SIPTransactionFromScriptArg(const VARIANT* value);

struct SIPScriptTarget;
// The event target of an account made by script in the container of window:
// the container's script target, reached at each event; null when the window
// has no container.
std::shared_ptr<SIPScriptTarget> SIPContainerEventTarget(HWND window);

// Installs the QORSIP class of the page vocabulary and the handlers of the
// user agent; the removal takes the class away and stops the socket window.
void SIPInstallScriptClass();
void SIPRemoveScriptClass();

// Arguments of a member call: the positional count, positional argument i
// in script order (null past the end), and the value of a property put.
inline UINT SIPPositionalCount(const DISPPARAMS* p) {
  if (!p || !p->rgvarg) return 0;
  return p->cArgs > p->cNamedArgs ? p->cArgs - p->cNamedArgs : 0;
}
inline VARIANT* SIPArgAt(DISPPARAMS* p, UINT i) {
  return i < SIPPositionalCount(p) ? &p->rgvarg[p->cArgs - 1 - i] : nullptr;
}
inline VARIANT* SIPPutValue(DISPPARAMS* p) { return p && p->cArgs && p->rgvarg ? &p->rgvarg[0] : nullptr; }
// A boolean put: script's true (VT_BOOL, also by reference) or any non-zero number.
bool SIPPutBool(DISPPARAMS* p);

// The call, message and hold members: the exact argument count of one (-1
// when it has none), and the member itself (handled false for other ids).
int SIPCallMemberFixedCount(DISPID id);
HRESULT SIPCallMember(CQORDispatchEx* object, DISPID id, bool put, DISPPARAMS* params, VARIANT* result,
                      const SIPHandle& h, bool* handled);

// The media, device and recording members: the exact argument count of one
// (-1 when it has none), and the member itself (handled false for other ids).
int SIPMediaMemberFixedCount(DISPID id);
HRESULT SIPMediaMember(CQORDispatchEx* object, DISPID id, bool put, DISPPARAMS* params, VARIANT* result,
                       const SIPHandle& h, bool* handled);
