/*
 * Composes the header lines and the body of outgoing SIP messages from a transaction, its account
 * and its dialog. The Prepare functions only fill in a text for the caller, while the Append
 * functions add to the message through SIPAppendHeader, which applies the skip rules and the
 * length limit. Kinds 0 and 2 are requests, 1 and 3 responses, and many lines depend on that
 * split. Line breaks go in front of a header, not behind it, so SIPAppendBody has to come last: it
 * ends the header block. Names between percent signs stay in the text as placeholders for the
 * listener and contact address.
 */
#include "sip/sip_headers.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sip/sip_text.h"

namespace {

constexpr int kRegister = 1, kInvite = 2, kAck = 3, kCancel = 5, kNotify = 6, kOptions = 7, kSubscribe = 9,
              kRefer = 10;

int MethodOf(const SIPTransaction* t) { return t ? SIPMethodIdForType(t->typeCode) : 0; }

const char* kAllowList = "INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, MESSAGE, SUBSCRIBE, INFO";

}  // namespace

bool SIPIsRequestKind(int kind) { return kind == 0 || kind == 2; }

// The skip rules compare the name with its colon and space, so "Contact" alone would slip past
// them. A null transaction counts as type 0: Contact and Expires are dropped, other headers pass.
// False means that the message was left unchanged.
bool SIPAppendHeader(std::string& message, const SIPTransaction* t, const char* name, const char* format, ...) {
  bool response = t && (t->messageKind == 1 || t->messageKind == 3);
  int method = MethodOf(t);
  int type = t ? t->typeCode : 0;
  if (SIPEqualsNoCase(name, "Contact: ")) {
    if (type == 0 || method == kCancel || (response && method == kAck)) return false;
  } else if (SIPEqualsNoCase(name, "Expires: ")) {
    if (type == 0 || (method != kRegister && method != kSubscribe)) return false;
  } else if (SIPEqualsNoCase(name, "User-Agent: ")) {
    if (response) return false;
  }
  va_list args;
  va_start(args, format);
  va_list copy;
  // The measuring pass uses up its argument list, so it works on a copy and args stays fresh for
  // the pass that writes. A negative n, meaning a format error, leaves the value empty and the
  // header out.
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string value;
  if (n > 0) {
    std::vector<char> buf(static_cast<size_t>(n) + 1, 0);
    vsnprintf(buf.data(), buf.size(), format, args);
    value.assign(buf.data(), static_cast<size_t>(n));
  }
  va_end(args);
  if (value.size() > kSIPMaxHeaderValue) value.resize(kSIPMaxHeaderValue);
  if (value.empty()) return false;
  if (!message.empty()) message += "\r\n";
  message += name;
  message += value;
  return true;
}

void SIPRewriteVia(const SIPViaEntry* e, std::string* out, int kind) {
  std::string s = std::string("Via: ") + e->protocol + " " + e->sentBy;
  if (e->branch[0]) s += std::string(";branch=") + e->branch;
  // A response returns the address and port seen for the sender, for example ";rport=5070", and
  // omits them when unset. A request carries a bare ";rport", which asks the other side to fill it
  // in.
  if (!SIPIsRequestKind(kind)) {
    if (e->received[0]) s += std::string(";received=") + e->received;
    if (e->rport > 0) s += ";rport=" + std::to_string(e->rport);
  } else {
    s += ";rport";
  }
  if (e->other[0]) s += std::string(";") + e->other;
  *out = s;
}

void SIPPrepareViaHeaders(std::string* out, int kind, const SIPTransaction* t) {
  out->clear();
  // A request gets one Via of its own, built around the branch in the first entry, which must
  // therefore be set beforehand. A missing transport block counts as kind 1.
  if (SIPIsRequestKind(kind)) {
    const SIPTransportBlock* tb = SIPGetRootTransport(const_cast<SIPTransaction*>(t));
    *out = std::string("Via: SIP/2.0/") + SIPGetTransportName(tb ? tb->kind : 1) +
           " %listener_ip%:%listener_port%;branch=" + t->msg.via[0].branch + ";rport";
    return;
  }
  // A response repeats the used entries in their stored order, since SIP routes it back along that
  // list. Lines are joined by CR LF without one at the end.
  for (const auto& v : t->msg.via) {
    if (!v.used) continue;
    std::string line;
    SIPRewriteVia(&v, &line, kind);
    if (!out->empty()) *out += "\r\n";
    *out += line;
  }
}

