/*
 * Turns the raw text of a SIP request or response into the parsed fields of a transaction.
 * SIPCreateParsed drives the work: it classifies the first line, has SIPNormalizeMessage rewrite
 * the text into one canonical form, then fills the transaction group by group. The later lookups
 * depend on that rewrite, which gives known headers their full names, puts list values on lines of
 * their own and records in presence flags which headers were seen. Number faults are held back
 * until the other fields are filled, because a refused request is answered from its transaction.
 * The small query functions mostly read fields that parsing has already filled, so they belong
 * after it.
 */
#include "sip/sip_parser.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "sip/sip_digest.h"
#include "sip/sip_text.h"

namespace {

// One known header. A compact of 0 means there is no one-letter form, split marks headers whose
// comma-separated values are put on separate lines, and presence is the index into
// SIPHeaderPresence::flags.
struct HeaderRow {
  const char* name;
  char compact;
  bool split;
  int presence;  // -1: no presence flag
};

// Searched from the top, first match wins. The authenticate headers are not split, because commas
// there separate the parameters of a single challenge. A header with -1 still gets its full name
// but sets no flag, so code that needs it has to look it up directly.
const HeaderRow kHeaders[] = {
    {"Accept", 0, true, kHdrAccept},
    {"Accept-Encoding", 0, true, kHdrAcceptEncoding},
    {"Accept-Language", 0, true, kHdrAcceptLanguage},
    {"Alert-Info", 0, true, kHdrAlertInfo},
    {"Authentication-Info", 0, true, kHdrAuthenticationInfo},
    {"Call-Info", 0, true, kHdrCallInfo},
    {"Contact", 'm', true, kHdrContact},
    {"Content-Encoding", 'e', true, kHdrContentEncoding},
    {"Content-Language", 0, true, kHdrContentLanguage},
    {"Error-Info", 0, true, kHdrErrorInfo},
    {"In-Reply-To", 0, true, kHdrInReplyTo},
    {"Proxy-Require", 0, true, kHdrProxyRequire},
    {"Record-Route", 0, true, kHdrRecordRoute},
    {"Require", 0, true, kHdrRequire},
    {"Route", 0, true, kHdrRoute},
    {"Supported", 'k', true, kHdrSupported},
    {"Unsupported", 0, true, kHdrUnsupported},
    {"Via", 'v', true, kHdrVia},
    {"Warning", 0, true, kHdrWarning},
    {"Allow", 0, false, kHdrAllow},
    {"From", 'f', false, kHdrFrom},
    {"To", 't', false, kHdrTo},
    {"Expires", 0, false, kHdrExpires},
    {"Reason", 0, false, kHdrReason},
    {"Max-Expires", 0, false, kHdrMaxExpires},
    {"Event", 'o', false, kHdrEvent},
    {"Subscription-State", 0, false, kHdrSubscriptionState},
    {"CSeq", 0, false, kHdrCSeq},
    {"User-Agent", 0, false, kHdrUserAgent},
    {"Call-ID", 'i', false, kHdrCallId},
    {"WWW-Authenticate", 0, false, kHdrWWWAuthenticate},
    {"Proxy-Authenticate", 0, false, kHdrProxyAuthenticate},
    {"Refer-To", 'r', false, kHdrReferTo},
    {"Referred-By", 'b', false, kHdrReferredBy},
    {"Replaces", 0, false, kHdrReplaces},
    {"Content-Type", 'c', false, -1},
    {"Content-Length", 'l', false, -1},
    {"Subject", 's', false, -1},
    {"Allow-Events", 'u', false, -1},
    {"Accept-Contact", 'a', false, -1},
};

// Runs of blanks and runs of tabs outside double quotes become one.
void CollapseRuns(std::string& s) {
  // Each blank is compared with the last character written, so "a   b" becomes "a b", while a
  // space followed by a tab keeps both.
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == ' ' || c == '\t') && !out.empty() && out.back() == c) continue;
    out += c;
  }
  s.swap(out);
}

// First line of a text up to its first LF, without a trailing CR.
std::string FirstLine(const char* text) {
  const char* e = strchr(text, '\n');
  size_t n = e ? static_cast<size_t>(e - text) : strlen(text);
  if (n && text[n - 1] == '\r') --n;
  return std::string(text, n);
}

