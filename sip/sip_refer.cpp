/*
 * Carries out both ends of a SIP call transfer. On the sending side SIPTransfer checks the call
 * and the target, creates the REFER transaction and its subscription, and hands both to
 * SIPREFERSendRequest; the 2xx answer and the later NOTIFYs work on that subscription and turn
 * progress into transfer events. On the receiving side SIPREFERProccessRequest answers the REFER,
 * opens a subscription of its own, reports 100 Trying and starts an INVITE to the target. The
 * Replaces helpers link the two ends: one writes dialog identifiers into Refer-To, the other reads
 * them back for the INVITE.
 */
#include "sip/sip_refer.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/log.h"
#include "sip/sip_builder.h"
#include "sip/sip_call.h"
#include "sip/sip_events.h"
#include "sip/sip_listener.h"
#include "sip/sip_match.h"
#include "sip/sip_parser.h"
#include "sip/sip_qorsip.h"
#include "sip/sip_rtp.h"
#include "sip/sip_send.h"
#include "sip/sip_socket.h"
#include "sip/sip_state.h"
#include "sip/sip_subscribe.h"
#include "sip/sip_text.h"
#include "sip/sip_uri.h"

namespace sipreferimpl {

constexpr int kReferSent = 18;
constexpr int kReferReceived = 17;
// A method id as SIPGetTransactionMethodId returns it. It is not a transaction type code: among
// those, 2 is the REGISTER.
constexpr int kMethodInvite = 2;

// Returns -1 for a character that is no hex digit, which Unescape uses as its test before it
// combines two digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes the %XX escapes of a URI header value; a '%' without two hex digits stays.
std::string Unescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The text is decoded in a single pass, so "%2541" becomes "%41" and not "A". An escape cut
    // off at the end of the text, such as "%4", is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Position of needle in text, compared without regard to case.
size_t FindNoCase(const std::string& text, const char* needle) {
  const size_t n = strlen(needle);
  // Adding n to i, instead of subtracting it from the unsigned size, keeps the loop from running
  // when the text is shorter than the needle.
  for (size_t i = 0; i + n <= text.size(); ++i)
    if (SIPStartsNoCase(text.c_str() + i, needle)) return i;
  return std::string::npos;
}

SIPEventArgs CallArgs(const SIPSubscriptionHandle& s) {
  SIPEventArgs list;
  SIPDialogRecord* d = s.get() ? s->dialog.get() : nullptr;
  // An empty handle is added when there is no subscription or dialog, so event handlers find an
  // argument in this place either way.
  ArgListAddSIPObject(&list, d ? d->transaction : SIPHandle(), 0);
  return list;
}

}  // namespace sipreferimpl

using namespace sipreferimpl;

// ---- Replaces ----

bool SIPParseReplaces(SIPReplacesField* out, const std::string& text) {
  // On each false return *out keeps its old content, because the fields are gathered in a local
  // record and copied over at the end.
  if (!out) return false;
  size_t at = FindNoCase(text, "Replaces");
  if (at == std::string::npos) return false;
  at += strlen("Replaces");
  while (at < text.size() && SIPIsBlank(text[at])) ++at;
  if (at >= text.size() || (text[at] != ':' && text[at] != '=')) return false;
  std::string value = text.substr(at + 1);
  // Further headers of a Refer-To URI follow after '&'.
  const size_t amp = value.find('&');
  // The cut comes before unescaping: an escaped "%26" belongs to the value and must not be taken
  // for the separator of the next header.
  if (amp != std::string::npos) value.erase(amp);
  // Unescaping comes before the split because the ';' and '=' of the parameters may be escaped
  // too. "a%40b%3Bto-tag%3D7" becomes "a@b;to-tag=7", which gives Call-ID "a@b" and to-tag "7".
  value = Unescape(value);
  SIPReplacesField r{};
  const size_t sc = SIPFindOutsideQuotes(value, ";");
  std::string id = value.substr(0, sc);
  SIPTrim(id);
  if (id.empty()) return false;
  // A Call-ID is printable text: an escaped NUL or control character would
  // cut or change the identifier the dialog is looked up by.
  for (unsigned char c : id)
    if (c <= 0x20 || c == 0x7f) return false;
  SIPCopy(r.callId, id);
  // Without a ';' the whole value was the Call-ID, and the parameter text is empty. Adding 1 to
  // npos would wrap to 0 and read the Call-ID again as parameters.
  value = sc == std::string::npos ? std::string() : value.substr(sc + 1);
  std::string p;
  if (SIPTakeParam(value, "to-tag", &p)) SIPCopy(r.toTag, p);
  if (SIPTakeParam(value, "from-tag", &p)) SIPCopy(r.fromTag, p);
  if (SIPTakeParam(value, "early-only", &p)) r.earlyOnly = 1;
  SIPTidyParams(value);
  SIPCopy(r.params, value);
  *out = r;
  return true;
}