void SIPPrepareContactValue(std::string* out, const SIPTransaction* t) {
  const SIPAccountSettings* s = SIPGetRootSettings(const_cast<SIPTransaction*>(t));
  const SIPTransportBlock* tb = SIPGetRootTransport(const_cast<SIPTransaction*>(t));
  bool response = t->messageKind == 1 || t->messageKind == 3;
  std::string v;
  // A 302 names the redirect target from the message; anything else names the account's own user
  // at the placeholder address.
  if (response && t->msg.statusCode == 302) {
    v = std::string("\"") + t->msg.contact.uri.displayName + "\"<" +
        SIPFormatURI(&t->msg.contact.uri, kSIPURIDefaultScheme);
  } else {
    v = std::string("\"") + (s ? s->DisplayName : "") + "\"<sip:" + SIPEscapeUser(s ? s->User : "") +
        "@%contact_ip%:%contact_port%";
  }
  // Added before the closing bracket, so it becomes part of the URI. The search runs on a
  // lower-cased copy so that "Transport=TCP" is not followed by a second one.
  if (tb && tb->kind == 2) {
    std::string low = v;
    for (auto& c : low) c = SIPLower(c);
    if (low.find("transport=tcp") == std::string::npos) v += ";transport=tcp";
  }
  v += ">";
  // Behind the bracket this is a parameter of the contact itself, and zero asks for the binding to
  // be removed.
  if (t->typeCode == 2 && t->Status != 0) v += ";expires=0";
  *out = v;
}

// Kind 2 is refused because its parties come from the dialog functions below. Without a host in
// the field, the account's own name and address are used. On false, out is untouched.
static bool PartyValue(int kind, const SIPTransaction* t, const SIPNameAddr& field, bool isTo, std::string* out) {
  if (kind != 0 && kind != 1 && kind != 3) return false;
  std::string v;
  if (field.uri.host[0]) {
    v = std::string("\"") + field.uri.displayName + "\"<" + SIPFormatURI(&field.uri, 0) + ">";
  } else {
    const SIPAccountSettings* s = SIPGetRootSettings(const_cast<SIPTransaction*>(t));
    v = std::string("\"") + (s ? s->DisplayName : "") + "\"<sip:" + SIPEscapeUser(s ? s->User : "") + "@" +
        (s ? s->Domain : "") + ">";
  }
  if (field.tag[0]) {
    int method = MethodOf(t);
    bool response = kind == 1 || kind == 3;
    // A To tag belongs to an existing dialog, so a new request goes out without it: a kind 0
    // INVITE drops a stored To tag, while a response, ACK or CANCEL sends it. A From tag is
    // written whenever there is one.
    if (!isTo || method == kAck || method == kCancel || response) v += std::string(";tag=") + field.tag;
  }
  *out = v;
  return true;
}

bool SIPPrepareFromValue(int kind, const SIPTransaction* t, std::string* out) {
  return PartyValue(kind, t, t->msg.from, false, out);
}

bool SIPPrepareToValue(int kind, const SIPTransaction* t, std::string* out) {
  return PartyValue(kind, t, t->msg.to, true, out);
}

static std::string DialogParty(const char* display, const SIPURIRecord* uri, const char* tag) {
  std::string v = std::string("\"") + display + "\"<" + SIPFormatURI(uri, 0) + ">";
  if (tag[0]) v += std::string(";tag=") + tag;
  return v;
}

bool SIPPrepareDialogLocalParty(int kind, const SIPDialog* d, std::string* out) {
  if (kind != 2) return false;
  *out = DialogParty(d->localDisplayName, &d->localUri, d->localTag);
  return true;
}

bool SIPPrepareDialogRemoteParty(int kind, const SIPDialog* d, std::string* out) {
  if (kind != 2 && kind != 3) return false;
  *out = DialogParty(d->remoteDisplayName, &d->remoteUri, d->remoteTag);
  return true;
}

void SIPAppendEventHeader(std::string& message, const SIPTransaction* t) {
  int m = MethodOf(t);
  if (!SIPIsRequestKind(t->messageKind) || (m != kSubscribe && m != kNotify) || !t->msg.event.package[0]) return;
  if (t->msg.event.id[0])
    SIPAppendHeader(message, t, "Event: ", "%s;id=%s", t->msg.event.package, t->msg.event.id);
  else
    SIPAppendHeader(message, t, "Event: ", "%s", t->msg.event.package);
}

void SIPAppendSubscriptionStateHeader(std::string& message, const SIPTransaction* t) {
  const SIPSubscriptionStateField& s = t->msg.subscriptionState;
  if (!SIPIsRequestKind(t->messageKind) || MethodOf(t) != kNotify || !s.state[0]) return;
  std::string v = s.state;
  if (s.expires[0]) v += std::string(";expires=") + s.expires;
  if (s.reason[0]) v += std::string(";reason=") + s.reason;
  if (s.retryAfter[0]) v += std::string(";retry-after=") + s.retryAfter;
  SIPAppendHeader(message, t, "Subscription-State: ", "%s", v.c_str());
}

void SIPAppendExpiresHeader(std::string& message, const SIPTransaction* t) {
  if (!SIPIsRequestKind(t->messageKind)) return;
  if (MethodOf(t) == kRegister) {
    // With an end reason set, a REGISTER carries no Expires header, so a normal lifetime is not
    // requested while ending.
    if (t->Status != 0) return;
    const SIPAccountSettings* s = SIPGetRootSettings(const_cast<SIPTransaction*>(t));
    SIPAppendHeader(message, t, "Expires: ", "%d", s ? s->RegisterExpiration : 3600);
    return;
  }
  // SIPAppendHeader still drops this for methods other than SUBSCRIBE, even when the field is
  // filled.
  if (t->msg.expires[0]) SIPAppendHeader(message, t, "Expires: ", "%s", t->msg.expires);
}