// Reads a decimal number as %d does: leading white space, a sign, digits.
// False when there are no digits or the number does not fit in an int.
bool ScanInt(const char*& p, int* out) {
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  const char* s = p;
  bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  if (*p < '0' || *p > '9') {
    p = s;
    return false;
  }
  // The negative limit is 2147483648, one more than the positive one, so INT32_MIN can be read. It
  // needs 64 bits, as does v, which is checked after each digit and so cannot overflow.
  const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
  int64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > limit) {
      // On failure p goes back to the sign or first digit; the white space before it stays
      // skipped.
      p = s;
      return false;
    }
  }
  *out = static_cast<int>(negative ? -v : v);
  return true;
}

// Reads 1*DIGIT from s at p. False when there is no digit or the value passes max.
bool ReadNumber(const std::string& s, size_t& p, int64_t max, int64_t* out) {
  size_t b = p;
  int64_t v = 0;
  for (; p < s.size() && s[p] >= '0' && s[p] <= '9'; ++p) {
    v = v * 10 + (s[p] - '0');
    // Checking after each digit keeps v near max however long the digit run is. On failure *out is
    // untouched, but p may have moved.
    if (v > max) return false;
  }
  if (p == b) return false;
  *out = v;
  return true;
}

// A whole value that is 1*DIGIT no larger than max.
bool WholeNumber(const std::string& s, int64_t max, int64_t* out) {
  // The whole string has to be used up: "12" passes, while "12x", "+12" and an empty value fail.
  size_t p = 0;
  return ReadNumber(s, p, max, out) && p == s.size();
}

// RFC 3261 token characters (methods are tokens).
bool IsTokenChar(char c) {
  // strchr also finds the terminating NUL of its string, so a zero character has to be excluded
  // first.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != 0 && strchr("-.!%*_+`'~", c) != nullptr);
}

// Logs the refusal and returns an empty handle, so a caller can return the result directly. A
// request gets code 400 and hands over t, whose fields the answer needs; a response gets code 0
// and no transaction.
SIPHandle Refuse(SIPParseRefusal* refusal, bool request, const char* reason, const SIPHandle& t) {
  LogPrint("SIPCreateParsed: [REFUSED] %s: %s", request ? "request" : "response", reason);
  if (refusal) {
    refusal->answerCode = request ? 400 : 0;
    refusal->reason = reason;
    refusal->transaction = request ? t : SIPHandle();
  }
  return SIPHandle();
}

// Next blank-separated token (like %s) from p.
std::string Token(const std::string& line, size_t& p) {
  while (p < line.size() && SIPIsBlank(line[p])) ++p;
  // At the end of the line b equals the line size, and substr then gives an empty token.
  size_t b = p;
  while (p < line.size() && !SIPIsBlank(line[p])) ++p;
  return line.substr(b, p - b);
}

// Fills msg.via in message order, one entry per Via line. It relies on normalisation having split
// comma-separated values and expanded "v:". Lines beyond kSIPMaxVias are left out.
void ParseVias(SIPTransaction* t, const char* text) {
  const char* pos = text;
  int i = 0;
  std::string value;
  // Entries left over from an earlier message on this transaction go too.
  for (auto& v : t->msg.via) memset(&v, 0, sizeof(v));
  while (i < kSIPMaxVias) {
    const char* at = SIPFindHeaderValue(pos, "Via", ':', &value);
    if (!at) break;
    // SIPFindHeaderValue returns the start of the header name, so the next search has to begin
    // after this line's LF or it would find the same Via again.
    const char* eol = strchr(at, '\n');
    pos = eol ? eol + 1 : at + strlen(at);
    SIPViaEntry* v = &t->msg.via[i++];
    memset(v, 0, sizeof(*v));
    v->used = 1;
    SIPTrim(value);
    // Sent-protocol: three tokens separated by '/', blanks or tabs.
    std::string parts[3];
    size_t p = 0;
    // For "SIP / 2.0 / UDP host:5060;branch=x" the parts are "SIP", "2.0" and "UDP". The third
    // part ends only at a blank, which leaves p at the start of "host".
    for (int k = 0; k < 3; ++k) {
      while (p < value.size() && SIPIsBlank(value[p])) ++p;
      size_t b = p;
      const char* stops = (k < 2) ? "/ \t" : " \t";
      while (p < value.size() && !strchr(stops, value[p])) ++p;
      parts[k] = value.substr(b, p - b);
      while (p < value.size() && SIPIsBlank(value[p])) ++p;
      if (k < 2 && p < value.size() && value[p] == '/') ++p;
    }
    SIPCopy(v->protocol, parts[0] + "/" + parts[1] + "/" + parts[2]);
    std::string rest = value.substr(p);
    // The sent-by part ends at the first semicolon outside quotes. Without one, substr takes the
    // whole rest and the parameter list is empty.
    size_t sc = SIPFindOutsideQuotes(rest, ";");
    std::string sentBy = rest.substr(0, sc);
    SIPTrim(sentBy);
    SIPCopy(v->sentBy, sentBy);
    rest = (sc == std::string::npos) ? std::string() : rest.substr(sc + 1);
    std::string pv;
    if (SIPTakeParam(rest, "branch", &pv)) SIPCopy(v->branch, pv);
    if (SIPTakeParam(rest, "ttl", &pv)) v->ttl = SIPToInt(pv);
    if (SIPTakeParam(rest, "maddr", &pv)) SIPCopy(v->maddr, pv);
    if (SIPTakeParam(rest, "received", &pv)) SIPCopy(v->received, pv);
    if (SIPTakeParam(rest, "rport", &pv)) v->rport = SIPToInt(pv);
    // The value of lr is read but not stored. Whatever remains in rest after these calls is kept
    // in other.
    SIPTakeParam(rest, "lr", &pv);
    SIPTidyParams(rest);
    SIPCopy(v->other, rest);
  }
}