std::string SIPReplacesHeaderPart(const SIPDialog* d, size_t capacity) {
  if (!d || capacity == 0) return std::string();
  char raw[512];
  // The tags are named from the side of the target that will receive the INVITE: its own tag,
  // remote to us, is the to-tag, and ours is the from-tag. Swapping them would keep the target
  // from finding the dialog.
  snprintf(raw, sizeof raw, "%s;to-tag=%s;from-tag=%s", d->callId, d->remoteTag, d->localTag);
  // A '%' of the texts themselves is escaped first, so that the target
  // reads back exactly the Call-ID and tags.
  std::string escaped;
  for (const char* p = raw; *p; ++p) escaped += *p == '%' ? std::string("%25") : std::string(1, *p);
  SIPEscapeURIPart(escaped, false);
  std::string part = "Replaces=" + escaped;
  if (part.size() > capacity - 1) {
    part.resize(capacity - 1);
    // An escape is three characters: one cut short is left out whole.
    const size_t pct = part.rfind('%');
    // With capacity 13, "Replaces=ab%40c" is first cut to the 12 characters "Replaces=ab%". The
    // '%' at 11 would need 14 characters, so the text shrinks to "Replaces=ab". Only the last '%'
    // can be incomplete.
    if (pct != std::string::npos && pct + 3 > part.size()) part.resize(pct);
  }
  return part;
}

// ---- Transferor ----

LONG SIPTransfer(const SIPHandle& h, const char* target, const SIPHandle& consult, SIPHandle* refer) {
  // Cleared before the checks, so a caller never sees an older transaction beside an error code.
  if (refer) refer->reset();
  if (!h || (!target && !consult)) return QORERROR_GENERALFAILURE;
  SIPDialogHandle dialog = SIPFindDialog(h);
  if (!dialog.get()) return QORERROR_GENERALFAILURE;
  SIPHandle call = dialog.get()->transaction;
  if (!SIPIsTransactionCompleted(call)) return QORERROR_TRYAGAIN;
  SIPURIRecord uri{};
  // A consultation call takes precedence: when both are given, target is not even parsed.
  // SIPREFERSendRequest then takes the address from the consultation call itself.
  if (consult) {
    if (!SIPIsTransactionCompleted(consult)) return QORERROR_TRYAGAIN;
  } else {
    SIPParseNameAddr(&uri, target);
    if (!uri.host[0]) {
      LogPrint("SIPPrepareINVITERequestURI: [ERROR] Cannot parte URI \"%s\"", target);
      return QORERROR_GENERALFAILURE;
    }
    if (!uri.scheme[0]) {
      LogPrint("SIPPrepareINVITERequestURI: [ERROR] Empty Type \"%s\"", uri.scheme);
      return QORERROR_GENERALFAILURE;
    }
    SIPCleanURIHost(&uri);
  }
  SIPHandle r = SIPNewTransactionBasedOn(h->basedOn, h, SIPHandle());
  r->userHandled = 1;
  if (!SIPSetRTP(r)) return QORERROR_OUTOFRANGE;
  SIPSubscriptionHandle s = SIPSubscriptionCreate("REFER", 0, "refer", "", 60, r, dialog);
  if (!SIPSubscriptionHandleValid(s)) return QORERROR_GENERALFAILURE;
  r->transfer = 1;
  SIPEventArgs list;
  ArgListAddSIPObject(&list, call, 0);
  // The application can refuse the transfer here, before the REFER is sent and before this
  // function lists the subscription.
  if (SIPInvokeEvent(s->transaction, "QOROnSIPTransfer", "", 2, list, 0x200) == QORACTION_CANCEL)
    return QORERROR_CANCELLED;
  // The subscription is listed before sending, since the answer may arrive at once and
  // SIPProccessOther2xxResponse must be able to look it up. The test avoids listing it twice.
  if (!SIPSubscriptionIsListed(s)) SIPSubscriptionPush(s);
  if (!SIPREFERSendRequest(&uri, 0, r, dialog, s, consult)) return QORERROR_GENERALFAILURE;
  if (refer) *refer = r;
  return QORERROR_NOERROR;
}

