/*
 * Finds the transaction a received message belongs to, merges a parsed message into it and records
 * how a transaction ended. The search walks the pushed transactions under the list lock and
 * compares the message with each one's companion, by branch when the branch has the RFC 3261
 * cookie and otherwise by the message's identifying fields. Merging takes the same lock. A caller
 * usually searches first and then copies the received fields into the transaction found.
 */
#include "sip/sip_match.h"

#include <cstring>

#include "sip/sip_text.h"

namespace {

// Holds the transaction list's lock for a scope, so the early returns inside loops and copies
// release it too.
struct ListGuard {
  ListGuard() { EnterCriticalSection(SIPTransactionListLock()); }
  ~ListGuard() { LeaveCriticalSection(SIPTransactionListLock()); }
};

bool HasCookie(const char* branch) { return SIPStartsNoCase(branch, "z9hG4bK"); }

// The method compared is the one in CSeq, because a response has no request line. It is needed
// beside the branch since a CANCEL shares the branch of its INVITE: a 200 with CSeq method CANCEL
// must not match the INVITE.
bool MatchCookie(bool relaxed, bool cancelMatchesInvite, const SIPTransaction* m, const SIPTransaction* r,
                 bool response) {
  const SIPViaEntry& mv = m->msg.via[0];
  const SIPViaEntry& rv = r->msg.via[0];
  if (!relaxed && !SIPEqualsNoCase(rv.branch, mv.branch)) return false;
  const char* method = m->msg.cseqMethod;
  if (response) return SIPEqualsNoCase(method, r->msg.method);
  if (strcmp(mv.sentBy, rv.sentBy) != 0) return false;
  // An ACK belongs to the INVITE it confirms. In relaxed mode the branch was not compared, so the
  // CSeq number has to agree instead.
  if (SIPEqualsNoCase(method, "ACK")) {
    if (!SIPEqualsNoCase(r->msg.method, "INVITE")) return false;
    return !relaxed || m->msg.cseq == r->msg.cseq;
  }
  // With the flag set, a CANCEL finds the request it cancels; without it, the last line finds an
  // earlier CANCEL, such as the one a retransmission repeats.
  if (SIPEqualsNoCase(method, "CANCEL") && cancelMatchesInvite)
    return !SIPEqualsNoCase(r->msg.method, "CANCEL") && !SIPEqualsNoCase(r->msg.method, "ACK");
  return SIPEqualsNoCase(method, r->msg.method);
}

bool MatchPlain(bool relaxed, bool cancelMatchesInvite, const SIPTransaction* m, const SIPTransaction* c,
                const SIPTransaction* r, bool response) {
  const SIPViaEntry& mv = m->msg.via[0];
  const SIPViaEntry& rv = r->msg.via[0];
  // A received branch of "0" waives this comparison, leaving the other fields to decide.
  if (strcmp(mv.branch, "0") != 0 && !SIPEqualsNoCase(mv.branch, rv.branch)) return false;
  const char* method = m->msg.cseqMethod;
  if (response) return SIPEqualsNoCase(method, r->msg.method);
  const SIPMessageFields& a = m->msg;
  const SIPMessageFields& b = r->msg;
  // The fields every request must share with the stored one, whatever its method; each branch
  // below adds its own conditions.
  bool common = SIPURIEquals(&a.requestUri, &b.requestUri) && SIPTagsMatch(a.from.tag, b.from.tag) &&
                SIPTextEquals(a.callId, b.callId) && a.cseq == b.cseq && SIPViaEquals(&mv, &rv);
  if (SIPEqualsNoCase(method, "INVITE"))
    return common && SIPTagsMatch(a.to.tag, b.to.tag) && SIPTextEquals(a.cseqMethod, b.cseqMethod);
  if (SIPEqualsNoCase(method, "ACK")) {
    if (!SIPEqualsNoCase(b.method, "INVITE")) return false;
    // The tag is compared with the transaction's own To and not with the companion's request,
    // since an initial INVITE has no To tag until it is answered.
    if (!(common && SIPTagsMatch(c->msg.to.tag, a.to.tag))) return false;
    // An ACK with a To tag matches only in relaxed mode, one without a tag only in strict mode.
    return a.to.tag[0] ? relaxed : !relaxed;
  }
  if (SIPEqualsNoCase(method, "CANCEL")) {
    if (SIPEqualsNoCase(b.method, "CANCEL") || SIPEqualsNoCase(b.method, "ACK")) return false;
    if (!(common && SIPTagsMatch(a.to.tag, b.to.tag))) return false;
    bool invite = SIPEqualsNoCase(b.method, "INVITE");
    // The flag decides which kind is sought: set, only an INVITE matches; clear, only other
    // methods do.
    return invite ? cancelMatchesInvite : !cancelMatchesInvite;
  }
  return common && SIPTagsMatch(a.to.tag, b.to.tag) && SIPTextEquals(a.cseqMethod, b.cseqMethod);
}

}  // namespace