// Replaces the whole route list with the lines called name, in message order, up to kSIPMaxRoutes.
// With dropOwn set, entries that point at this side's own listener are left out.
void ParseRoutes(SIPTransaction* t, const char* text, const char* name, bool dropOwn) {
  const char* pos = text;
  int i = 0;
  std::string value;
  const SIPTransportBlock* own = SIPGetRootTransport(t);
  for (auto& r : t->msg.routes) memset(&r, 0, sizeof(r));
  while (i < kSIPMaxRoutes) {
    const char* at = SIPFindHeaderValue(pos, name, ':', &value);
    if (!at) break;
    const char* eol = strchr(at, '\n');
    pos = eol ? eol + 1 : at + strlen(at);
    SIPTrim(value);
    SIPRouteEntry* e = &t->msg.routes[i];
    memset(e, 0, sizeof(*e));
    std::string addr;
    SIPSplitNameAddr(&addr, &value);
    SIPParseNameAddr(&e->uri, addr);
    SIPTidyParams(value);
    SIPCopy(e->params, value);
    // Host and port both have to match, and an unset listener address turns the check off. Since i
    // does not advance, the slot is used again: the lines own, B, C give the routes B, C.
    if (dropOwn && own && own->listenerAddress[0] && SIPEqualsNoCase(e->uri.host, own->listenerAddress) &&
        SIPToInt(e->uri.port) == own->listenerPort) {
      memset(e, 0, sizeof(*e));
      continue;
    }
    e->used = 1;
    ++i;
  }
}

// Gives the trimmed value of the first line with this name; out is unchanged when there is none.
bool HeaderValue(const std::string& text, const char* name, std::string* out) {
  if (!SIPFindHeaderValue(text.c_str(), name, ':', out)) return false;
  SIPTrim(*out);
  return true;
}