bool SIPREFERSendRequest(const SIPURIRecord* record, int resend, const SIPHandle& r, const SIPDialogHandle& dialog,
                         const SIPSubscriptionHandle& s, const SIPHandle& consult) {
  if (!SIPIsTransactionLive(r)) return false;
  SIPPushTransaction(r, SIPHandle(), SIPHandle(), kReferSent);
  if (!SIPSetTransactionState(r, kSIPTrying)) return SIPErrorSendindRequest(r) != 0;
  // Each send takes a new sequence number, including the repeat after an authentication challenge.
  r->msg.cseq++;
  if (resend == 0) {
    if (SIPIsTransactionLive(consult)) {
      SIPDialogHandle d2 = SIPFindDialog(consult);
      if (!d2.get()) return SIPErrorSendindRequest(r) != 0;
      SIPURIRecord remote;
      // The far party of a call is in From when the INVITE was received (type 3) and in To when it
      // was sent (type 4). With other types the far side is unknown and the send fails.
      if (consult->typeCode == 3) remote = consult->msg.from.uri;
      else if (consult->typeCode == 4) remote = consult->msg.to.uri;
      else return SIPErrorSendindRequest(r) != 0;
      SIPSetRequestTo(r, &remote);
      r->msg.referTo.uri = r->msg.to.uri;
      // The Replaces part is added after To has been copied into Refer-To, so it appears in
      // Refer-To alone and not in the REFER's own To.
      SIPCopy(r->msg.referTo.uri.headers, SIPReplacesHeaderPart(d2.get(), sizeof r->msg.referTo.uri.headers));
    } else {
      if (!record) return SIPErrorSendindRequest(r) != 0;
      SIPSetRequestTo(r, record);
      r->msg.referTo.uri = r->msg.to.uri;
    }
  }
  SIPHandle built = dialog.get() ? SIPPrepareDialogRequestBuffer("REFER", nullptr, nullptr, dialog.get(), r)
                                 : SIPPrepareRequestBuffer("REFER", nullptr, nullptr, r);
  if (!built) return SIPErrorSendindRequest(r) != 0;
  SIPSubscriptionBindRequest(s, r);
  if (SIPSubscription* sub = s.get()) {
    EnterCriticalSection(SIPSubscriptionListLock());
    // RFC 3515 identifies a refer subscription by the CSeq of its REFER: a REFER sent with CSeq 3
    // gets event id "3". It is set after the increment and before the send, so a resend renews it
    // and an early NOTIFY can be matched.
    SIPCopy(sub->eventId, std::to_string(r->msg.cseq));
    LeaveCriticalSection(SIPSubscriptionListLock());
  }
  return SendSIPMessage(r, 0, nullptr) != 0;
}

