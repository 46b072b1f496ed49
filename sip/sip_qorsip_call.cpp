// The call, message and hold members of the QORSIP script object.
#include <plat/heap.h>

#include <cstring>
#include <string>

#include "core/log.h"
#include "core/text.h"
#include "core/variant.h"
#include "script/return_data.h"
#include "script/variant_bridge.h"
#include "sip/sip_call.h"
#include "sip/sip_events.h"
#include "sip/sip_parser.h"
#include "sip/sip_qorsip.h"
#include "sip/sip_session.h"
#include "sip/sip_state.h"
#include "sip/sip_text.h"
#include "sip/sip_uri.h"

namespace {

// Serves the script members that act on one SIP call: answering, redirecting, sending digits,
// header edits, address reads, hold, conference and focus. SIPCallMember switches on the numeric
// DISPID, takes its arguments through TextArg and IntAt, which turn a missing argument into empty
// text or 0, and works on the transaction behind the handle. Answers go back as a plain variant or
// as a return object with named fields. The hold and conference puts store their flag in the call
// record before they change the SIP hold, and the conference put consults the flag that the hold
// put left there.
std::string TextArg(DISPPARAMS* p, UINT i) {
  VARIANT* v = SIPArgAt(p, i);
  char* t = v ? VariantToAnsi(*v, 128) : nullptr;
  std::string s = t ? t : "";
  if (t) HeapFree(GetProcessHeap(), 0, t);
  return s;
}
LONG IntAt(DISPPARAMS* p, UINT i) {
  VARIANT* v = SIPArgAt(p, i);
  return v ? VariantToInt(*v) : 0;
}
// A direction argument: blanks and surrounding quotes removed.
bool IsOut(std::string dir) {
  std::string s;
  // Blanks inside the text go too, and they go before the quotes, so a blank outside a quote
  // cannot hide it from SIPTrimQuotes.
  for (char c : dir)
    if (!SIPIsBlank(c)) s += c;
  SIPTrimQuotes(s);
  // Any other text, including an empty or missing argument, counts as the receiving direction.
  return SIPEqualsNoCase(s.c_str(), "out");
}

void ReturnAddress(CQORDispatchEx* object, const SIPNameAddr& a, VARIANT* result) {
  CQORDispatchEx* ret = QORCreateReturnObject(object->owner(), 0, 0, 0, QORRESULT_EQUAL);
  std::string uri = SIPFormatURI(&a.uri, 0x20);
  // Long addresses are cut to 259 characters before script sees them.
  if (uri.size() > 259) uri.resize(259);
  QORReturnAddString(ret, u"DisplayName", a.uri.displayName);
  QORReturnAddString(ret, u"URI", uri.c_str());
  QORReturnAddString(ret, u"Tag", a.tag);
  VariantSetDispatch(result, static_cast<IDispatchEx*>(ret));
  // Gives up the reference created here, so it has to come after the variant has been given the
  // object.
  if (ret) ret->Release();
}

const char* ToUser(const SIPHandle& h) { return h->msg.to.uri.user; }

// Sets, replaces or removes one header entry. Names compare without regard to case, as SIP header
// names do, so setting "x-id" after "X-Id" changes the existing entry and keeps its first
// spelling. An empty value removes the entry, and does nothing when there is none.
void SetHeaderEntry(SIPHeaderList& list, const std::string& name, const std::string& value) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (SIPEqualsNoCase(it->first.c_str(), name.c_str())) {
      // The erase invalidates the iterator; returning at once keeps the loop from advancing it.
      if (value.empty()) list.erase(it);
      else it->second = value;
      return;
    }
  }
  if (!value.empty()) list.emplace_back(name, value);
}

}  // namespace

// Gives the argument count of the method-like ids. -1 does not mean that an id is unknown:
// SIPCallMember also serves ids such as 108 and 161, which get -1 here.
int SIPCallMemberFixedCount(DISPID id) {
  switch (id) {
    case 31: return 0;
    case 30: return 1;
    case 32:
    case 33:
    case 34:
    case 35:
    case 36:
    case 166: return 2;
    case 165: return 3;
    default: return -1;
  }
}