void SIPAppendReferToHeader(std::string& message, const SIPTransaction* t) {
  const SIPReferToField& r = t->msg.referTo;
  if (!SIPIsRequestKind(t->messageKind) || MethodOf(t) != kRefer || !r.uri.host[0]) return;
  std::string v = SIPFormatURI(&r.uri, 0);
  if (r.params[0]) v += std::string(";") + r.params;
  SIPAppendHeader(message, t, "Refer-To: ", "<%s>", v.c_str());
}

// Must run before SIPAppendReferredByHeader, which needs a host. Without an account, or with an
// empty Domain, the host stays empty and the header is left out.
void SIPSetReferredByFromAccount(const char* method, SIPTransaction* t) {
  if (!SIPEqualsNoCase(method, "REFER")) return;
  const SIPAccountSettings* s = SIPGetRootSettings(t);
  SIPURIRecord& u = t->msg.referredBy.uri;
  SIPCopy(u.scheme, "sip");
  SIPCopy(u.user, s ? s->User : "");
  SIPCopy(u.host, s ? s->Domain : "");
}

void SIPAppendReferredByHeader(std::string& message, const SIPTransaction* t) {
  const SIPReferredByField& r = t->msg.referredBy;
  int m = MethodOf(t);
  if (!SIPIsRequestKind(t->messageKind) || (m != kRefer && m != kInvite) || !r.uri.host[0]) return;
  std::string v = SIPFormatURI(&r.uri, 0);
  if (r.cid[0]) v += std::string(";cid=") + r.cid;
  if (r.params[0]) v += std::string(";") + r.params;
  const SIPAccountSettings* s = SIPGetRootSettings(const_cast<SIPTransaction*>(t));
  SIPAppendHeader(message, t, "Referred-By: ", "\"%s\"<%s>", s ? s->DisplayName : "", v.c_str());
}

void SIPAppendReplacesHeader(std::string& message, const SIPTransaction* t) {
  const SIPReplacesField& r = t->msg.replaces;
  if (!SIPIsRequestKind(t->messageKind) || MethodOf(t) != kInvite || !r.callId[0]) return;
  std::string v = r.callId;
  if (r.toTag[0]) v += std::string(";to-tag=") + r.toTag;
  if (r.fromTag[0]) v += std::string(";from-tag=") + r.fromTag;
  if (r.earlyOnly) v += ";early-only";
  if (r.params[0]) v += std::string(";") + r.params;
  SIPAppendHeader(message, t, "Replaces: ", "%s", v.c_str());
}

void SIPAppendAllowHeaders(std::string& message, const SIPTransaction* t) {
  int m = MethodOf(t);
  int kind = t->messageKind;
  if (m == kOptions) {
    SIPAppendHeader(message, t, "Allow: ", "%s", kAllowList);
    SIPAppendHeader(message, t, "Accept: ", "%s", "application/sdp");
    SIPAppendHeader(message, t, "Accept-Language: ", "%s", "en");
    return;
  }
  // Kind 3 follows the same rule as requests. A kind 1 response lists the methods only with 405,
  // for any method, because SIP requires Allow there.
  bool allow = (kind == 0 || kind == 2 || kind == 3) ? (m == kRegister || m == kInvite)
                                                     : (kind == 1 && t->msg.statusCode == 405);
  if (allow) SIPAppendHeader(message, t, "Allow: ", "%s", kAllowList);
}

void SIPAppendCustomHeaders(std::string& message, const SIPTransaction* t) {
  const SIPHeaderList& list = SIPIsRequestKind(t->messageKind) ? t->requestHeaders : t->responseHeaders;
  // Custom headers pass the same skip rules, so a custom User-Agent is dropped from a response.
  // The value goes in through "%s", so percent signs in it are not read as formats.
  for (const auto& h : list) {
    std::string name = h.first + ": ";
    SIPAppendHeader(message, t, name.c_str(), "%s", h.second.c_str());
  }
}

void SIPAppendBody(std::string& message, const SIPTransaction* t, const char* contentType, std::string& body) {
  if (!body.empty()) {
    if (contentType && *contentType) SIPAppendHeader(message, t, "Content-Type: ", "%s", contentType);
    std::string clean;
    clean.reserve(body.size());
    // Tabs go before the length is taken, because Content-Length must match what is sent: "a",
    // tab, "b" counts as 2. The swap changes the caller's body too.
    for (char c : body)
      if (c != '\t') clean += c;
    body.swap(clean);
    SIPAppendHeader(message, t, "Content-Length: ", "%d", static_cast<int>(body.size()));
    // The first CR LF ends the Content-Length line, the second is the empty line that separates
    // headers from body.
    message += "\r\n\r\n";
    message += body;
  } else {
    SIPAppendHeader(message, t, "Content-Length: ", "%d", 0);
    message += "\r\n\r\n";
  }
}