int SIPProccessOther2xxResponse(const SIPHandle&, const SIPHandle& c) {
  SIPSubscriptionHandle s = SIPFindSubscription(c);
  if (s.get()) {
    // A REFER sent outside a dialog has none until it is accepted, so the dialog is built from the
    // answer. The lock covers just the assignment, not the creation.
    if (!s->dialog.get()) {
      SIPDialogHandle d = SIPCreateDialog(c);
      EnterCriticalSection(SIPSubscriptionListLock());
      s->dialog = d;
      LeaveCriticalSection(SIPSubscriptionListLock());
    }
    SIPSubscriptionFromMessage(s, c);
    SIPSubscriptionUpdate(s);
  }
  // Reached with or without a subscription, so the REFER transaction completes even when its
  // subscription is gone.
  SIPSetTransactionState(c, kSIPCompleted);
  return 1;
}

void SIPREFERProccessNotify(const SIPSubscriptionHandle& s, const SIPHandle& x) {
  if (!s.get() || !x) return;
  SIPDialogHandle d = s->dialog;
  SIPHandle call = d.get() ? d.get()->transaction : SIPHandle();
  if (!call || SIPGetTransactionMethodId(call) != kMethodInvite) return;
  int code = 0;
  if (!SIPGetSipfragStatus(x, &code)) {
    LogPrint("SIPNOTIFYProccessRequest: SIP: %08X - [REFER] - No sipfrag status line...", SIPWeakId(x));
    SIPAnswerKeptInDialog(406, d, x);
    return;
  }
  // The NOTIFY is answered before the events fire, so a slow event handler does not hold up the
  // answer.
  SIPAnswerKeptInDialog(200, d, x);
  SIPHandle refer = s->transaction;
  // The ringing codes must be tested ahead of the general 1xx range, which would otherwise swallow
  // them.
  if (code == 180 || code == 183) {
    SIPInvokeEvent(refer, "QOROnSIPTransferRinging", "", 2, CallArgs(s), 0x200);
  } else if (code >= 100 && code <= 199) {
    // Other progress fires nothing.
  } else if (code == 200) {
    SIPInvokeEvent(refer, "QOROnAcceptSIPTransfer", "", 2, CallArgs(s), 0x200);
  } else if (refer) {
    // A final code such as 486 ends the REFER as failed. Status and LastError are filled in first
    // so that the destroy event can report the cause.
    SIPSetTransactionStatus(1, false, refer);
    refer->LastError = code;
    QORInvokeSIPDestroyTransactionEvent(refer, "", false, 0x200);
  }
}

// ---- Transferee ----

