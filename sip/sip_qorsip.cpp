/*
 * Gives page script dispatch objects for SIP accounts and for the transactions based on them, and
 * carries account events back to script. Calls arrive at Invoke, which handles object setup and
 * teardown, then construction, then member calls; a member call resolves the object's stored
 * registry id to a transaction, checks the call against the member table and offers it to a chain
 * of member groups until one claims it. Objects of one transaction are tied together by a
 * process-wide map, used under one lock, that holds their shared expando table and the account's
 * window. Events go the other way: a container target turns their arguments into variants,
 * wrapping transactions in new objects. The class has to be installed before script can construct
 * anything.
 */
#include "sip/sip_qorsip.h"
#include "sip/sip_session.h"

#include <plat/heap.h>
#include <plat/records.h>
#include <plat/sync.h>
#include <plat/user.h>
#include <plat/winsock.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/netaddr.h"
#include "core/text.h"
#include "core/variant.h"
#include "ui/container_record.h"
#include "script/member_table.h"
#include "script/qorhs_globals.h"
#include "script/return_data.h"
#include "script/variant_bridge.h"
#include "services/sockhelp.h"
#include "sip/sip_destroy.h"
#include "sip/sip_events.h"
#include "sip/sip_listener.h"
#include "sip/sip_options.h"
#include "sip/sip_refer.h"
#include "sip/sip_register.h"
#include "sip/sip_socket.h"
#include "sip/sip_start.h"
#include "sip/sip_state.h"
#include "sip/sip_text.h"