// Runs one member on the call behind h, which must hold a transaction because its pointer is used
// without a test. The return value is S_OK even for a foreign id, so the caller has to look at
// *handled to learn whether the member was served.
HRESULT SIPCallMember(CQORDispatchEx* object, DISPID id, bool put, DISPPARAMS* params, VARIANT* result,
                      const SIPHandle& h, bool* handled) {
  *handled = true;
  SIPTransaction* t = h.get();
  switch (id) {
    case 30: VariantSetInt(result, SIPInviteTarget(h, TextArg(params, 0).c_str())); return S_OK;
    case 31: VariantSetInt(result, SIPAcceptInvite(h)); return S_OK;
    case 32:
    case 33:
    case 34: {
      const LONG code = IntAt(params, 0);
      // Just a result of 1 from SIPFinalizeINVITE is success; script sees any other value as "not
      // allowed".
      VariantSetInt(result, SIPFinalizeINVITE(h, code) == 1 ? QORERROR_NOERROR : QORERROR_NOTALLOWED);
      return S_OK;
    }
    case 36: VariantSetInt(result, SIPRedirectInvite(h, TextArg(params, 0).c_str())); return S_OK;
    case 35: VariantSetInt(result, SIPSendDTMFDigit(h, IntAt(params, 0), IntAt(params, 1))); return S_OK;
    case 165: {
      const bool out = IsOut(TextArg(params, 0));
      std::string name = TextArg(params, 1), value = TextArg(params, 2);
      SIPTrim(name);
      if (name.empty()) {
        t->responseHeaders.clear();
        VariantSetInt(result, 1);
        return S_OK;
      }
      // Outgoing entries go to the request headers, others to the response headers, so the two
      // directions can hold different values for one name.
      SetHeaderEntry(out ? t->requestHeaders : t->responseHeaders, name, value);
      VariantSetInt(result, 1);
      return S_OK;
    }
    case 166: {
      const std::string& text = IsOut(TextArg(params, 0)) ? t->lastSent : t->lastReceived;
      std::string name = TextArg(params, 1), value;
      // With no stored message or no name there is nothing to search, and script gets an empty
      // text instead of an error. A message without the blank line is searched whole, because find
      // then gives npos and substr takes everything.
      if (!text.empty() && !name.empty()) {
        // Only the header section is searched.
        std::string head = text.substr(0, text.find("\r\n\r\n"));
        SIPFindHeaderValue(head.c_str(), name.c_str(), ':', &value);
        SIPTrim(value);
      }
      VariantFromString(value.c_str(), result);
      return S_OK;
    }
    case 108: VariantFromString(t->msg.callId, result); return S_OK;
    case 126: ReturnAddress(object, t->msg.to, result); return S_OK;
    case 127: ReturnAddress(object, t->msg.from, result); return S_OK;
    case 128: ReturnAddress(object, t->msg.contact, result); return S_OK;
    case 129: VariantSetInt(result, t->msg.cseq); return S_OK;
    case 134: VariantFromString(t->state == kSIPProceeding ? "Early" : "Session", result); return S_OK;
    case 135: {
      auto active = SIPGetMediaHooks().isSessionActive;
      // The hook may be unset; the session then reads as not active.
      VariantSetBool(result, active && active(h) ? TRUE : FALSE);
      return S_OK;
    }
    case 141: VariantSetBool(result, t->msg.replaces.callId[0] ? TRUE : FALSE); return S_OK;
    case 139: {
      CQORDispatchEx* ret = QORCreateReturnObject(object->owner(), 0, 0, 0, QORRESULT_EQUAL);
      QORReturnAddBool(ret, u"LocalHold", t->localHold ? TRUE : FALSE);
      QORReturnAddBool(ret, u"RemoteHold", t->remoteHold ? TRUE : FALSE);
      QORReturnAddBool(ret, u"GlobalHold", SIPIsHeldAboveTransaction(t) ? TRUE : FALSE);
      VariantSetDispatch(result, static_cast<IDispatchEx*>(ret));
      if (ret) ret->Release();
      return S_OK;
    }
    case 161:
      if (!put) {
        VariantSetBool(result, t->call.userHold ? TRUE : FALSE);
        return S_OK;
      } else {
        const bool on = SIPPutBool(params);
        // Stored before the hold changes, because the conference put (163) reads this flag to
        // decide whether it may lift the hold.
        t->call.userHold = on ? 1 : 0;
        LogPrint("SIPPutOnHold - USER: [%s] SIP: %08X, \"%s\"", on ? "ENABLE" : "DISABLE", SIPWeakId(h), ToUser(h));
        SIPPutOnHold(h, on, nullptr);
        return S_OK;
      }
    case 163:
      if (!put) {
        VariantSetBool(result, t->call.conference ? TRUE : FALSE);
        return S_OK;
      } else {
        const bool on = SIPPutBool(params);
        t->call.conference = on ? 1 : 0;
        if (on) {
          // Joining a conference lifts the hold unless the user set it; a user hold outlasts the
          // join.
          if (!t->call.userHold) {
            LogPrint("SIPPutOnConference: [ENABLE] SIP: %08X, \"%s\" - Remove From Hold", SIPWeakId(h), ToUser(h));
            SIPPutOnHold(h, false, nullptr);
          } else {
            LogPrint("SIPPutOnConference: [ENABLE] SIP: %08X, \"%s\" - User Hold Set", SIPWeakId(h), ToUser(h));
          }
        } else {
          // On leaving, the call goes on hold unless it has the focus: focus 1 gives hold 0 and
          // lifts the hold, focus 0 gives hold 1.
          const bool hold = !t->call.focus;
          SIPPutOnHold(h, hold, nullptr);
          LogPrint("SIPPutOnConference: [DISABLE] SIP: %08X, \"%s\" - Hold: %d", SIPWeakId(h), ToUser(h), hold);
        }
        // Called after the conference flag and the hold have changed, so the hook sees the new
        // state.
        if (auto f = SIPGetMediaHooks().updateActivity) f(h);
        // Noise suppression and echo cancellation follow: conference modes
        // while any call of the container is in conference.
        SIPSetAudioProcessingMode(&t->call.voice, QORVEConferenceCount(h) != 0);
        return S_OK;
      }
    case 121:
      if (!put) {
        VariantSetBool(result, t->call.focus ? TRUE : FALSE);
        return S_OK;
      } else {
        const bool on = SIPPutBool(params);
        LogPrint("SIPPutOnFocus: [%s] SIP: %08X, \"%s\"", on ? "ENABLE" : "DISABLE", SIPWeakId(h), ToUser(h));
        // Unlike the hold and conference puts, this one leaves the call record to SIPPutOnFocus.
        SIPPutOnFocus(h, on);
        return S_OK;
      }
    default: break;
  }
  *handled = false;
  return S_OK;
}