// Copies the headers that need little more than splitting at semicolons. A group is cleared only
// when its header is present, so a parameter missing from this message does not keep an older
// value, while the group of an absent header stays as it was. Parameters are taken out of v one at
// a time, and some groups keep the remainder in params.
void ParseSimpleHeaders(SIPTransaction* t, const std::string& text, const SIPHeaderPresence& pr) {
  std::string v, p;
  SIPMessageFields& m = t->msg;
  if (pr.flags[kHdrEvent] && HeaderValue(text, "Event", &v)) {
    memset(&m.event, 0, sizeof(m.event));
    size_t sc = SIPFindOutsideQuotes(v, ";");
    std::string pkg = v.substr(0, sc);
    SIPTrim(pkg);
    SIPCopy(m.event.package, pkg);
    v = (sc == std::string::npos) ? std::string() : v.substr(sc + 1);
    if (SIPTakeParam(v, "id", &p)) SIPCopy(m.event.id, p);
  }
  if (pr.flags[kHdrSubscriptionState] && HeaderValue(text, "Subscription-State", &v)) {
    memset(&m.subscriptionState, 0, sizeof(m.subscriptionState));
    // For "active;expires=300" the state is "active" and expires holds the text "300"; numbers in
    // this header stay text.
    size_t sc = SIPFindOutsideQuotes(v, ";");
    std::string st = v.substr(0, sc);
    SIPTrim(st);
    SIPCopy(m.subscriptionState.state, st);
    v = (sc == std::string::npos) ? std::string() : v.substr(sc + 1);
    if (SIPTakeParam(v, "reason", &p)) SIPCopy(m.subscriptionState.reason, p);
    if (SIPTakeParam(v, "retry-after", &p)) SIPCopy(m.subscriptionState.retryAfter, p);
    if (SIPTakeParam(v, "expires", &p)) SIPCopy(m.subscriptionState.expires, p);
  }
  if (pr.flags[kHdrReferTo] && HeaderValue(text, "Refer-To", &v)) {
    memset(&m.referTo, 0, sizeof(m.referTo));
    std::string addr;
    SIPSplitNameAddr(&addr, &v);
    SIPParseNameAddr(&m.referTo.uri, addr);
    SIPTidyParams(v);
    SIPCopy(m.referTo.params, v);
  }
  if (pr.flags[kHdrReferredBy] && HeaderValue(text, "Referred-By", &v)) {
    memset(&m.referredBy, 0, sizeof(m.referredBy));
    std::string addr;
    SIPSplitNameAddr(&addr, &v);
    SIPParseNameAddr(&m.referredBy.uri, addr);
    if (SIPTakeParam(v, "cid", &p)) SIPCopy(m.referredBy.cid, p);
    SIPTidyParams(v);
    SIPCopy(m.referredBy.params, v);
  }
  if (pr.flags[kHdrReplaces] && HeaderValue(text, "Replaces", &v)) {
    memset(&m.replaces, 0, sizeof(m.replaces));
    size_t sc = SIPFindOutsideQuotes(v, ";");
    std::string id = v.substr(0, sc);
    SIPTrim(id);
    SIPCopy(m.replaces.callId, id);
    v = (sc == std::string::npos) ? std::string() : v.substr(sc + 1);
    if (SIPTakeParam(v, "to-tag", &p)) SIPCopy(m.replaces.toTag, p);
    if (SIPTakeParam(v, "from-tag", &p)) SIPCopy(m.replaces.fromTag, p);
    // early-only is a bare flag, so its presence alone sets the field and the value in p is
    // ignored.
    if (SIPTakeParam(v, "early-only", &p)) m.replaces.earlyOnly = 1;
    SIPTidyParams(v);
    SIPCopy(m.replaces.params, v);
  }
  if (pr.flags[kHdrExpires] && HeaderValue(text, "Expires", &v)) {
    size_t sc = v.find(';');
    std::string e = v.substr(0, sc);
    SIPTrim(e);
    SIPCopy(m.expires, e);
  }
  if (pr.flags[kHdrReason] && HeaderValue(text, "Reason", &v)) {
    memset(&m.reasonHeader, 0, sizeof(m.reasonHeader));
    size_t sc = SIPFindOutsideQuotes(v, ";");
    std::string proto = v.substr(0, sc);
    SIPTrimQuotes(proto);
    SIPCopy(m.reasonHeader.protocol, proto);
    v = (sc == std::string::npos) ? std::string() : v.substr(sc + 1);
    // For SIP;cause=200;text="Done" the protocol is "SIP", the cause is the number 200 and the
    // text is stored without its quotes.
    if (SIPTakeParam(v, "cause", &p)) m.reasonHeader.cause = SIPToInt(p);
    if (SIPTakeParam(v, "text", &p)) {
      SIPTrimQuotes(p);
      SIPCopy(m.reasonHeader.text, p);
    }
  }
}

}  // namespace