int SIPREFERProccessRequest(const SIPHandle& x) {
  if (!x) return 1;
  SIPHandle other = SIPFindMatchingTransaction(false, false, x);
  // A repeated REFER gets the last message again and goes no further, so one request cannot start
  // two calls.
  if (other && SIPIsOtherTransaction(other, x)) {
    SIPResendLastMessage(other);
    return 1;
  }
  // Without a To tag the REFER belongs to no dialog. It is still pushed as a transaction, then
  // answered with 481.
  if (!x->msg.to.tag[0]) {
    SIPPushTransaction(x, SIPHandle(), SIPHandle(), kReferReceived);
    if (SIPSetTransactionState(x, kSIPTrying)) {
      LogPrint("SIPREFERProccessRequest: SIP: %08X - [SUBSCRIPTION-REFRESH] - Dialog not found...", SIPWeakId(x));
      SIPAnswerKept(481, x);
      SIPSetTransactionState(x, kSIPCompleted);
    }
    return 1;
  }
  SIPDialogHandle d = SIPFindDialog(x);
  if (!d.get()) {
    LogPrint("SIPREFERProccessRequest: SIP: %08X - [SUBSCRIPTION-REFRESH] - Dialog not found...", SIPWeakId(x));
    SIPAnswerKept(481, x);
    return 1;
  }
  SIPHandle call = d.get()->transaction;
  if (!SIPIsTransactionCompleted(call)) {
    LogPrint("SIPREFERProccessRequest: SIP: %08X - [REFER] - Server Internal Error...", SIPWeakId(x));
    // The call is not yet established, so the sender is told to try again in 2 seconds. The header
    // line is added between composing and sending because it goes into the prepared buffer.
    if (SIPPrepareResponseBuffer(500, nullptr, nullptr, nullptr, x)) {
      SIPAddHeaderLine(x, "Retry-After: ", "%d", 2);
      SIPSendKeptAnswer(x);
    }
    return 1;
  }
  SIPPushTransaction(x, call, SIPHandle(), kReferReceived);
  if (!SIPSetTransactionState(x, kSIPTrying)) return 1;
  // The answers below are parsed back into x: what the REFER asked for is kept aside first.
  SIPReferToField referTo = x->msg.referTo;
  const SIPReferredByField referredBy = x->msg.referredBy;
  if (!referTo.uri.host[0]) {
    SIPAnswerKeptInDialog(400, d, x);
    SIPSetTransactionState(x, kSIPCompleted);
    return 1;
  }
  // The 202 only accepts the request; how the new call fares is told later by NOTIFY.
  SIPAnswerKeptInDialog(202, d, x);
  SIPSetTransactionState(x, kSIPCompleted);
  // A REFER older than the dialog's last request got the 500 in place of
  // the 202 (RFC 3261 12.2.2): nothing is subscribed or called.
  if (SIPBuiltOutOfOrderAnswer(x)) return 1;
  SIPSubscriptionHandle s = SIPSubscriptionCreate("REFER", 0, "refer", "", 60, x, d);
  SIPHandle n = SIPNewTransactionBasedOn(SIPGetRootTransaction(x), SIPHandle(), x);
  n->userHandled = 1;
  if (!SIPSetRTP(n)) return 1;
  SIPSubscriptionSetState(s, 2, nullptr, nullptr);
  // RFC 3515 wants a NOTIFY right after the REFER is accepted. Its body is the status line
  // "SIP/2.0 100 Trying".
  SIPSendSubscriptionNotify(n, s, "message/sipfrag", "%s %d %s", "SIP/2.0", 100, "Trying");
  SIPSubscriptionUpdate(s);
  std::string part = referTo.uri.headers;
  const size_t at = FindNoCase(part, "Replaces=");
  if (at != std::string::npos) {
    // For "Subject=a&Replaces=b%40c" the match is at 10, so the '=' at 18 becomes ':' and the
    // parser gets "Replaces:b%40c", giving Call-ID "b@c". If parsing fails, the INVITE goes out
    // without Replaces.
    part[at + strlen("Replaces")] = ':';
    SIPReplacesField replaces{};
    if (SIPParseReplaces(&replaces, part.substr(at))) n->msg.replaces = replaces;
  }
  // The header part has been used by now. It is cleared so that it does not travel on in the
  // address of the INVITE.
  referTo.uri.headers[0] = 0;
  x->msg.referTo.uri.headers[0] = 0;
  n->msg.referredBy = referredBy;
  // When the INVITE cannot be sent, the subscription is closed with a 403 body, so the other side
  // learns that the transfer failed.
  if (SIPINVITESendRequest(&referTo.uri, 0, n) != 1) {
    SIPSubscriptionSetState(s, 4, nullptr, "noresource");
    SIPSendSubscriptionNotify(n, s, "message/sipfrag", "%s %d %s", "SIP/2.0", 403, "Forbidden");
    SIPSubscriptionUpdate(s);
  }
  return 1;
}

// Must run before requests are dispatched. The lambdas drop the handlers' int results, which the
// dispatch entries do not use.
void SIPInstallReferHandlers() {
  SIPDispatchTable& d = SIPGetDispatchTable();
  d.refer = [](const SIPHandle& request) { SIPREFERProccessRequest(request); };
  d.other2xx = [](int, const SIPHandle& response, const SIPHandle& client) {
    SIPProccessOther2xxResponse(response, client);
  };
  SIPGetServiceHooks().referNotify = SIPREFERProccessNotify;
}