namespace {

// Invoke goes by these served bits, not by the member's kind. ConnectionInfo is a kMethod served
// as G, so it answers a property get and refuses a call flagged only DISPATCH_METHOD;
// VESetMicrophoneDevice is a kProp served as M and needs DISPATCH_METHOD.
constexpr DWORD M = QORCALL_METHOD;
constexpr DWORD G = QORCALL_GET;
constexpr DWORD P = QORCALL_PUT;
constexpr DWORD kMethod = QORMEMBER_METHOD;
constexpr DWORD kProp = QORMEMBER_PROPERTY;

// Registration order; "IsReplacement" is registered a second time at the end.
const QORSIPMember kMembers[] = {
    {1, u"Id", kProp, G},
    {2, u"WeakId", kProp, G},
    {3, u"CloseTransaction", kMethod, M},
    {4, u"DestroyTransaction", kMethod, M},
    {10, u"StartListener", kMethod, M},
    {11, u"StopListener", kMethod, M},
    {31, u"AcceptInvite", kMethod, M},
    {55200, u"SetCodecs", kMethod, M},
    {32, u"RefuseInvite", kMethod, M},
    {33, u"CancelInvite", kMethod, M},
    {34, u"FinalizeSession", kMethod, M},
    {36, u"RedirectInvite", kMethod, M},
    {30, u"Invite", kMethod, M},
    {37, u"Transfer", kMethod, M},
    {35, u"SendDTMF", kMethod, M},
    {38, u"SendOptionsRequest", kMethod, M},
    {39, u"UpdateConnectionIfNeeded", kMethod, M},
    {40, u"SetPortRange", kMethod, M},
    {125, u"ProxyLocalPort", kMethod, M},
    {5, u"Alive", kProp, G},
    {105, u"Type", kProp, G},
    {115, u"Transport", kProp, G | P},
    {106, u"BasedTransaction", kProp, G},
    {107, u"Status", kProp, G},
    {108, u"CallID", kProp, G},
    {109, u"DisplayName", kProp, G | P},
    {110, u"User", kProp, G | P},
    {111, u"AuthenticationUser", kProp, G | P},
    {112, u"AuthenticationPassword", kProp, G | P},
    {113, u"Domain", kProp, G | P},
    {114, u"ProxyURI", kProp, G | P},
    {151, u"RegisterExpiration", kProp, G | P},
    {152, u"DTMFType", kProp, G | P},
    {153, u"CallingTimeout", kProp, G | P},
    {167, u"RegisterTimeout", kProp, G | P},
    {154, u"DTMFPayload", kProp, G | P},
    {155, u"SDPIP", kProp, G | P},
    {156, u"STUN", kProp, G | P},
    {158, u"RTPFrameSize", kProp, G | P},
    {160, u"NATKeepAlive", kProp, G | P},
    {162, u"TestOptions", kProp, G | P},
    {116, u"Outbound", kProp, G | P},
    {117, u"Options", kProp, G | P},
    {118, u"SIPTOSDiffServ", kProp, G | P},
    {119, u"RTPTOSDiffServ", kProp, G | P},
    {120, u"NATOptions", kProp, G | P},
    {123, u"RouteOptions", kProp, G | P},
    {124, u"ProxyRemotePort", kProp, G | P},
    {126, u"To", kProp, G},
    {127, u"From", kProp, G},
    {128, u"Contact", kProp, G},
    {129, u"CSeq", kProp, G},
    {130, u"ConnectionStatus", kProp, G},
    {131, u"LastError", kProp, G},
    {168, u"ReasonSIPError", kProp, P},
    {132, u"IsBeforeFinalResponse", kProp, G},
    {133, u"IsRTPMediaStreaming", kProp, G},
    {134, u"RTPMediaType", kProp, G},
    {135, u"IsSessionActive", kProp, G},
    {164, u"Reason", kProp, G},
    {165, u"SetHeader", kMethod, M},
    {166, u"GetHeader", kMethod, M},
    {161, u"PutOnHold", kProp, G | P},
    {139, u"HoldState", kProp, G},
    {163, u"PutOnConference", kProp, G | P},
    {121, u"Focus", kProp, G | P},
    {145, u"ConnectionInfo", kMethod, G},
    {148, u"RTPStreamInfo", kMethod, G},
    {149, u"EncoderInfo", kMethod, G},
    {150, u"DecoderInfo", kMethod, G},
    {143, u"SetRecord", kMethod, G | P},
    {159, u"RecordPassword", kMethod, G | P},
    {142, u"RecordOutputFile", kMethod, G | P},
    {144, u"RecordFileCustomData", kMethod, G | P},
    {200, u"VESetMicrophoneDevice", kProp, M},
    {201, u"VESetSpeakerDevice", kProp, M},
    {203, u"VEDisableAudioInput", kProp, G | P},
    {204, u"VEDisableAudioOutput", kProp, G | P},
    {206, u"VEMicrophoneVolume", kProp, G | P},
    {205, u"VESpeakerVolume", kProp, G | P},
    {136, u"IsRTPListenerActive", kProp, G},
    {137, u"RTPListenerCount", kProp, G},
    {138, u"RTPListenerActivateCount", kProp, G},
    {140, u"HasInputConnector", kProp, G},
    {141, u"IsReplacement", kProp, G},
    {141, u"IsReplacement", kProp, G},
};

// A linear search that returns the first match, so the second IsReplacement row is never the one
// returned; both rows are identical.
const QORSIPMember* FindMember(DISPID id) {
  for (const QORSIPMember& m : kMembers)
    if (m.id == id) return &m;
  return nullptr;
}

// What script shares per transaction besides the record itself: the member
// table of its objects (expando values) and, for an account, the window of
// the container whose script owns it. Keyed by the transaction's registry id;
// entries of gone transactions are dropped when new ones are added.
struct ScriptSide {
  // Empty until the first object of the transaction has been created; later objects are
  // constructed with this table, which is how a value script adds to one shows on the others.
  SharedHandle<DispatchMemberTable> table;
  // Set only through SIPSetAccountWindow, which files it under the root account, so the entry of a
  // derived transaction leaves this null.
  HWND window = nullptr;
};

// Created on first use, with the thread-safe initialization of a function static, and never
// deleted, so objects destroyed late in process shutdown can still enter it.
CRITICAL_SECTION* SideLock() {
  static CRITICAL_SECTION* lock = [] {
    auto* cs = new CRITICAL_SECTION;
    InitializeCriticalSection(cs);
    return cs;
  }();
  return lock;
}

// Callers hold a SideGuard for as long as they use the map or a reference into it. Like the lock,
// the map is never destroyed.
std::map<DWORD, ScriptSide>& Sides() {
  static auto* sides = new std::map<DWORD, ScriptSide>;
  return *sides;
}

struct SideGuard {
  SideGuard() { EnterCriticalSection(SideLock()); }
  ~SideGuard() { LeaveCriticalSection(SideLock()); }
  SideGuard(const SideGuard&) = delete;
  SideGuard& operator=(const SideGuard&) = delete;
};

// Turns a stored id back into a handle. The result is empty for id 0, for an id the registry no
// longer knows and for an object that is not a transaction record, so callers only need to test
// the handle.
SIPHandle HandleFromRegistryId(DWORD id) {
  SIPHandle h;
  if (id == 0) return h;
  SharedHandleBase* temp = SharedHandleBase::FromRegistryId(id);
  if (temp) h.AssignTemp(temp);
  // The registry holds objects of every kind: only a transaction record counts
  // (an ended one too: script still reads its state).
  if (h && !plat::IsLiveRecord(h.get(), sizeof(SIPTransaction), SIP_TAG)) h.reset();
  return h;
}

// Drops the entries of transactions that are gone, and of ended ones that no
// object uses any more: a table only the entry holds (or that, besides the
// entry, only `dying`, an object being destroyed, holds) has nothing left to
// share. Otherwise every call's table stayed until a later call's first
// object, and the tables of calls still ending then stayed for good.
void PruneSides(const CQORDispatchEx* dying = nullptr) {
  // The caller must already hold the SideGuard, because entries are erased while the map is
  // walked.
  auto& sides = Sides();
  for (auto it = sides.begin(); it != sides.end();) {
    const SIPHandle h = HandleFromRegistryId(it->first);
    const SharedHandle<DispatchMemberTable>& table = it->second.table;
    // The entry itself accounts for one use. With one surviving object the count is 2 and the
    // entry stays; if that object is the dying one, 2 - 1 = 1 and an ended transaction's entry can
    // go.
    const LONG users = !table.HasObject()                                   ? 0
                       : dying && dying->tableHandle().get() == table.get() ? table.UseCount() - 1
                                                                            : table.UseCount();
    // A live transaction keeps its entry even with no objects left, which preserves its expando
    // values and window. One that no longer resolves loses it whatever the count. The iterator
    // returned by erase already stands on the next entry, so only the other branch advances.
    if (!h || (!SIPIsTransactionLive(h) && users <= 1)) it = sides.erase(it);
    else ++it;
  }
}

DWORD RegistryIdOf(const SIPHandle& h) {
  SIPHandle copy = h;
  return copy.GetRegistryId();
}

// Follows basedOn up to the account: an account yields itself, a call based on it yields the
// account, and an empty handle stays empty. The limit of 64 steps makes the walk end even if the
// links form a loop.
SIPHandle RootOf(const SIPHandle& h) {
  SIPHandle r = h;
  for (int depth = 0; r && r->basedOn && depth < 64; ++depth) r = r->basedOn;
  return r;
}

// The word is allocated during the object's constructing callback and holds the transaction's
// registry id. It can be null when that allocation failed, so each caller tests it before reading.
DWORD* InstanceWord(CQORDispatchEx* object) { return static_cast<DWORD*>(object->instanceData()); }

HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

// A missing argument reads as 0, the same as an explicit zero; members that must tell them apart
// need a fixed argument count.
LONG IntArg(DISPPARAMS* params, UINT i) {
  VARIANT* v = SIPArgAt(params, i);
  return v ? VariantToInt(*v) : 0;
}

}  // namespace