// The order of steps matters: line ends come first because the later steps search for CR LF, and
// the body is cut off before unfolding so that its lines are not joined or trimmed. Line ends
// inside the body are still rewritten here, so its length can change. When null is returned, text
// is unchanged.
std::unique_ptr<SIPHeaderPresence> SIPNormalizeMessage(std::string& text) {
  auto presence = std::make_unique<SIPHeaderPresence>();
  memset(presence.get(), 0, sizeof(*presence));
  // 1. Line ends: every CR LF, then every LF, becomes CR LF.
  std::string s;
  s.reserve(text.size() + text.size() / 8 + 4);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // The CR is skipped and the LF then writes both characters, so CR LF and a bare LF give the
    // same result. A CR without an LF stays.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n') {
      s += "\r\n";
      continue;
    }
    s += c;
  }
  if (s.size() < 2 || s.compare(s.size() - 2, 2, "\r\n") != 0) s += "\r\n";
  // 2. Body.
  std::string body;
  size_t sep = s.find("\r\n\r\n");
  if (sep != std::string::npos) {
    body = s.substr(sep + 4);
    // The CR LF that ends the last header line is kept; the empty line and the body go.
    s.erase(sep + 2);
  }
  // 3. Unfold.
  std::string u;
  u.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // A line that starts with a blank continues the one before it: "Subject: a", CR LF, "  b"
    // becomes "Subject: a b". Setting i to j - 1 makes up for the loop's own increment.
    if (s[i] == '\r' && i + 2 < s.size() && s[i + 1] == '\n' && SIPIsBlank(s[i + 2])) {
      size_t j = i + 2;
      while (j < s.size() && SIPIsBlank(s[j])) ++j;
      u += ' ';
      i = j - 1;
      continue;
    }
    u += s[i];
  }
  // 4. Lines.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < u.size()) {
    size_t e = u.find("\r\n", start);
    if (e == std::string::npos) e = u.size();
    std::string line = u.substr(start, e - start);
    SIPTrim(line);
    if (!line.empty()) lines.push_back(std::move(line));
    start = e + 2;
  }
  // 5. Header lines.
  std::vector<std::string> out;
  out.reserve(lines.size() + 8);
  for (size_t li = 0; li < lines.size(); ++li) {
    // The start line is kept as it is, since the colon in its URI would otherwise be read as the
    // end of a header name.
    if (li == 0) {
      out.push_back(lines[0]);
      continue;
    }
    const std::string& line = lines[li];
    size_t colon = SIPFindOutsideQuotes(line, ":");
    if (colon == std::string::npos) return nullptr;
    std::string name;
    // Blanks in the name are dropped, so "Call-ID :" is recognised as "Call-ID".
    for (size_t k = 0; k < colon; ++k)
      if (!SIPIsBlank(line[k])) name += line[k];
    std::string value = line.substr(colon + 1);
    if (value.empty() || value[0] != ' ') value.insert(0, 1, ' ');
    const HeaderRow* row = nullptr;
    if (name.size() <= 512) {
      // A single letter is tried as a compact form first. An unknown letter finds no full name
      // either and passes through unchanged.
      if (name.size() == 1) {
        for (const auto& r : kHeaders)
          if (r.compact && SIPLower(r.compact) == SIPLower(name[0])) {
            row = &r;
            break;
          }
      }
      if (!row) {
        for (const auto& r : kHeaders)
          if (SIPEqualsNoCase(r.name, name.c_str())) {
            row = &r;
            break;
          }
      }
    }
    if (row) {
      // Later lookups use the full name only, so "v:" and "VIA:" both have to become "Via:" here.
      // Unknown headers keep their own spelling and set no flag.
      name = row->name;
      if (row->presence >= 0) presence->flags[row->presence] = 1;
    }
    if (row && row->split && SIPFindOutsideQuotes(value, ",") != std::string::npos) {
      size_t b = 0;
      // For Contact, the value <sip:a>, "x,y" <sip:b>,, gives two lines: the quoted comma does not
      // split and empty pieces are dropped. After the last piece b is size + 1, which ends the
      // loop.
      while (b <= value.size()) {
        size_t c = SIPFindOutsideQuotes(value, ",", b);
        if (c == std::string::npos) c = value.size();
        std::string piece = value.substr(b, c - b);
        SIPTrim(piece);
        CollapseRuns(piece);
        if (!piece.empty()) out.push_back(name + ": " + piece);
        b = c + 1;
      }
      continue;
    }
    out.push_back(name + ":" + value);
  }
  // 6. Rebuild.
  std::string r;
  size_t total = body.size() + 2;
  for (auto& l : out) total += l.size() + 2;
  r.reserve(total);
  for (auto& l : out) {
    r += l;
    r += "\r\n";
  }
  r += "\r\n";
  r += body;
  text.swap(r);
  return presence;
}

// A request line has to end in "SIP/2.0", in any case. "INVITE sip:a SIP/2.0" gives 2 and "PUBLISH
// sip:a SIP/2.0" gives kSIPMethodOther. A status line gives 0, even if its reason ends in
// "SIP/2.0", because the slash in its first word is no token character.
int SIPGetRequestMethodId(const char* text) {
  if (!text) return 0;
  std::string line = FirstLine(text);
  if (line.size() < 7 || !SIPEqualsNoCase(line.c_str() + line.size() - 7, "SIP/2.0")) return 0;
  static const struct {
    const char* prefix;
    int id;
  } kOrder[] = {{"REGISTER ", 1}, {"INVITE ", 2}, {"ACK ", 3},     {"CANCEL ", 5}, {"BYE ", 4},    {"NOTIFY ", 6},
                {"OPTIONS ", 7},  {"INFO ", 8},   {"SUBSCRIBE ", 9}, {"REFER ", 10}, {"PRACK ", 11}, {"MESSAGE ", 12}};
  for (const auto& m : kOrder)
    if (SIPStartsNoCase(line.c_str(), m.prefix)) return m.id;
  // Any other method token followed by a blank (RFC 3261 extension methods).
  size_t blank = line.find(' ');
  if (blank == 0 || blank == std::string::npos) return 0;
  for (size_t i = 0; i < blank; ++i)
    if (!IsTokenChar(line[i])) return 0;
  return kSIPMethodOther;
}

