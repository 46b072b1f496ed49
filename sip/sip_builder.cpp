/*
 * Composes outgoing SIP requests and responses as text, both outside and inside a dialog. Each
 * builder takes the list lock, sets the message kind on the transaction, prepares request URI,
 * Via, route and party values, and hands them to SIPComposeMessage, which reads the CSeq and the
 * other headers from the transaction itself. Finish then parses the text back and keeps it as the
 * last message. An empty handle means that no message was built. The remaining functions fill the
 * To address and a dialog's route set, which requests use later, and tell a caller what was built
 * or which transaction to send on.
 */
#include "sip/sip_builder.h"

#include <plat/clock.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/log.h"
#include "sip/sip_digest.h"
#include "sip/sip_headers.h"
#include "sip/sip_parser.h"
#include "sip/sip_state.h"
#include "sip/sip_text.h"

namespace {

struct Reason {
  int code;
  const char* text;
};
// Searched from the top, so the first entry with a code wins. 100 is not listed: ReasonFor
// supplies its text.
const Reason kReasons[] = {
    {180, "Ringing"}, {181, "Call Is Being Forwarded"}, {182, "Queued"}, {183, "Session Progress"}, {200, "OK"},
    {202, "Accepted"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Moved Temporarily"},
    {305, "Use Proxy"}, {380, "Alternative Service"}, {400, "Bad Request"}, {401, "Unauthorized"},
    {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
    {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {410, "Gone"},
    {413, "Request Entity Too Large"}, {414, "Request URI Too Long"}, {415, "Unsupported Media Type"},
    {416, "Unsupported URI Scheme"}, {420, "Bad Extension"}, {421, "Extension Required"},
    {423, "Interval Too Brief"}, {480, "Temporarily Unavailable"}, {481, "Call Transaction/Dialog Does Not Exist"},
    {482, "Loop Detected"}, {483, "Too Many Hops"}, {484, "Address Incomplete"}, {485, "Ambiguous"},
    {486, "Busy Here"}, {487, "Request Terminated"}, {488, "Not Acceptable Here"}, {489, "Bad Event"},
    {491, "Request Pending"}, {493, "Undecipherable"}, {500, "Server Internal Error"}, {501, "Not Implemented"},
    {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Server Timeout"}, {505, "Version Not Supported"},
    {513, "Message Too Large"}, {600, "Busy Everywhere"}, {603, "Decline"}, {604, "Does Not Exist Anywhere"},
    {606, "Not Acceptable"}};

// Answers with these codes repeat the Record-Route lines, so that both ends of a dialog learn the
// same route set: 180, 183 and 200 do, 100 and 404 do not.
bool RecordRouteCode(int code) { return (code >= 180 && code <= 189) || (code >= 200 && code <= 299); }

// Route lines and the request URI for loose or strict routing. target is the
// To URI (or the dialog's remote target); reqUri is rewritten.
void RouteLines(const SIPRouteEntry* routes, const SIPURIRecord* target, bool cancel, std::string* reqUri,
                std::string* lines) {
  lines->clear();
  int first = -1;
  for (int i = 0; i < kSIPMaxRoutes; ++i)
    if (routes[i].used) {
      first = i;
      break;
    }
  // Without a route the caller's request URI stands and no Route line is sent.
  if (first < 0) return;
  // A CANCEL must carry the same request URI as the request it cancels, so reqUri stays as the
  // caller formatted it and only the Route lines are added.
  if (cancel) {
    SIPAppendRouteHeaders(nullptr, routes, kSIPMaxRoutes, *lines, "Route", false);
    return;
  }
  // Only the first used route decides the mode. If it has lr (loose routing), the request URI
  // names the target and the routes are listed as they are. If not, the request URI names that
  // router, and the target is handed to SIPAppendRouteHeaders because the request line no longer
  // carries it.
  if (routes[first].uri.lr) {
    *reqUri = SIPFormatURI(target, 0);
    SIPAppendRouteHeaders(nullptr, routes, kSIPMaxRoutes, *lines, "Route", false);
  } else {
    *reqUri = SIPFormatURI(&routes[first].uri, 0);
    SIPAppendRouteHeaders(target, routes, kSIPMaxRoutes, *lines, "Route", true);
  }
}

// Credentials for this request: the transaction's own, or the first related
// transaction's taken over so that a fresh response is computed for this
// method and URI.
void DigestFor(const SIPHandle& t, const std::string& reqUri, const char* method, const std::string& body,
               std::string* auth) {
  // The transaction's own credentials take precedence. Borrowed ones are copied into the record,
  // so a later request on this transaction finds them as its own.
  if (!t->msg.credentials.headerName[0] && t->related1 && t->related1->msg.credentials.headerName[0]) {
    LogPrint("SIPPrepareAuthenticateResponseHeader: SIP: %08X - Taking credentials from related transaction %08X...",
             t->weakId, t->related1->weakId);
    t->msg.credentials = t->related1->msg.credentials;
  }
  // The digest covers method and URI, so reqUri must already be the final one that RouteLines
  // leaves; a URI changed after this point would not match the response.
  SIPComputeDigestResponse(reqUri.c_str(), method, body.c_str(), t);
  auth->clear();
  SIPPrepareAuthenticateResponseHeader(auth, t);
}

// The builders write the message they compose into the transaction's record
// (its text and, parsed back, its fields) under the transaction-list lock,
// which every reader on another thread holds too: the listener matching a
// retransmitted request against it and resending its last answer, the
// timers, the trace. So a record is never read half written.
SIPHandle Finish(const char* who, std::string& text, const std::string& body, const SIPHandle& t, int kind) {
  // SIPComposeMessage answers an empty string for a message over the size limit.
  if (text.empty()) {
    LogPrint("%s: [FAILED] - SIP: %08X - message too long", who, t->weakId);
    return SIPHandle();
  }
  // The parser gets a copy, so that text is still the composed message for the log line and for
  // lastMessage.
  std::string copy = text;
  SIPHandle r = SIPCreateParsed(copy, body, t, SIPHandle());
  if (!r) {
    LogPrint("%s: [FAILED] - SIP: %08X\r\n%s\r\n%s", who, t->weakId, text.c_str(), body.c_str());
    return SIPHandle();
  }
  // Set only after a successful parse; on failure lastMessage is not replaced here, which
  // SIPBuiltOutOfOrderAnswer relies on.
  r->messageKind = kind;
  r->lastMessage = text;
  return r;
}

// A reason given by the caller wins, even an empty one; only a null pointer leads to the standard
// phrase.
std::string ReasonFor(int code, const char* reason) {
  if (reason) return reason;
  if (code == 100) return "Trying";
  return SIPGetReasonPhrase(code);
}

bool IsMethod(const char* a, const char* b) { return SIPEqualsNoCase(a, b); }

}  // namespace

// Never answers null: a code outside the table, such as 299, gives "Undefined". The text is a
// literal and needs no release.
const char* SIPGetReasonPhrase(int code) {
  for (const auto& r : kReasons)
    if (r.code == code) return r.text;
  return "Undefined";
}

// Joins the prepared values into one message. The caller must first set messageKind, cseq and
// cseqMethod on t, since they are read from there and not passed in. Answers an empty string when
// the result exceeds kSIPMaxMessage; a message of exactly that size still passes.
std::string SIPComposeMessage(const std::string& startLine, const std::string& viaLines, const std::string& routeLines,
                              const std::string& from, const std::string& to, const std::string& contact,
                              const char* callId, const std::string& authorizationLine, const char* contentType,
                              std::string& body, const SIPTransaction* t) {
  std::string m;
  bool request = SIPIsRequestKind(t->messageKind);
  SIPAppendHeader(m, t, "", "%s", startLine.c_str());
  // Prepared blocks are whole lines and may pass the single-value cut.
  if (!viaLines.empty()) m += "\r\n" + viaLines;
  if (!routeLines.empty()) m += "\r\n" + routeLines;
  SIPAppendHeader(m, t, "From: ", "%s", from.c_str());
  SIPAppendHeader(m, t, "To: ", "%s", to.c_str());
  SIPAppendHeader(m, t, "Contact: ", "%s", contact.c_str());
  SIPAppendHeader(m, t, "Call-ID: ", "%s", callId);
  SIPAppendHeader(m, t, "CSeq: ", "%d %s", t->msg.cseq, t->msg.cseqMethod);
  // Max-Forwards and the authorization line belong to requests only; 70 is used when no account
  // settings are found.
  if (request) {
    const SIPAccountSettings* s = SIPGetRootSettings(const_cast<SIPTransaction*>(t));
    SIPAppendHeader(m, t, "Max-Forwards: ", "%d", s ? s->MaxForwards : 70);
  }
  SIPAppendEventHeader(m, t);
  SIPAppendSubscriptionStateHeader(m, t);
  SIPAppendExpiresHeader(m, t);
  SIPAppendReferToHeader(m, t);
  SIPAppendReferredByHeader(m, t);
  SIPAppendReplacesHeader(m, t);
  if (request && !authorizationLine.empty()) SIPAppendHeader(m, t, "", "%s", authorizationLine.c_str());
  SIPAppendHeader(m, t, "User-Agent: ", "%s", t->msg.userAgent);
  SIPAppendAllowHeaders(m, t);
  SIPAppendCustomHeaders(m, t);
  // Has to come last, because the body follows the blank line that ends the headers.
  SIPAppendBody(m, t, contentType, body);
  if (m.size() > kSIPMaxMessage) return std::string();
  return m;
}

// Builds a request from the transaction's own fields, without a dialog. An ACK borrows request
// URI, Via, From, Call-ID and CSeq number from the INVITE it confirms, but takes To from t.
// Answers an empty handle for a null t or method, an ACK without an INVITE, or a message that
// Finish rejects.
SIPHandle SIPPrepareRequestBuffer(const char* method, const char* contentType, const char* bodyIn,
                                  const SIPHandle& t) {
  if (!t || !method) return SIPHandle();
  SIPListLock g;  // see Finish
  // Set before any text is made, since SIPComposeMessage chooses the request headers by it.
  t->messageKind = 0;
  bool ack = IsMethod(method, "ACK");
  bool cancel = IsMethod(method, "CANCEL");
  bool reg = IsMethod(method, "REGISTER");
  const SIPHandle inv = t->invite;
  SIPAccountSettings* s = SIPGetRootSettings(t.get());
  std::string reqUri;
  if (ack) {
    if (!inv) {
      LogPrint("SIPPrepareRequestBuffer: [FAILED] SIP: %08X - ACK With no request", t->weakId);
      return SIPHandle();
    }
    reqUri = SIPFormatURI(&inv->msg.requestUri, 0);
  } else if (cancel) {
    // Uses the request URI already on the record instead of deriving it from To again, so that it
    // matches the request being cancelled.
    reqUri = SIPFormatURI(&t->msg.requestUri, 0);
  } else if (reg || IsMethod(method, "SUBSCRIBE")) {
    // These two are addressed to the account's domain, not to the user named in To.
    reqUri = std::string("sip:") + (s ? s->Domain : "");
  } else {
    // Kept on the record as well as formatted, because a later CANCEL or ACK reads the URI from
    // there.
    t->msg.requestUri = t->msg.to.uri;
    reqUri = SIPFormatURI(&t->msg.requestUri, 0);
  }
  const SIPTransaction* viaSource = ack ? inv.get() : t.get();
  std::string via;
  SIPPrepareViaHeaders(&via, 0, viaSource);
  std::string routes;
  // A REGISTER goes out without Route lines. This must precede DigestFor, as it may rewrite
  // reqUri.
  if (!reg) RouteLines(t->msg.routes, &t->msg.to.uri, cancel, &reqUri, &routes);
  std::string startLine = std::string(method) + " " + reqUri + " SIP/2.0";
  std::string from, to, contact;
  SIPPrepareFromValue(0, ack ? inv.get() : t.get(), &from);
  SIPPrepareToValue(0, t.get(), &to);
  SIPPrepareContactValue(&contact, t.get());
  if (IsMethod(method, "REFER")) SIPSetReferredByFromAccount(method, t.get());
  std::string body = bodyIn ? bodyIn : "";
  std::string auth;
  DigestFor(t, reqUri, method, body, &auth);
  std::string callId = ack ? inv->msg.callId : t->msg.callId;
  // An ACK repeats the number of its INVITE under its own method: an INVITE sent with "7 INVITE"
  // is confirmed with "7 ACK".
  if (ack) t->msg.cseq = inv->msg.cseq;
  SIPCopy(t->msg.cseqMethod, method);
  std::string text =
      SIPComposeMessage(startLine, via, routes, from, to, contact, callId.c_str(), auth, contentType, body, t.get());
  return Finish("SIPPrepareRequestBuffer", text, body, t, 0);
}

// Builds an answer from the request held in t, using the transaction's own routes for
// Record-Route. SIPPrepareDialogResponseBuffer also calls this for its 500.
SIPHandle SIPPrepareResponseBuffer(int code, const char* reason, const char* contentType, const char* bodyIn,
                                   const SIPHandle& t) {
  if (!t) return SIPHandle();
  SIPListLock g;  // see Finish
  t->messageKind = 1;
  t->msg.statusCode = code;
  std::string startLine = "SIP/2.0 " + std::to_string(code) + " " + ReasonFor(code, reason);
  std::string via;
  SIPPrepareViaHeaders(&via, 1, t.get());
  std::string rr;
  if (RecordRouteCode(code)) SIPAppendRouteHeaders(nullptr, t->msg.routes, kSIPMaxRoutes, rr, "Record-Route", false);
  std::string from, to, contact;
  SIPPrepareFromValue(1, t.get(), &from);
  SIPPrepareToValue(1, t.get(), &to);
  SIPPrepareContactValue(&contact, t.get());
  std::string body = bodyIn ? bodyIn : "";
  std::string callId = t->msg.callId;
  std::string text =
      SIPComposeMessage(startLine, via, rr, from, to, contact, callId.c_str(), std::string(), contentType, body, t.get());
  return Finish("SIPPrepareResponseBuffer", text, body, t, 1);
}

// Builds a request inside a dialog: target, routes, both parties and Call-ID come from d, while
// Contact, credentials and the remaining headers come from t. Except for ACK and CANCEL it
// advances the dialog's CSeq and writes the new number to t.
SIPHandle SIPPrepareDialogRequestBuffer(const char* method, const char* contentType, const char* bodyIn, SIPDialog* d,
                                        const SIPHandle& t) {
  if (!t || !d || !method) return SIPHandle();
  SIPListLock g;  // see Finish
  t->messageKind = 2;
  // Done before the Via lines are prepared, so that they can carry the new branch.
  SIPMakeBranch(t);
  std::string reqUri = SIPFormatURI(&d->remoteTarget, 0);
  std::string via;
  SIPPrepareViaHeaders(&via, 2, t.get());
  std::string routes;
  RouteLines(d->routes, &d->remoteTarget, false, &reqUri, &routes);
  std::string startLine = std::string(method) + " " + reqUri + " SIP/2.0";
  // ACK and CANCEL use the number of the request they refer to, so t->msg.cseq must already hold
  // it and the dialog's counter stays put.
  if (!IsMethod(method, "ACK") && !IsMethod(method, "CANCEL")) {
    // The first number is the tick-based start plus the transaction's, kept
    // below 2^31 (RFC 3261); once the largest number is used no further
    // request can be numbered.
    if (d->localCSeq == 0) {
      // With a low tick byte of 42 and a transaction number of 1 the start is 43, so the first
      // request goes out as 44 and the next as 45. A negative transaction number counts as 0.
      int64_t start = static_cast<int64_t>(GetTickCount() & 0xFF) + std::max<int32_t>(t->msg.cseq, 0);
      // Capped one below the largest number, so that the increment further down still yields a
      // valid one.
      d->localCSeq = static_cast<int32_t>(std::min<int64_t>(start, kSIPMaxCSeq - 1));
    }
    if (d->localCSeq < 0 || d->localCSeq >= kSIPMaxCSeq) {
      LogPrint("SIPPrepareDialogRequestBuffer: [FAILED] - SIP: %08X - CSeq numbers used up", t->weakId);
      return SIPHandle();
    }
    ++d->localCSeq;
    t->msg.cseq = d->localCSeq;
  }
  SIPCopy(t->msg.cseqMethod, method);
  std::string from, to, contact;
  SIPPrepareDialogLocalParty(2, d, &from);
  SIPPrepareDialogRemoteParty(2, d, &to);
  SIPPrepareContactValue(&contact, t.get());
  if (IsMethod(method, "REFER")) SIPSetReferredByFromAccount(method, t.get());
  std::string body = bodyIn ? bodyIn : "";
  std::string auth;
  DigestFor(t, reqUri, method, body, &auth);
  std::string text =
      SIPComposeMessage(startLine, via, routes, from, to, contact, d->callId, auth, contentType, body, t.get());
  return Finish("SIPPrepareDialogRequestBuffer", text, body, t, 2);
}

// Builds an answer inside a dialog. For a 2xx to one of four methods it first checks the request's
// order and updates the dialog's remote CSeq and target; other answers leave these alone. An empty
// handle can mean that a 500 was built in place of the 2xx, which SIPBuiltOutOfOrderAnswer tells.
SIPHandle SIPPrepareDialogResponseBuffer(int code, const char* reason, const char* contentType, const char* bodyIn,
                                         SIPDialog* d, const SIPHandle& t) {
  if (!t || !d) return SIPHandle();
  SIPListLock g;  // see Finish
  int m = SIPGetTransactionMethodId(t);
  if (code >= 200 && code <= 299 && (m == 2 || m == 9 || m == 10 || m == 6)) {
    // A remoteCSeq of 0 means that no number was recorded yet. With 12 recorded, a request
    // numbered 11 is refused, while 12 passes, so the same request can be answered again.
    // SIPPrepareResponseBuffer takes the list lock a second time, so that lock must allow re-entry
    // by its holder.
    if (d->remoteCSeq != 0 && static_cast<uint32_t>(t->msg.cseq) < static_cast<uint32_t>(d->remoteCSeq)) {
      // Out of order (RFC 3261 12.2.2): the 500 carries the request's own
      // CSeq, not the dialog's, and the caller sends it in place of the 2xx.
      SIPPrepareResponseBuffer(500, "Server Internal Error", nullptr, nullptr, t);
      return SIPHandle();
    }
    d->remoteCSeq = t->msg.cseq;
    SIPCopy(d->remoteCSeqMethod, t->msg.cseqMethod);
    // The remote target is the Contact of the request as received (RFC 3261
    // 12.1.1, 12.2.2): once an answer was built on the record (a 100 or 180
    // before this 200), its fields hold our own Contact instead.
    if (SIPIsRequestKind(t->messageKind) && t->msg.contact.uri.host[0]) d->remoteTarget = t->msg.contact.uri;
  }
  // Must stay after the remote target update, which tests the old kind to learn whether the record
  // still holds the received request.
  t->messageKind = 3;
  t->msg.statusCode = code;
  std::string startLine = "SIP/2.0 " + std::to_string(code) + " " + ReasonFor(code, reason);
  std::string via;
  SIPPrepareViaHeaders(&via, 3, t.get());
  std::string rr;
  // Record-Route comes from the dialog's route set here, not from the transaction's.
  if (RecordRouteCode(code)) SIPAppendRouteHeaders(nullptr, d->routes, kSIPMaxRoutes, rr, "Record-Route", false);
  // The answer carries the request's own CSeq (RFC 3261 8.2.6), so that the
  // peer matches it to the request it answers, whatever the dialog last saw.
  std::string from, to, contact;
  SIPPrepareFromValue(3, t.get(), &from);
  SIPPrepareToValue(3, t.get(), &to);
  SIPPrepareContactValue(&contact, t.get());
  std::string body = bodyIn ? bodyIn : "";
  std::string callId = t->msg.callId;
  std::string text =
      SIPComposeMessage(startLine, via, rr, from, to, contact, callId.c_str(), std::string(), contentType, body, t.get());
  return Finish("SIPPrepareDialogResponseBuffer", text, body, t, 3);
}

// Sets the To address from which SIPPrepareRequestBuffer derives the request URI of an ordinary
// request. A null uri means the account's own address.
void SIPSetRequestTo(const SIPHandle& t, const SIPURIRecord* uri) {
  if (!t) return;
  if (uri) {
    t->msg.to.uri = *uri;
    // Follows the copy of the whole record, which would otherwise overwrite the display name.
    SIPCopy(t->msg.to.uri.displayName, uri->user);
    return;
  }
  SIPAccountSettings* s = SIPGetRootSettings(t.get());
  // The user part is escaped so that a reserved character such as "@" in it cannot split the URI
  // in the wrong place.
  std::string v = "sip:" + SIPEscapeUser(s ? s->User : "") + "@" + (s ? s->Domain : "");
  SIPParseNameAddrHeader(&t->msg.to, v);
}

// Replaces the dialog's routes with the used ones of t, packed from slot 0. With A in slot 0 and C
// in slot 2 the set becomes A, C, or C, A when the direction is 1. Order matters: RouteLines takes
// its routing mode from the first entry.
void SIPBuildDialogRouteSet(SIPDialog* d, const SIPHandle& t) {
  if (!d || !t) return;
  EnterCriticalSection(SIPDialogListLock());
  memset(d->routes, 0, sizeof(d->routes));
  int n = 0;
  bool reverse = SIPGetTransactionDirection(t) == 1;
  for (int k = 0; k < kSIPMaxRoutes; ++k) {
    int i = reverse ? kSIPMaxRoutes - 1 - k : k;
    if (!t->msg.routes[i].used) continue;
    d->routes[n++] = t->msg.routes[i];
  }
  LeaveCriticalSection(SIPDialogListLock());
}

// Lets a caller that got an empty handle from SIPPrepareDialogResponseBuffer see whether a 500 is
// ready to send. The status code alone is not enough, as it is set before composing; the stored
// text shows that the build was completed. Other 500 answers match too, so ask directly after the
// failed call.
bool SIPBuiltOutOfOrderAnswer(const SIPHandle& t) {
  if (!t) return false;
  SIPListLock g;
  return !SIPIsRequestKind(t->messageKind) && t->msg.statusCode == 500 &&
         t->lastMessage.rfind("SIP/2.0 500 ", 0) == 0;
}

// Chooses the transaction to send on: requests other than ACK use their own, while ACKs and
// answers use the one they are based on. With ownOnly, t is returned whatever it holds, and a null
// t comes back as null.
SIPHandle SIPGetSendingTransaction(const SIPHandle& t, bool ownOnly) {
  if (!t || ownOnly) return t;
  bool request = SIPIsRequestKind(t->messageKind);
  if (request && !SIPEqualsNoCase(t->msg.method, "ACK")) return t;
  return t->basedOn;
}