// Booleans are tested directly, so any value other than VARIANT_FALSE is true, and a by-reference
// boolean with a null pointer is false. Everything else goes through the integer conversion: 5 is
// true, 0 is false. A missing value is false.
bool SIPPutBool(DISPPARAMS* p) {
  VARIANT* v = SIPPutValue(p);
  if (!v) return false;
  if (v->vt == VT_BOOL) return v->boolVal != VARIANT_FALSE;
  if (v->vt == (VT_BOOL | VT_BYREF)) return v->pboolVal && *v->pboolVal != VARIANT_FALSE;
  return VariantToInt(*v) != 0;
}

namespace {

LONG PutInt(DISPPARAMS* params) {
  VARIANT* v = SIPPutValue(params);
  return v ? VariantToInt(*v) : 0;
}

// Stores the first argument as text in a fixed field: trimmed (blanks and one
// pair of quotes) when asked, then cut to the field's capacity.
void PutText(DISPPARAMS* params, char* field, size_t capacity, bool trim) {
  VARIANT* v = SIPPutValue(params);
  char* text = v ? VariantToAnsi(*v, 0) : nullptr;
  const char* value = text ? text : "";
  if (text && trim) value = StrTrimQuotes(text);
  SIPCopyBounded(field, capacity, value, std::strlen(value));
  // Freed only after the copy, because value may point into this buffer. A missing or
  // unconvertible value has already stored an empty string.
  if (text) HeapFree(GetProcessHeap(), 0, text);
}

void SetResultCode(VARIANT* result, LONG code) { VariantSetInt(result, code); }

// A result array: the code (unsigned) and, when given, the object of h.
void SetResultArray(VARIANT* result, DWORD code, const SIPHandle* h) {
  // Without a result nothing is built, so no script object is created and CreateForTransaction
  // does not mark the transaction as kept.
  if (!result) return;
  JSARRAY list;
  QORArgListAddUInt(&list, code, 0x7FFFFFFF);
  // When a handle is passed the array has two elements even if its object cannot be made, null
  // taking the second place. Without a handle it holds the code alone.
  if (h) {
    CQORDispatchEx* object = QORSIP::CreateForTransaction(nullptr, *h);
    if (object) {
      QORArgListAddDispatch(&list, static_cast<IDispatchEx*>(object), 0x7FFFFFFF);
      object->Release();
    } else {
      QORArgListAddNull(&list);
    }
  }
  VariantInit(result);
  QORArgListToVariant(result, &list);
}

// Pending is tested before the stored status, so a transaction still in progress reads
// "proceeding" whatever code it carries. Status 4 then gives "finalized", while a code not listed,
// such as 0, falls through to "completed" or "idle".
const char* StatusText(const SIPHandle& h) {
  if (SIPIsTransactionPending(h)) return "proceeding";
  switch (__atomic_load_n(&h->Status, __ATOMIC_SEQ_CST)) {
    case 2: return "cancelled";
    case 1: return "refused";
    case 4: return "finalized";
    case 8: return "redirected";
    case 16: return "expired";
    case 0x80000000u: return "destroyed";
    default: break;
  }
  return SIPIsTransactionCompleted(h) ? "completed" : "idle";
}

// First group in Invoke's chain: members answered from the transaction's own record, without its
// account. As in the other groups, handled is set up front and cleared only when the switch does
// not know the id, so every case that returns claims the call. Invoke guarantees a non-empty
// handle.
HRESULT TransactionMember(CQORDispatchEx* object, DISPID id, bool put, DISPPARAMS* params, VARIANT* result,
                          const SIPHandle& h, bool* handled) {
  *handled = true;
  SIPTransaction* t = h.get();
  switch (id) {
    case 1: VariantSetUInt(result, t->serial); return S_OK;
    case 2: VariantSetUInt(result, t->weakId); return S_OK;
    case 5: VariantSetBool(result, SIPIsTransactionLive(h) ? TRUE : FALSE); return S_OK;
    case 105: VariantSetUInt(result, static_cast<ULONG>(t->typeCode)); return S_OK;
    case 106: {
      // An ended base is reported as null even though its record may still be readable.
      SIPHandle base = t->basedOn;
      if (base && SIPIsTransactionLive(base)) SIPReturnTransactionObject(base, result);
      else VariantSetNull(result);
      return S_OK;
    }
    case 107: VariantFromString(StatusText(h), result); return S_OK;
    case 131: VariantSetUInt(result, static_cast<ULONG>(t->LastError)); return S_OK;
    case 168:
      // The put takes effect only once the transaction has completed; earlier it is ignored and
      // still answers S_OK. The value lands in the field that LastError reads.
      if (put && SIPIsTransactionCompleted(h)) t->LastError = PutInt(params);
      return S_OK;
    case 164: {
      const SIPReasonField& r = t->msg.reasonHeader;
      // An empty protocol means no reason is recorded, and script gets null instead of an object
      // with blank fields.
      if (r.protocol[0] == '\0') {
        VariantSetNull(result);
        return S_OK;
      }
      CQORDispatchEx* ret = QORCreateReturnObject(object->owner(), 0, 0, 0, QORRESULT_EQUAL);
      QORReturnAddString(ret, u"Protocol", r.protocol);
      QORReturnAddInt(ret, u"Cause", r.cause);
      QORReturnAddString(ret, u"Text", r.text);
      VariantSetDispatch(result, static_cast<IDispatchEx*>(ret));
      if (ret) ret->Release();
      return S_OK;
    }
    case 3:
      LogPrint("SIPDestroyTransaction %08X: Called from QOR.CloseTransaction()", t->weakId);
      // The keep follows the destroy, so the closed transaction is left marked as kept.
      // DestroyTransaction below only removes that mark and does not end the transaction itself.
      SIPDestroyTransaction(h);
      SIPKeepTransaction(h);
      SetResultCode(result, QORERROR_NOERROR);
      return S_OK;
    case 4:
      SIPUnkeepTransaction(h);
      SetResultCode(result, QORERROR_NOERROR);
      return S_OK;
    default: break;
  }
  *handled = false;
  return S_OK;
}

// Settings and transport come from the root account, so a put through a call's object changes the
// account and everything based on it.
HRESULT AccountMember(CQORDispatchEx* object, DISPID id, bool put, DISPPARAMS* params, VARIANT* result,
                      const SIPHandle& h, bool* handled) {
  *handled = true;
  SIPAccountSettings* s = SIPGetRootSettings(h.get());
  SIPTransportBlock* tb = SIPGetRootTransport(h.get());
  // Without root settings or transport the call stops here: handled stays true, so Invoke returns
  // S_OK with the result untouched and asks no later group.
  if (!s || !tb) return S_OK;
  auto text = [&](char* field, size_t capacity, bool trim) {
    if (put) PutText(params, field, capacity, trim);
    else VariantFromString(field, result);
    return S_OK;
  };
  // The flag affects reading only. A stored -1 comes back as 4294967295 when it is set and as -1
  // when it is not.
  auto integer = [&](int32_t* field, bool unsignedResult) {
    if (put) *field = PutInt(params);
    else if (unsignedResult) VariantSetUInt(result, static_cast<ULONG>(*field));
    else VariantSetInt(result, *field);
    return S_OK;
  };
  auto word = [&](DWORD* field) {
    if (put) *field = static_cast<DWORD>(PutInt(params));
    else VariantSetUInt(result, *field);
    return S_OK;
  };
  // Script puts milliseconds but the field holds whole seconds, at least 6: 2500 is raised to 6000
  // and stored as 6, 7999 is stored as 7. Reading returns the seconds, so a put of 30000 reads
  // back as 30.
  auto seconds = [&](int32_t* field) {
    if (put) *field = std::max<LONG>(PutInt(params), 6000) / 1000;
    else VariantSetInt(result, *field);
    return S_OK;
  };
  switch (id) {
    case 109: return text(s->DisplayName, sizeof s->DisplayName, true);
    case 110:
      if (put) {
        PutText(params, s->User, sizeof s->User, true);
        // Setting the user also overwrites the authentication user, so script that needs a
        // different one must put AuthenticationUser after User.
        SIPCopy(s->AuthenticationUser, s->User);
        return S_OK;
      }
      return text(s->User, sizeof s->User, true);
    case 111: return text(s->AuthenticationUser, sizeof s->AuthenticationUser, true);
    case 112:
      // Write-only in effect: the password never travels back to script.
      if (put) {
        VARIANT* v = SIPPutValue(params);
        // Unlike PutText, this does not free the converted text: the buffer itself is passed to
        // AttachPassword, or null when there is no value.
        char* utf8 = v ? VariantToUtf8(*v, 0) : nullptr;
        s->AttachPassword(utf8);
      } else {
        VariantFromString("", result);
      }
      return S_OK;
    case 113: return text(s->Domain, sizeof s->Domain, true);
    case 114: return text(s->ProxyURI, sizeof s->ProxyURI, false);
    case 124: return integer(&s->ProxyRemotePort, true);
    case 115: return integer(&tb->kind, false);
    case 151: return integer(&s->RegisterExpiration, false);
    case 167: return seconds(&s->RegisterTimeout);
    case 153: return seconds(&s->CallingTimeout);
    case 152: return integer(&s->DTMFType, true);
    case 154: return integer(&s->DTMFPayload, true);
    case 158:
      if (put) {
        LONG v = PutInt(params);
        // Sizes 1 to 9 are raised to 10 and all other values are stored as given: 5 becomes 10, 20
        // stays 20 and 0 stays 0.
        s->RTPFrameSize = (v >= 1 && v <= 9) ? 10 : v;
      } else {
        VariantSetInt(result, s->RTPFrameSize);
      }
      return S_OK;
    case 155: return text(s->SDPIP, sizeof s->SDPIP, true);
    case 156: return text(s->STUN, sizeof s->STUN, true);
    case 160: return integer(&s->NATKeepAlive, true);
    case 116: return word(&s->Outbound);
    case 117: return word(&s->Options);
    case 123: return word(&s->RouteOptions);
    case 162: return word(&s->TestOptions);
    case 120: return word(&s->NATOptions);
    case 118: return integer(&s->SIPTOSDiffServ, true);
    case 119: return integer(&s->RTPTOSDiffServ, true);
    case 130: VariantSetUInt(result, tb->statusBits.load()); return S_OK;
    case 145: {
      CQORDispatchEx* ret = QORCreateReturnObject(object->owner(), 0, 0, 0, QORRESULT_EQUAL);
      // The addresses are kept as text and handed to script as numbers. Proxy and listener come
      // from the transport block, the contact pair from the account settings.
      QORReturnAddUInt(ret, u"ProxyIP", ParseIPv4Address(tb->proxyAddressText));
      QORReturnAddUInt(ret, u"ProxyPort", static_cast<ULONG>(tb->proxyPort));
      QORReturnAddUInt(ret, u"ListenerIP", ParseIPv4Address(tb->listenerAddress));
      QORReturnAddUInt(ret, u"ListenerPort", static_cast<ULONG>(tb->listenerPort));
      QORReturnAddUInt(ret, u"ContactIP", ParseIPv4Address(s->contactAddress));
      QORReturnAddUInt(ret, u"ContactPort", static_cast<ULONG>(s->contactPort));
      VariantSetDispatch(result, static_cast<IDispatchEx*>(ret));
      if (ret) ret->Release();
      return S_OK;
    }
    case 10:
      // A listener is started only for an account, or for a transaction whose base has ended.
      // Anything based on a live transaction answers QORERROR_INVALIDARGUMENT.
      if (h->basedOn && SIPIsTransactionLive(h->basedOn)) SetResultCode(result, QORERROR_INVALIDARGUMENT);
      else SetResultCode(result, SIPStartListener(h));
      return S_OK;
    case 11:
      SetResultCode(result, SIPDropProxyConnection(h) != 0 ? QORERROR_NOERROR : QORERROR_GENERALFAILURE);
      return S_OK;
    case 125:
      // The port picked from the two arguments is remembered in the account settings as well as
      // returned, so the result is the port found and not a result code.
      s->localPort = UDPGetValidListenPort(IntArg(params, 0), IntArg(params, 1), false);
      VariantSetInt(result, s->localPort);
      return S_OK;
    case 39:
      // Answers a one-element array holding the code, where the listener members above answer the
      // bare code.
      SetResultArray(result, SIPUpdateConnection(h) ? QORERROR_NOERROR : QORERROR_GENERALFAILURE, nullptr);
      return S_OK;
    default: break;
  }
  *handled = false;
  return S_OK;
}

// SendOptionsRequest and SetPortRange.
HRESULT RequestMember(DISPID id, DISPPARAMS* params, VARIANT* result, const SIPHandle& h, bool* handled) {
  *handled = true;
  switch (id) {
    case 38: {
      // The arguments are neither counted nor read.
      SIPHandle o = SIPNewTransactionBasedOn(h, h, SIPHandle());
      o->userHandled = 1;
      if (SIPOPTIONSSendRequest(o)) SetResultArray(result, QORERROR_NOERROR, &o);
      else SetResultArray(result, QORERROR_GENERALFAILURE, nullptr);
      return S_OK;
    }
    case 37: {
      // A text names the target of a blind transfer; a call object the
      // consulted call of an attended one.
      VARIANT* v = SIPArgAt(params, 0);
      std::string target;
      SIPHandle consult;
      bool text = false;
      if (v && (v->vt == VT_BSTR || v->vt == (VT_BSTR | VT_BYREF))) {
        char* t = VariantToAnsi(*v, 128);
        target = t ? t : "";
        if (t) HeapFree(GetProcessHeap(), 0, t);
        // A flag of its own, not a test for an empty target: an empty or unconvertible text still
        // reaches SIPTransfer as a blind transfer with "" as its target.
        text = true;
      } else {
        consult = SIPTransactionFromScriptArg(v);
      }
      SIPHandle refer;
      LONG code = QORERROR_GENERALFAILURE;
      // A value that is neither text nor a transaction object skips the transfer and leaves the
      // code at general failure. On success the array also carries the object of the transaction
      // returned in refer.
      if (text || consult) code = SIPTransfer(h, text ? target.c_str() : nullptr, consult, &refer);
      if (code == QORERROR_NOERROR) SetResultArray(result, QORERROR_NOERROR, &refer);
      else SetResultArray(result, static_cast<DWORD>(code), nullptr);
      return S_OK;
    }
    case 40:
      // The range belongs to this transaction, not to the account.
      h->call.rtpFirst = IntArg(params, 0);
      h->call.rtpLast = IntArg(params, 1);
      SetResultCode(result, QORERROR_NOERROR);
      return S_OK;
    default: break;
  }
  *handled = false;
  return S_OK;
}

// Exact argument counts of the members that have one.
int FixedCount(DISPID id) {
  switch (id) {
    case 10:
    case 11:
    case 37: return 1;
    case 40:
    case 125: return 2;
    default: {
      const int media = SIPMediaMemberFixedCount(id);
      return media >= 0 ? media : SIPCallMemberFixedCount(id);
    }
  }
}

}  // namespace