// Returns -1 when there is no status line. The range of the code is not checked here;
// SIPCreateParsed does that for messages.
int SIPGetResponseCode(const char* text) {
  if (!text || strncmp(text, "SIP/2.0", 7) != 0) return -1;
  const char* p = text + 7;
  int code;
  if (!ScanInt(p, &code)) return -1;
  return code;
}

bool SIPIsStatusLine(const char* text) { return SIPGetResponseCode(text) != -1; }

const char* SIPFindHeaderValue(const char* text, const char* name, char separator, std::string* out) {
  if (!text || !name || !*name) return nullptr;
  size_t n = strlen(name);
  for (const char* p = text; *p; ++p) {
    if (p != text && p[-1] != '\r' && p[-1] != '\n') continue;
    if (!SIPStartsNoCase(p, name)) continue;
    const char* q = p + n;
    while (*q == ' ' || *q == '\t') ++q;
    // Requiring the separator right after the name and its blanks keeps a search for "Route" from
    // stopping at a longer name such as "Route-Info".
    if (*q != separator) continue;
    ++q;
    const char* e = q;
    while (*e && *e != '\r' && *e != '\n') ++e;
    if (out) out->assign(q, static_cast<size_t>(e - q));
    return p;
  }
  return nullptr;
}

bool SIPGetContentLength(const char* text, int* out) {
  std::string v;
  *out = 0;
  // The compact "l" is tried as well, so this also works on text that has not been normalised.
  if (!SIPFindHeaderValue(text, "Content-Length", ':', &v) && !SIPFindHeaderValue(text, "l", ':', &v)) return false;
  const char* p = v.c_str();
  int n = 0;
  if (!ScanInt(p, &n)) return false;
  *out = n;
  return true;
}

// Looks for the exact spelling that normalisation writes, so "m: a, b" counts as 2 only after it.
// The step of 8 is the length of "Contact:".
int SIPCountContactHeaders(const char* text) {
  int n = 0;
  for (const char* p = text; p && (p = strstr(p, "Contact:")) != nullptr; p += 8) ++n;
  return n;
}

// Goes by the Content-Length and Content-Type fields, not by t->body, so both have to be filled in
// before the call.
bool SIPHasSDPBody(const SIPHandle& t) {
  return t && SIPToInt(t->msg.contentLength) > 0 && SIPEqualsNoCase(t->msg.contentType, "application/sdp");
}

bool SIPHasSipfragBody(const SIPHandle& t) {
  // Only the start of the type is compared, so "message/sipfrag;version=2.0" is accepted with its
  // parameter.
  return t && SIPToInt(t->msg.contentLength) > 0 &&
         (SIPStartsNoCase(t->msg.contentType, "application/sipfrag") ||
          SIPStartsNoCase(t->msg.contentType, "message/sipfrag"));
}

// Reads the status line at the start of the body: "SIP/2.0 180 Ringing" gives 180. *out is
// unchanged when the result is false.
bool SIPGetSipfragStatus(const SIPHandle& t, int* out) {
  if (!SIPHasSipfragBody(t)) return false;
  int code = SIPGetResponseCode(t->body.c_str());
  if (code == -1) return false;
  *out = code;
  return true;
}

// Package names have to match exactly, except "refer", which matches in any case. Ids decide only
// when both sides have one, so "refer" with id 5 matches "refer" without an id.
bool SIPEventMatches(const SIPEventField* a, const SIPEventField* b) {
  bool pkg = strcmp(a->package, b->package) == 0 ||
             (SIPEqualsNoCase(a->package, "refer") && SIPEqualsNoCase(a->package, b->package));
  if (!pkg) return false;
  if (a->id[0] && b->id[0]) return strcmp(a->id, b->id) == 0;
  return true;
}

// Compares object identity, not message fields: two transactions with equal contents still count
// as different.
bool SIPIsOtherTransaction(const SIPHandle& a, const SIPHandle& b) { return a.get() != b.get(); }
bool SIPAcceptRequest(const SIPHandle&) { return true; }

