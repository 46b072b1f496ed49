/*
 * Turns the errors and endings of SIP transactions into calls of script functions on the document
 * that owns the account. Errors enter through SIPFireErrorEvent and endings through
 * QORInvokeSIPDestroyTransactionEvent; both pass on to SIPInvokeEvent, which decides whether the
 * event may go out and calls the target at once or after the list locks are released. Status holds
 * the end reason until the end event is claimed, then a marker that stops a second report.
 * Optional services of other modules are reached through one shared hook table, whose entries are
 * tested before use.
 */
#include "sip/sip_events.h"

#include <plat/wait.h>

#include <cstring>
#include <memory>

#include "core/log.h"
#include "sip/sip_builder.h"
#include "sip/sip_state.h"
#include "sip/sip_text.h"
#include "sip/sip_trace.h"

namespace {

// An INVITE with transfer set shares its word with method 10, so both end in the same script
// event. Unlisted ids such as 3 and 5 give null, which leaves SIPEndEventName empty.
const char* MethodWord(const SIPTransaction* t) {
  switch (SIPMethodIdForType(t->typeCode)) {
    case 1: return "Register";
    case 2: return t->transfer ? "Transfer" : "Invite";
    case 7: return "Options";
    case 8: return "Info";
    case 9: return "Subscribe";
    case 10: return "Transfer";
    case 6: return "Notify";
    case 12: return "Message";
    default: return nullptr;
  }
}

// Compares whole values, not bits: 4 gives "Finalized", while 0 or a combination such as 3 gives
// an empty word and so the bare event name.
const char* ReasonWord(uint32_t status) {
  switch (status) {
    case 2: return "Cancelled";
    case 1: return "Refused";
    case 4: return "Finalized";
    case 8: return "Redirected";
    case 16: return "Expired";
    default: return "";
  }
}

uint32_t LoadStatus(SIPTransaction* t) { return __atomic_load_n(&t->Status, __ATOMIC_SEQ_CST); }

// Marks the end as reported; false when it already was.
bool MarkReported(SIPTransaction* t) {
  uint32_t seen = LoadStatus(t);
  // A failed exchange reloads seen, so the loop either retries with the newer value or finds that
  // another thread has set the marker first.
  for (;;) {
    if (seen == 0x80000000u) return false;
    if (__atomic_compare_exchange_n(&t->Status, &seen, 0x80000000u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
      return true;
  }
}

// The "SIP/2.0 <code> <reason>" body of a transfer's final NOTIFY.
std::string SipfragFor(int32_t code) {
  const char* reason = code == 100 ? "Trying" : SIPGetReasonPhrase(code);
  return "SIP/2.0 " + std::to_string(code) + " " + (reason ? reason : "");
}

// Traces after the call because the OUT record carries the handler's result. A deferred call
// passes a null result, as nobody waits for the answer.
void Deliver(const SIPHandle& h, std::shared_ptr<SIPScriptTarget> target, const std::string& name,
             const std::string& text, const std::string& codeText, const SIPEventArgs& list, DWORD flags,
             LONG* result) {
  LONG r = target->InvokeEvent(name.c_str(), list, flags + 0x300);
  std::string attributes = "Label=\"" + name + "\", Direction=\"OUT\"";
  SIPTraceLog("SIP:Event", text.c_str(), codeText.c_str(), static_cast<DWORD>(r), "", attributes.c_str(), "", 0, 0, h,
              SIPHandle());
  if (result) *result = r;
}

}  // namespace

SIPServiceHooks& SIPGetServiceHooks() {
  static SIPServiceHooks hooks;
  return hooks;
}

void QORArgListAddUInt(SIPEventArgs* list, uint32_t value, size_t position) {
  if (!list) return;
  SIPEventArg a;
  a.kind = SIPEventArg::kUInt;
  a.number = value;
  if (position > list->size()) position = list->size();
  list->insert(list->begin() + static_cast<ptrdiff_t>(position), a);
}

void ArgListAddSIPObject(SIPEventArgs* list, const SIPHandle& t, size_t position) {
  if (!list) return;
  SIPEventArg a;
  a.kind = SIPEventArg::kSIPObject;
  SIPHandle copy = t;
  a.number = copy.GetRegistryId();
  if (position > list->size()) position = list->size();
  list->insert(list->begin() + static_cast<ptrdiff_t>(position), a);
}

std::string SIPEndEventName(const SIPTransaction* t) {
  if (!t) return std::string();
  const char* word = MethodWord(t);
  if (!word) return std::string();
  // Method 2 without transfer and Status 4 gives "QOROnSIPInviteFinalized"; Status 0 gives
  // "QOROnSIPInvite".
  return std::string("QOROnSIP") + word + ReasonWord(__atomic_load_n(&t->Status, __ATOMIC_SEQ_CST));
}

LONG SIPInvokeEvent(const SIPHandle& h, const char* nameIn, const char* textIn, uint32_t code, SIPEventArgs list,
                    DWORD flags) {
  std::string name = nameIn ? nameIn : "";
  std::string text = textIn ? textIn : "";
  if (!SIPIsTransactionLive(h)) {
    LogPrint("SIPInvokeEvent: %08X [IGNORE NOT ACTIVE] %s", SIPWeakId(h), name.c_str());
    return QORACTION_IGNORE;
  }
  SIPAccountSettings* settings = SIPGetRootSettings(h.get());
  std::shared_ptr<SIPScriptTarget> target = settings ? settings->container : nullptr;
  if (!target) {
    LogPrint("SIPInvokeEvent: %08X [IGNORE NO IBC] %s", SIPWeakId(h), name.c_str());
    return QORACTION_IGNORE;
  }
  if (h->userHandled == 0) {
    LogPrint("SIPInvokeEvent: %08X [IGNORE NOT USER HANDLED] %s", SIPWeakId(h), name.c_str());
    return QORACTION_IGNORE;
  }
  SIPTransportBlock* transport = SIPGetRootTransport(h.get());
  // A leading '!' lets an event through although the transport is missing or not registered. It is
  // cut off so that script sees the plain name.
  if (!name.empty() && name[0] == '!') {
    name.erase(0, 1);
  } else if (!transport || transport->Registered == 0) {
    LogPrint("*** SIPInvokeEvent: %08X [IGNORE NOT LISTENING] %s", SIPWeakId(h), name.c_str());
    return QORACTION_IGNORE;
  }
  const SIPServiceHooks& hooks = SIPGetServiceHooks();
  if (SIPEqualsNoCase(name.c_str(), "QOROnSIPError") && hooks.findSubscription && h->related2) {
    // The REFER behind a transfer INVITE learns how the transfer failed.
    SIPSubscriptionHandle s = hooks.findSubscription(h->related2);
    if (SIPSubscriptionHandleValid(s)) {
      // Copied now because the lambda may run later, when LastError could have changed.
      int32_t error = h->LastError;
      SIPAfterListLocks([s, error] {
        const SIPServiceHooks& k = SIPGetServiceHooks();
        if (k.subscriptionSetState) k.subscriptionSetState(s, 4, "noresource");
        if (k.sendSubscriptionNotify) k.sendSubscriptionNotify(s, "message/sipfrag", SipfragFor(error));
        SIPSubscriptionUpdate(s);
      });
    }
  }
  int32_t traceCode = 0;
  // The error code must be read before the two inserts below move it from index 0 to index 2.
  if ((name == "QOROnSIPError" || (nameIn && strcmp(nameIn, "!QOROnSIPError") == 0)) && !list.empty())
    traceCode = static_cast<int32_t>(list[0].number);
  std::string codeText = "Code: " + std::to_string(traceCode);
  if (h->systemError != 0) codeText += "/" + std::to_string(h->systemError);
  std::string attributes = "Label=\"" + name + "\", Direction=\"IN\"";
  SIPTraceLog("SIP:Event", text.c_str(), codeText.c_str(), 0, "", attributes.c_str(), "", 0, 0, h, SIPHandle());
  // The handler receives the transaction, then code, then the caller's own arguments: error 486
  // arrives as transaction, 0, 486.
  ArgListAddSIPObject(&list, h, 0);
  QORArgListAddUInt(&list, code, 1);
  if (SIPHoldsListLocks()) {
    // Never call into script under a list lock: the handler's thread may need it.
    LogPrint("SIPInvokeEvent: %08X [DEFERRED] %s", SIPWeakId(h), name.c_str());
    // Captured by value, so the shared pointer keeps the target alive until the call runs. The
    // caller gets QORACTION_IGNORE because the handler's answer comes too late for it.
    SIPAfterListLocks([h, target, name, text, codeText, list, flags] {
      Deliver(h, target, name, text, codeText, list, flags, nullptr);
    });
    return QORACTION_IGNORE;
  }
  LONG result = QORACTION_IGNORE;
  Deliver(h, target, name, text, codeText, list, flags, &result);
  return result;
}

LONG SIPFireErrorEvent(const SIPHandle& h, int32_t code, DWORD flags) {
  if (!h) return QORACTION_IGNORE;
  h->LastError = code;
  SIPTransportBlock* transport = SIPGetRootTransport(h.get());
  // startError is stored before the event is set, so the thread that wakes finds the code. While
  // Registered stays 0, the script call below is ignored, as its name has no '!'.
  if (transport && transport->Registered == 0) {
    // The listener gives this server up and tries the next one.
    transport->startError = code;
    if (transport->wakeEvent && transport->wakeEvent != INVALID_HANDLE_VALUE) SetEvent(transport->wakeEvent);
  }
  if (h->userHandled) {
    SIPEventArgs list;
    QORArgListAddUInt(&list, static_cast<uint32_t>(code), 0);
    return SIPInvokeEvent(h, "QOROnSIPError", "", 0, list, flags);
  }
  SIPSetTransactionState(h, 6);
  return QORACTION_CONTINUE;
}

LONG QORInvokeSIPDestroyTransactionEvent(const SIPHandle& hIn, const char* nameIn, bool forced, DWORD flags) {
  if (!hIn) return QORACTION_IGNORE;
  SIPTransportBlock* transport = SIPGetRootTransport(hIn.get());
  if ((!transport || transport->Registered == 0) && !forced) {
    LogPrint("QORInvokeSIPDestroyTransactionEvent: [IGNORE #1]");
    return QORACTION_IGNORE;
  }
  // Only an early exit for the transaction passed in. The claim itself is MarkReported below, on
  // h, which may by then be the subscription's transaction.
  if (LoadStatus(hIn.get()) == 0x80000000u) {
    LogPrint("QORInvokeSIPDestroyTransactionEvent: [IGNORE #2]");
    return QORACTION_IGNORE;
  }
  SIPHandle h = hIn;
  SIPSubscriptionHandle s;
  int method = SIPGetTransactionMethodId(h);
  const SIPServiceHooks& hooks = SIPGetServiceHooks();
  if ((method == 9 || method == 10 || method == 6) && hooks.findSubscription) {
    s = hooks.findSubscription(h);
    if (SIPSubscriptionHandleValid(s) && s->transaction) h = s->transaction;
    else s = SIPSubscriptionHandle();
  }
  uint32_t code = (h->typeCode & 1) ? 1 : 2;
  // The name has to be built before MarkReported, which overwrites the end reason it is derived
  // from.
  std::string name = nameIn && *nameIn ? std::string(nameIn) : SIPEndEventName(h.get());
  if (name.empty()) return QORACTION_IGNORE;
  if (forced) name = "!" + name;
  // While the session is in use the event is only stored, including any '!', and the session is
  // told to end. Status stays unmarked, so the event can still be reported later.
  if (hooks.sessionIsInExclusiveUse && hooks.sessionIsInExclusiveUse(h)) {
    {
      SIPListLock g;
      h->pendingEndEvent = name;
      h->pendingEndCode = code;
    }
    return hooks.sessionSignalToTerminate ? hooks.sessionSignalToTerminate(h) : 0;
  }
  if (!MarkReported(h.get())) {
    LogPrint("QORInvokeSIPDestroyTransactionEvent: [IGNORE #2]");
    return QORACTION_IGNORE;
  }
  if (SIPSubscriptionHandleValid(s)) {
    SIPEventArgs list;
    SIPDialogRecord* d = s->dialog.get();
    ArgListAddSIPObject(&list, d ? d->transaction : SIPHandle(), 0);
    return SIPInvokeEvent(h, name.c_str(), "", code, list, flags);
  }
  return SIPInvokeEvent(h, name.c_str(), "", code, SIPEventArgs(), flags);
}