// Not symmetric: only a received branch of "0" is waived, so the arguments must not be swapped.
bool SIPViaEquals(const SIPViaEntry* received, const SIPViaEntry* stored) {
  return SIPEqualsNoCase(received->protocol, stored->protocol) && SIPEqualsNoCase(received->sentBy, stored->sentBy) &&
         (strcmp(received->branch, "0") == 0 || SIPEqualsNoCase(received->branch, stored->branch));
}

// A missing tag matches whatever the other side has: "" and "a7" agree, while "a7" and "A7" do
// not, because tags are case-sensitive here.
bool SIPTagsMatch(const char* a, const char* b) {
  if (!a || !b || !*a || !*b) return true;
  return strcmp(a, b) == 0;
}

bool SIPTextEquals(const char* a, const char* b) { return strcmp(a ? a : "", b ? b : "") == 0; }

// Returns the first match in list order, or the message itself when there is none, so callers must
// compare the result with what they passed in.
SIPHandle SIPFindMatchingTransaction(bool relaxed, bool cancelMatchesInvite, const SIPHandle& message) {
  if (!message) return message;
  ListGuard g;
  const SIPTransaction* m = message.get();
  bool response = SIPGetTransactionDirection(message) != 0;
  bool cookie = HasCookie(m->msg.via[0].branch);
  for (const SIPHandle& c : SIPPushedTransactions()) {
    if (!SIPIsTransactionLive(c) || c == message) continue;
    // The comparisons read the companion's message, so a transaction without one cannot match.
    const SIPHandle r = c->companion;
    if (!r) continue;
    bool match = cookie ? MatchCookie(relaxed, cancelMatchesInvite, m, r.get(), response)
                        : MatchPlain(relaxed, cancelMatchesInvite, m, c.get(), r.get(), response);
    if (match) return c;
  }
  return message;
}

SIPHandle SIPCopyParsedMessage(const SIPHandle& destination, const SIPHandle& source) {
  if (!destination || !source) return SIPHandle();
  if (destination == source) return destination;
  ListGuard g;
  SIPMessageFields& d = destination->msg;
  const SIPMessageFields& s = source->msg;
  int kind = source->messageKind;
  SIPCopy(d.version, s.version);
  // Request kinds bring a method and URI, response kinds only a status code. A client transaction
  // therefore keeps the method it sent when a response is merged into it.
  if (kind == 0 || kind == 2) {
    SIPCopy(d.method, s.method);
    d.requestUri = s.requestUri;
  } else if (kind == 1 || kind == 3) {
    d.statusCode = s.statusCode;
  } else {
    return SIPHandle();
  }
  d.cseq = s.cseq;
  SIPCopy(d.cseqMethod, s.cseqMethod);
  memcpy(d.via, s.via, sizeof(d.via));
  memcpy(d.routes, s.routes, sizeof(d.routes));
  SIPCopy(d.callId, s.callId);
  // From here on a field is replaced only if the message carried it: a 200 without a Contact
  // leaves the earlier Contact standing.
  if (s.to.uri.host[0]) d.to = s.to;
  if (s.from.uri.host[0]) d.from = s.from;
  if (s.contact.uri.host[0]) d.contact = s.contact;
  if (s.event.package[0]) d.event = s.event;
  if (s.subscriptionState.state[0]) d.subscriptionState = s.subscriptionState;
  if (s.reasonHeader.protocol[0]) d.reasonHeader = s.reasonHeader;
  if (s.expires[0]) SIPCopy(d.expires, s.expires);
  if (s.credentials.scheme[0]) d.credentials = s.credentials;
  if (s.userAgent[0]) SIPCopy(d.userAgent, s.userAgent);
  if (s.referTo.uri.host[0]) d.referTo = s.referTo;
  if (s.referredBy.uri.host[0]) d.referredBy = s.referredBy;
  if (s.replaces.callId[0]) d.replaces = s.replaces;
  if (s.contentType[0]) SIPCopy(d.contentType, s.contentType);
  if (s.contentLength[0]) SIPCopy(d.contentLength, s.contentLength);
  // SDP records travel with the message that carried them.
  for (int i = 0; i < 3; ++i)
    if (source->call.sdp[i].text[0]) destination->call.sdp[i] = source->call.sdp[i];
  return destination;
}

// The first non-zero status stays unless force is set; false means that nothing was changed.
bool SIPSetTransactionStatus(uint32_t status, bool force, const SIPHandle& t) {
  if (!t) return false;
  if (!force && t->Status != 0) return false;
  // Test options can turn status 4 into another one. The bits are tried in order and the first set
  // wins, so 0x30000 gives 1, not 2.
  if (status == 4) {
    SIPAccountSettings* s = SIPGetRootSettings(t.get());
    DWORD opts = s ? s->TestOptions : 0;
    if (opts & 0x10000)
      status = 1;
    else if (opts & 0x20000)
      status = 2;
    else if (opts & 0x40000)
      status = 16;
    else if (opts & 0x80000)
      status = 8;
  }
  t->Status = status;
  return true;
}