const QORSIPMember* QORSIPMembers(size_t* count) {
  // The length counts the repeated IsReplacement row, so it is one more than the number of
  // distinct members.
  if (count) *count = sizeof kMembers / sizeof kMembers[0];
  return kMembers;
}

size_t SIPScriptSideCount() {
  SideGuard guard;
  return Sides().size();
}

void SIPSetAccountWindow(const SIPHandle& h, HWND window) {
  if (!h) return;
  // Filing under the root lets any call of the account find the window: for a call based on
  // account A, both the setter and the getter use A's id.
  const DWORD id = RegistryIdOf(RootOf(h));
  SideGuard guard;
  Sides()[id].window = window;
}

HWND SIPGetAccountWindow(const SIPHandle& h) {
  if (!h) return nullptr;
  const DWORD id = RegistryIdOf(RootOf(h));
  SideGuard guard;
  // Uses find rather than the index operator so that a lookup adds no empty entry.
  auto it = Sides().find(id);
  return it != Sides().end() ? it->second.window : nullptr;
}

// Builds the object in steps: settle the owner, fetch the shared table, construct, store the id,
// publish the table if this is the first object, then mark the transaction as kept. Each failure
// returns null before the keep, and the caller must release the object it gets.
CQORDispatchEx* QORSIP::CreateForTransaction(HWND owner, const SIPHandle& h) {
  if (!h) return nullptr;
  if (owner == nullptr || !IsWindow(owner)) {
    HWND account = SIPGetAccountWindow(h);
    if (account) owner = account;
  }
  const DWORD id = RegistryIdOf(h);
  if (id == 0) return nullptr;
  SharedHandle<DispatchMemberTable> table;
  {
    SideGuard guard;
    auto it = Sides().find(id);
    // Copying the handle under the lock gives this call its own reference, so the table survives
    // if another thread prunes the entry before the object is constructed.
    if (it != Sides().end()) table = it->second.table;
  }
  CQORDispatchEx* object = CQORDispatchEx::New(u"QORSIP", owner, LookupName, QORSIP::Invoke,
                                               QORDISPEX_NAMES | QORDISPEX_RESULTS, table);
  if (!object) return nullptr;
  DWORD* word = InstanceWord(object);
  // No word means the constructing callback could not allocate it; an object without an id could
  // never reach its transaction, so it is released.
  if (!word) {
    object->Release();
    return nullptr;
  }
  *word = id;
  if (!table.HasObject()) {
    SideGuard guard;
    // Pruning must come before the entry is fetched. For an ended transaction a fresh entry has no
    // table and counts 0 users, so pruning afterwards would erase it and leave side dangling.
    PruneSides();
    ScriptSide& side = Sides()[id];
    // Tested again because the lock was released in between: another thread may have published its
    // table first, and that one stays.
    if (!side.table.HasObject()) side.table = object->tableHandle();
  }
  SIPKeepTransaction(h);
  return object;
}