int SIPCountVias(const SIPHandle& t) {
  int n = 0;
  if (t)
    for (const auto& v : t->msg.via) n += v.used ? 1 : 0;
  return n;
}

int SIPCountRoutes(const SIPRouteEntry* list, int count) {
  int n = 0;
  for (int i = 0; i < count; ++i) n += list[i].used ? 1 : 0;
  return n;
}

// Fields are written into t as parsing goes on and are not rolled back, so a given transaction may
// be partly changed when an empty handle comes back. The refusal is reset first and stays empty
// for failures that are not refusals, such as a header line without a colon.
SIPHandle SIPCreateParsed(std::string& text, std::string_view body, const SIPHandle& given, const SIPHandle& listener,
                          SIPParseRefusal* refusal) {
  if (refusal) *refusal = SIPParseRefusal();
  if (text.size() > kSIPMaxMessageText) return SIPHandle();
  // The body is taken first: it may point into the text that normalisation rewrites.
  const std::string bodyCopy(body);
  // 1. Classify.
  int methodId = SIPGetRequestMethodId(text.c_str());
  bool request = methodId != 0;
  if (!request && !SIPIsStatusLine(text.c_str())) {
    // A status line whose code is no 32-bit number is still a response.
    if (text.compare(0, 8, "SIP/2.0 ") == 0) return Refuse(refusal, false, "status code out of range", SIPHandle());
    return SIPHandle();
  }
  // 2. Transaction.
  SIPHandle t = given ? given : SIPNewTransactionBasedOn(SIPHandle(), SIPHandle(), SIPHandle());
  // 3. Normalise.
  std::unique_ptr<SIPHeaderPresence> pr = SIPNormalizeMessage(text);
  if (!pr) return SIPHandle();
  SIPMessageFields& m = t->msg;
  // Header lookups stay inside the header section: a body line that looks
  // like a header is never read as one.
  size_t headerEnd = text.find("\r\n\r\n");
  // The added 2 keeps the line end of the last header.
  const std::string headers = text.substr(0, headerEnd == std::string::npos ? text.size() : headerEnd + 2);
  // 4. Start line.
  std::string line = FirstLine(text.c_str());
  std::string method;
  if (request) {
    t->messageKind = 0;
    size_t p = 0;
    method = Token(line, p);
    std::string uri = Token(line, p);
    if (uri.size() > 260) uri.resize(260);
    while (p < line.size() && SIPIsBlank(line[p])) ++p;
    std::string version = line.substr(p);
    SIPCopy(m.method, method);
    SIPCopy(m.version, version);
    SIPParseNameAddr(&m.requestUri, uri);
  } else {
    // The check is repeated because number scanning skips line ends: "SIP/2.0", CR LF, "200: x"
    // passes as raw text, but its first line alone holds no code.
    if (!SIPIsStatusLine(line.c_str())) return SIPHandle();
    size_t p = 0;
    std::string version = Token(line, p);
    while (p < line.size() && SIPIsBlank(line[p])) ++p;
    int64_t code = 0;
    // Accepts 100 to 699 followed by a blank or the line end; 99, 700 and "200x" are refused.
    if (!ReadNumber(line, p, 699, &code) || code < 100 || (p < line.size() && !SIPIsBlank(line[p])))
      return Refuse(refusal, false, "status code out of range", SIPHandle());
    t->messageKind = 1;
    std::string word = Token(line, p);
    SIPCopy(m.version, version);
    m.statusCode = static_cast<int32_t>(code);
    SIPCopy(m.reason, word);
  }
  // 5. Addressing.
  std::string v;
  if (pr->flags[kHdrFrom] && HeaderValue(headers, "From", &v)) SIPParseNameAddrHeader(&m.from, v);
  if (pr->flags[kHdrTo] && HeaderValue(headers, "To", &v)) SIPParseNameAddrHeader(&m.to, v);
  if (pr->flags[kHdrVia]) ParseVias(t.get(), headers.c_str());
  // Only the first Contact line is parsed. The flag alone is not enough, because a value made up
  // of commas sets it without leaving a line.
  if (pr->flags[kHdrContact] && HeaderValue(headers, "Contact", &v)) SIPParseNameAddrHeader(&m.contact, v);
  // CSeq: 1*DIGIT below 2^31, blanks, the method. The method is compared
  // with the request's before the refusal below.
  const char* cseqFault = nullptr;
  if (pr->flags[kHdrCSeq] && HeaderValue(headers, "CSeq", &v)) {
    size_t p = 0;
    int64_t n = 0;
    // "1 INVITE" passes; "2147483648 INVITE" and "1x INVITE" do not. The fault is only noted here,
    // since Call-ID and the account, set further down, are still missing from the transaction.
    if (!ReadNumber(v, p, kSIPMaxCSeq, &n) || (p < v.size() && !SIPIsBlank(v[p]))) {
      cseqFault = "CSeq number out of range";
    } else {
      m.cseq = static_cast<int32_t>(n);
      std::string cseqMethod = Token(v, p);
      SIPCopy(m.cseqMethod, cseqMethod);
      if (request && cseqMethod != method) cseqFault = "CSeq method differs from the request method";
    }
  }
  if (pr->flags[kHdrCallId] && HeaderValue(headers, "Call-ID", &v)) SIPCopy(m.callId, v);
  // 6. Account of a received message.
  if (listener) {
    // The lookup comes after the addressing fields are filled, because the hook is handed t
    // itself. Without a hook or a matching account, parsing ends with no refusal recorded.
    SIPHandle account;
    if (SIPGetHooks().findAccount) account = SIPGetHooks().findAccount(t, listener);
    if (!account) return SIPHandle();
    SIPTransaction::SetBased(account, t.get());
  }
  // 7. Challenges.
  if (pr->flags[kHdrWWWAuthenticate]) SIPParseChallenge("WWW-Authenticate", headers.c_str(), t);
  // Used only while no scheme is set, so a WWW-Authenticate challenge that was read takes
  // precedence.
  if (pr->flags[kHdrProxyAuthenticate] && !m.credentials.scheme[0])
    SIPParseChallenge("Proxy-Authenticate", headers.c_str(), t);
  // 8. Route list.
  if (pr->flags[kHdrRecordRoute]) ParseRoutes(t.get(), headers.c_str(), "Record-Route", false);
  // Route is read only when the list is empty, so routes from Record-Route, or ones already held
  // by a given transaction, take precedence.
  if (pr->flags[kHdrRoute] && SIPCountRoutes(m.routes) == 0) ParseRoutes(t.get(), headers.c_str(), "Route", true);
  // 9. Further headers.
  ParseSimpleHeaders(t.get(), headers, *pr);
  // 10. Content headers. Every Content-Length line must be 1*DIGIT within
  // 32 bits, and all of them must agree.
  if (HeaderValue(headers, "Content-Type", &v)) SIPCopy(m.contentType, v);
  if (HeaderValue(headers, "Content-Length", &v)) SIPCopy(m.contentLength, v);
  int64_t contentLength = -1;
  bool lengthBad = false;
  for (const char* pos = headers.c_str(); (pos = SIPFindHeaderValue(pos, "Content-Length", ':', &v)) != nullptr;) {
    // Steps over the 14 characters of "Content-Length" so the next search does not find the same
    // line again.
    pos += 14;
    SIPTrim(v);
    int64_t n = 0;
    // Two lines that both say 5 are accepted; 5 and 6 together, or "5x", are not.
    if (!WholeNumber(v, INT32_MAX, &n) || (contentLength >= 0 && n != contentLength)) lengthBad = true;
    contentLength = n;
  }
  if (cseqFault) return Refuse(refusal, request, cseqFault, t);
  if (lengthBad) return Refuse(refusal, request, "Content-Length out of range", t);
  // Without the header contentLength is still -1, so this passes and the whole body is kept. With
  // 8 bytes received, a length of 10 is refused and a length of 5 keeps the first 5.
  if (contentLength > static_cast<int64_t>(bodyCopy.size()))
    return Refuse(refusal, request, "body shorter than its Content-Length", t);
  // 11. Body: bytes beyond Content-Length are not part of the message.
  size_t bodyLength = bodyCopy.size();
  if (contentLength >= 0) bodyLength = static_cast<size_t>(contentLength);
  // The bytes come from the copy made before normalisation, so the length is counted against the
  // body as it was passed in.
  t->body.assign(bodyCopy.data(), bodyLength);
  // 12. SDP.
  if (SIPHasSDPBody(t) && SIPGetHooks().parseSdp) {
    // SDP counts as an answer in a response or an ACK, whose method id is 3, and not in other
    // requests such as INVITE.
    bool answer = !request || methodId == 3;
    SIPGetHooks().parseSdp(t, t->body.c_str(), answer);
  }
  LogPrint("SIPCreateParsed: SIP: %08X", t->weakId);
  return t;
}