// A null result still creates and releases an object, so the transaction is marked as kept either
// way. An empty handle gives script null and still returns true.
bool SIPReturnTransactionObject(const SIPHandle& h, VARIANT* result) {
  CQORDispatchEx* object = QORSIP::CreateForTransaction(nullptr, h);
  bool done = false;
  if (result) {
    if (object) VariantSetDispatch(result, static_cast<IDispatchEx*>(object));
    else VariantSetNull(result);
    done = true;
  }
  if (object) object->Release();
  return done;
}

SIPHandle SIPTransactionFromDispatch(CQORDispatchEx* object) {
  // The class name is checked first because instance data of another class need not be a registry
  // id.
  if (!object || !IsDispatchObjectNamed(object, u"QORSIP")) return SIPHandle();
  DWORD* word = InstanceWord(object);
  return word ? HandleFromRegistryId(*word) : SIPHandle();
}

SIPHandle SIPTransactionFromScriptArg(const VARIANT* value) {
  if (!value) return SIPHandle();
  CQORDispatchEx* object = QORVariantToDispatchEx(*value);
  SIPHandle h = SIPTransactionFromDispatch(object);
  // The object is needed only to read the id; the returned handle holds the transaction
  // independently of it.
  if (object) object->Release();
  return h;
}

namespace {

// Delivers an account's events to the script target of the container that
// owns the account. Every transaction named in the arguments reaches script
// as a QORSIP object made for the delivery; one that cannot be made adds
// nothing to the call.
class ContainerEvents final : public SIPScriptTarget {
 public:
  explicit ContainerEvents(const SharedHandle<QORBASECONTAINER>& container) : container_(container) {}
  LONG InvokeEvent(const char* name, const SIPEventArgs& args, DWORD flags) override {
    if (!QORBaseContainerIsUsable(container_)) return QORACTION_IGNORE;
    // Fetched anew for each event, and the shared pointer keeps the target alive while script
    // runs, even if the handler makes the container drop it.
    std::shared_ptr<QORScriptTarget> target = QORContainerScriptTarget(container_);
    if (!target) return QORACTION_IGNORE;
    std::vector<VARIANT> list;
    list.reserve(args.size());
    for (const SIPEventArg& a : args) {
      VARIANT v;
      VariantInit(&v);
      if (a.kind == SIPEventArg::kText) {
        VariantFromString(a.text.c_str(), &v);
      } else if (a.kind == SIPEventArg::kSIPObject) {
        CQORDispatchEx* object = QORSIP::CreateForTransaction(container_->window, HandleFromRegistryId(a.number));
        if (!object) continue;
        VariantSetDispatch(&v, static_cast<IDispatchEx*>(object));
        object->Release();
      } else {
        VariantSetUInt(&v, a.number);
      }
      list.push_back(v);
    }
    // Arguments are passed in event order, first one first, and must stay valid until the call
    // returns; the loop below then releases their strings and object references.
    const LONG result = target->InvokeEvent(name, list.data(), static_cast<UINT>(list.size()), flags);
    for (VARIANT& v : list) VariantClear(&v);
    return result;
  }
  QORBASECONTAINER* ContainerRecord() override { return container_.get(); }

 private:
  // Keeps the container record in memory for as long as the account holds this target. The record
  // can outlast its usable state, hence the check at the start of each event.
  SharedHandle<QORBASECONTAINER> container_;
};

}  // namespace

std::shared_ptr<SIPScriptTarget> SIPContainerEventTarget(HWND window) {
  SharedHandle<QORBASECONTAINER> container = GetWindowContainer(window);
  if (!container.HasObject()) return nullptr;
  return std::make_shared<ContainerEvents>(container);
}

void SIPInstallScriptClass() {
  // The hooks go in before the class callbacks, so they are in place by the time script can
  // construct its first account.
  SIPInstallTransportHooks();
  SIPInstallStartHooks();
  SIPInstallSessionHooks();
  QORHSSetClassCallbacks(u"QORSIP", LookupName, QORSIP::Invoke);
}

void SIPRemoveScriptClass() {
  // The class is withdrawn before the socket window stops, because constructing an account starts
  // that window.
  QORHSSetClassCallbacks(u"QORSIP", nullptr, nullptr);
  SIPStopSocketWindow();
}

// Serves three kinds of call, told apart in this order: setup and teardown callbacks,
// construction, and member access. The first kind must precede the container check, so an object
// can still free its word after its page has gone.
HRESULT QORSIP::Invoke(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params,
                       VARIANT* result, EXCEPINFO* excepInfo, IServiceProvider* caller) {
  if (!object) return E_POINTER;
  if (id == 0 && lcid == 0 && flags == 0 && !params && !excepInfo && !caller) {
    if (object->inCallback() & QORDISPEX_CONSTRUCTING) {
      // The word starts as 0, meaning no transaction; until CreateForTransaction stores an id,
      // member calls return S_OK without doing anything.
      object->setInstanceData(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(DWORD)));
      for (const QORSIPMember& m : kMembers) CQORDispatchEx::RegisterMember(m.name, object, m.id, m.kind, m.served);
    } else if (object->inCallback() & QORDISPEX_DESTROYING) {
      if (void* word = object->instanceData()) HeapFree(GetProcessHeap(), 0, word);
      object->setInstanceData(nullptr);
      SideGuard guard;
      // The dying object still holds its table here, so it is passed along to be left out of the
      // use count.
      PruneSides(object);
    }
    return S_OK;
  }

  // Construction and member calls need a usable container around the owner window; script of a
  // closed page gets an exception instead of reaching the transaction.
  if (!QORBaseContainerIsUsable(GetBaseContainer(object->owner()))) return DISP_E_EXCEPTION;

  // No argument makes a new account, one argument makes a transaction based on the given object,
  // and more are refused. An argument that is not a QORSIP object yields null, not an error.
  if (flags & DISPATCH_CONSTRUCT) {
    const UINT n = SIPPositionalCount(params);
    if (n > 1) return DISP_E_BADPARAMCOUNT;
    SIPHandle made;
    if (n == 0) {
      // An account receives what arrives on the socket window.
      if (!SIPStartSocketWindow()) LogPrint("QORSIP: the socket window could not be started");
      made = SIPNewTransactionBasedOn(SIPHandle(), SIPHandle(), SIPHandle());
      // Its events go to the script of the container that made it.
      made->settings.container = SIPContainerEventTarget(object->owner());
    } else {
      SIPHandle base = SIPTransactionFromScriptArg(SIPArgAt(params, 0));
      if (base) made = SIPNewTransactionBasedOn(base, SIPHandle(), SIPHandle());
    }
    CQORDispatchEx* created = nullptr;
    if (made) {
      // Only an account records its window. For a derived transaction the setter would climb to
      // the root and replace the account's own window.
      if (!made->basedOn) SIPSetAccountWindow(made, object->owner());
      created = CreateForTransaction(object->owner(), made);
      made->userHandled = 1;
      if (created) CQORDispatchEx::SetResultState(created, 0, 0, static_cast<DWORD>(-1), QORRESULT_EQUAL);
    }
    if (result) {
      if (created) VariantSetDispatch(result, static_cast<IDispatchEx*>(created));
      else VariantSetNull(result);
    }
    if (created) created->Release();
    return S_OK;
  }

  DWORD* word = InstanceWord(object);
  SIPHandle h = word ? HandleFromRegistryId(*word) : SIPHandle();
  // The id is resolved on every call, so an object may outlive its transaction: once the record is
  // gone, any member access succeeds with the result untouched. This comes before the lookup, so
  // even an unknown id gets S_OK then.
  if (!h) return S_OK;

  const QORSIPMember* m = FindMember(id);
  if (!m) return DISP_E_MEMBERNOTFOUND;
  bool put = false;
  if (m->served == M) {
    // Other flags may accompany DISPATCH_METHOD, so a call marked as both method and property get
    // is accepted here.
    if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
  } else if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
    if (!(m->served & P)) return DISP_E_TYPEMISMATCH;
    put = true;
  } else if (flags & DISPATCH_PROPERTYGET) {
    if (!(m->served & G)) return DISP_E_TYPEMISMATCH;
  } else {
    return DISP_E_TYPEMISMATCH;
  }
  const int fixed = FixedCount(id);
  // A put's value normally travels as a named argument and is not counted: with cArgs 2 and
  // cNamedArgs 1 there is one positional argument, which is compared with the fixed count.
  if (fixed >= 0 && SIPPositionalCount(params) != static_cast<UINT>(fixed)) return DISP_E_BADPARAMCOUNT;
  // Rejecting a put without a value here keeps the helpers' fallbacks, such as 0 from PutInt, from
  // silently overwriting a setting.
  if (put && !SIPPutValue(params)) return DISP_E_BADPARAMCOUNT;

  bool handled = false;
  // The groups are asked in turn and the first to claim the id decides the outcome. E_NOTIMPL at
  // the end is left for an id that is in the table but that no group claims.
  HRESULT hr = TransactionMember(object, id, put, params, result, h, &handled);
  if (handled) return hr;
  hr = AccountMember(object, id, put, params, result, h, &handled);
  if (handled) return hr;
  hr = RequestMember(id, params, result, h, &handled);
  if (handled) return hr;
  hr = SIPCallMember(object, id, put, params, result, h, &handled);
  if (handled) return hr;
  hr = SIPMediaMember(object, id, put, params, result, h, &handled);
  if (handled) return hr;
  return E_NOTIMPL;
}
