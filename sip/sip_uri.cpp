/*
 * Turns SIP address text into fixed-size records and back into text. Parsing works on a copy of
 * the text: the name-addr functions cut out the part between angle brackets and pass it to
 * SIPParseURI, which erases each piece once it is stored, so what remains at the end lands in a
 * catch-all field. Formatting appends the stored pieces in a fixed order, and the functions that
 * write header lines are built on it. SIPParseURI expects a cleared record, which the name-addr
 * functions see to themselves.
 */
#include "sip/sip_uri.h"

#include <cstdio>
#include <cstring>

#include "sip/sip_text.h"

void SIPClearURI(SIPURIRecord* record) { memset(record, 0, sizeof(*record)); }

// The steps depend on their order, since each one searches only what the earlier ones left. For
// "sip:bob@host:5060;transport=tcp?x=1" they store scheme "sip", user "bob", headers "x=1", host
// "host" and port "5060", leaving "transport=tcp" for the parameter step. A field whose piece is
// absent, such as the user, keeps its old content.
void SIPParseURI(SIPURIRecord* r, std::string text) {
  // 1. Scheme: up to the first colon anywhere, unless that colon lies inside
  // a bracketed IPv6 reference (a URI text without a scheme).
  size_t colon = text.find(':');
  size_t bracket = text.find('[');
  if (colon != std::string::npos && (bracket == std::string::npos || colon < bracket)) {
    SIPCopy(r->scheme, text.substr(0, colon));
    text.erase(0, colon + 1);
  }
  // 2. User: everything before the last '@' when one stands outside quotes.
  if (SIPFindOutsideQuotes(text, "@") != std::string::npos) {
    size_t at = text.rfind('@');
    SIPCopy(r->user, text.substr(0, at));
    text.erase(0, at + 1);
  }
  // 3. Headers after '?'.
  size_t q = text.find('?');
  // The user part is already gone here, so a '?' inside it cannot be taken for the start of the
  // headers.
  if (q != std::string::npos) {
    SIPCopy(r->headers, text.substr(q + 1));
    text.erase(q);
  }
  // 4. Host and port. A bracketed IPv6 reference is the host as a whole,
  // brackets included; a port may follow its closing bracket.
  size_t c = SIPFindOutsideQuotes(text, ":");
  // Tested before the plain colon case, because in "[::1]:5060" the first colon belongs to the
  // address.
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    // Without a closing bracket the host runs to the first ';' or '?', or to the end of the text.
    size_t end = (close == std::string::npos) ? SIPFindOutsideQuotes(text, ";?") : close + 1;
    if (end == std::string::npos) end = text.size();
    SIPCopy(r->host, text.substr(0, end));
    text.erase(0, end);
    if (!text.empty() && text[0] == ':') {
      size_t e = SIPFindOutsideQuotes(text, ";?");
      // The position e counts the leading colon, so the port has e - 1 characters: in ":5060;lr" e
      // is 5 and the port is 4 long.
      SIPCopy(r->port, text.substr(1, e == std::string::npos ? std::string::npos : e - 1));
      text.erase(0, e == std::string::npos ? text.size() : e);
    }
    // Drops the separator so that the rest starts with a parameter name, as in the two branches
    // below.
    if (!text.empty() && (text[0] == ';' || text[0] == '?')) text.erase(0, 1);
  } else if (c != std::string::npos) {
    SIPCopy(r->host, text.substr(0, c));
    text.erase(0, c + 1);
    size_t e = SIPFindOutsideQuotes(text, ";?");
    SIPCopy(r->port, text.substr(0, e));
    text.erase(0, e == std::string::npos ? text.size() : e + 1);
  } else {
    size_t e = SIPFindOutsideQuotes(text, ";?");
    SIPCopy(r->host, text.substr(0, e));
    text.erase(0, e == std::string::npos ? text.size() : e + 1);
  }
  // 5. Known parameters.
  std::string v;
  if (SIPTakeParam(text, "transport", &v)) SIPCopy(r->transport, v);
  if (SIPTakeParam(text, "user", &v)) SIPCopy(r->userParam, v);
  if (SIPTakeParam(text, "method", &v)) SIPCopy(r->method, v);
  if (SIPTakeParam(text, "ttl", &v)) r->ttl = SIPToInt(v);
  if (SIPTakeParam(text, "maddr", &v)) SIPCopy(r->maddr, v);
  // A flag parameter: its presence counts and any value is ignored.
  if (SIPTakeParam(text, "lr", &v)) r->lr = 1;
  // 6. The rest.
  SIPTidyParams(text);
  SIPCopy(r->other, text);
}

// Text before '<' becomes the display name and text after '>' is dropped. Without brackets the
// whole text is parsed as a URI, so its parameters end up in the URI record.
void SIPParseNameAddr(SIPURIRecord* r, const std::string& input) {
  SIPClearURI(r);
  std::string text = input;
  SIPTrim(text);
  // A '<' inside a quoted display name must not start the address.
  size_t lt = SIPFindOutsideQuotes(text, "<");
  if (lt != std::string::npos) {
    std::string name = text.substr(0, lt);
    SIPTrimQuotes(name);
    std::string uri = text.substr(lt + 1);
    size_t gt = uri.find('>');
    if (gt != std::string::npos) uri.erase(gt);
    SIPParseURI(r, uri);
    SIPCopy(r->displayName, name);
  } else {
    SIPParseURI(r, text);
  }
}

// Inside angle brackets parameters belong to the URI; after a bare address they belong to the
// header. So "<sip:a@b;lr>;tag=7" splits into "<sip:a@b;lr>" and "tag=7", and "sip:a@b;tag=7" into
// "sip:a@b" and "tag=7".
void SIPSplitNameAddr(std::string* out, std::string* value) {
  std::string& v = *value;
  size_t lt = SIPFindOutsideQuotes(v, "<");
  size_t cut;
  if (lt != std::string::npos) {
    size_t gt = v.find('>', lt);
    cut = (gt == std::string::npos) ? v.size() : gt + 1;
    *out = v.substr(0, cut);
  } else {
    size_t sc = SIPFindOutsideQuotes(v, ";");
    cut = (sc == std::string::npos) ? v.size() : sc;
    *out = v.substr(0, cut);
  }
  v.erase(0, cut);
  SIPTrim(v);
  if (!v.empty() && v[0] == ';') v.erase(0, 1);
}

void SIPParseNameAddrHeader(SIPNameAddr* r, const std::string& input) {
  std::string value = input;
  SIPTrim(value);
  // Fields without a matching parameter stay zero, so a missing q cannot be told from "q=0".
  memset(r, 0, sizeof(*r));
  std::string addr;
  SIPSplitNameAddr(&addr, &value);
  SIPParseNameAddr(&r->uri, addr);
  std::string v;
  if (SIPTakeParam(value, "tag", &v)) SIPCopy(r->tag, v);
  if (SIPTakeParam(value, "q", &v)) r->q = atof(v.c_str());
  if (SIPTakeParam(value, "expires", &v)) r->expires = SIPToInt(v);
  SIPTidyParams(value);
  SIPCopy(r->params, value);
}

// The host-only flag drops what follows the host; scheme and user are still written unless the
// scheme is switched off by its own flag.
std::string SIPFormatURI(const SIPURIRecord* r, DWORD flags) {
  std::string out;
  if (!(flags & kSIPURINoScheme)) {
    if ((flags & kSIPURIDefaultScheme) && !r->scheme[0]) {
      out = "sip:";
    } else {
      out = r->scheme;
      out += ':';
    }
  }
  if (r->user[0]) {
    out += SIPEscapeUser(r->user);
    out += '@';
  }
  // Wraps what is built so far, so it must come before the host, and the closing '>' after the
  // last parameter. The quoted name is the user, not displayName: user "bob" at host "h" gives
  // "bob" in quotes, then <sip:bob@h>.
  if (flags & kSIPURINameAddr) out = std::string("\"") + r->user + "\" <" + out;
  out += r->host;
  if (!(flags & kSIPURIHostOnly)) {
    if (r->port[0]) out += std::string(":") + r->port;
    if (r->maddr[0]) out += std::string(";maddr=") + r->maddr;
    if (r->transport[0]) out += std::string(";transport=") + r->transport;
    if (r->userParam[0]) out += std::string(";user=") + r->userParam;
    if (!(flags & kSIPURINoMethod) && r->method[0]) out += std::string(";method=") + r->method;
    if (r->ttl) out += ";ttl=" + std::to_string(r->ttl);
    if (r->lr) out += ";lr";
    if (r->other[0]) out += std::string(";") + r->other;
    if (!(flags & kSIPURINoHeaders) && r->headers[0]) out += std::string("?") + r->headers;
  }
  if (flags & kSIPURINameAddr) out += '>';
  return out;
}

// Makes one pass per table entry. The percent sign is not in the table, so a later pass cannot
// escape the output of an earlier one.
void SIPEscapeURIPart(std::string& text, bool keepColon) {
  static const struct {
    char c;
    const char* esc;
  } table[] = {{';', "%3B"}, {'/', "%2F"}, {'?', "%3F"}, {':', "%3A"}, {'@', "%40"},
               {'&', "%26"}, {'=', "%3D"}, {'+', "%2B"}, {'$', "%24"}, {',', "%2C"}};
  for (const auto& e : table) {
    if (e.c == ':' && keepColon) continue;
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
      if (c == e.c)
        out += e.esc;
      else
        out += c;
    }
    text.swap(out);
  }
}

static bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Null counts as empty. Running it twice changes nothing more: "a;b" becomes "a%3Bb", which then
// comes back as it is.
std::string SIPEscapeUser(const char* text) {
  std::string s = text ? text : "";
  // A user part that already carries an escape is taken as escaped.
  for (size_t i = 0; i + 2 < s.size(); ++i)
    if (s[i] == '%' && IsHex(s[i + 1]) && IsHex(s[i + 2])) return s;
  SIPEscapeURIPart(s, true);
  return s;
}

std::string SIPEnsureSipScheme(std::string text) {
  SIPTrimQuotes(text);
  // The scheme is looked for anywhere in the text, so "<sip:a@b>" gets no second prefix.
  if (text.find("sip:") == std::string::npos && text.find("sips:") == std::string::npos) text = "sip:" + text;
  return text;
}

// Port and parameters stay: "sip:bob@h:5060;lr" gives "h:5060;lr".
std::string SIPURIHostPart(std::string text) {
  for (const char* s : {"sips:", "sip:"}) {
    size_t p;
    while ((p = text.find(s)) != std::string::npos) text.erase(p, strlen(s));
  }
  size_t at = SIPFindOutsideQuotes(text, "@");
  if (at != std::string::npos) text.erase(0, at + 1);
  return text;
}

void SIPCleanURIHost(SIPURIRecord* r) {
  // The colons of a bracketed IPv6 reference belong to the address.
  bool bracketed = false;
  for (char* p = r->host; *p; ++p) {
    if (*p == '[') bracketed = true;
    if (*p == ']') bracketed = false;
    if (bracketed && *p == ':') continue;
    // Replaces one character by one blank, so the length never changes. The loop ends before the
    // terminator, which strchr would otherwise report as found.
    if (strchr(";/?:@&=+$,\"", *p)) *p = ' ';
  }
}

// Without a host it returns false and leaves out untouched.
bool SIPURIHostPort(const SIPURIRecord* r, std::string* out) {
  if (!r->host[0]) return false;
  *out = r->host;
  if (r->port[0]) *out += std::string(":") + r->port;
  return true;
}

// Display name, headers and unrecognised parameters are not compared. Scheme and user are
// case-sensitive, and ports are compared as numbers.
bool SIPURIEquals(const SIPURIRecord* a, const SIPURIRecord* b) {
  return strcmp(a->scheme, b->scheme) == 0 && strcmp(a->user, b->user) == 0 && SIPEqualsNoCase(a->host, b->host) &&
         SIPToInt(a->port) == SIPToInt(b->port) && SIPEqualsNoCase(a->maddr, b->maddr) &&
         SIPEqualsNoCase(a->transport, b->transport) && SIPEqualsNoCase(a->userParam, b->userParam) &&
         SIPEqualsNoCase(a->method, b->method) && a->ttl == b->ttl && a->lr == b->lr;
}

void SIPAppendNameAddrHeader(const SIPRouteEntry* e, std::string& message, const char* name) {
  // The line break goes in front of a line, so the last line is left unterminated for the caller.
  if (!message.empty()) message += "\r\n";
  message += name;
  message += ": ";
  if (e->uri.displayName[0]) message += std::string("\"") + e->uri.displayName + "\"";
  // Flag 0 writes the full URI. The brackets are added here because the name-addr flag would put
  // the user in place of the display name.
  if (e->uri.host[0]) message += "<" + SIPFormatURI(&e->uri, 0) + ">";
}

// Skipping applies to the first used entry, not to index 0: for {unused, A, B} only B is written.
// The extra URI comes last and is never skipped.
void SIPAppendRouteHeaders(const SIPURIRecord* extra, const SIPRouteEntry* list, int count, std::string& message,
                           const char* name, bool skipFirst) {
  bool first = true;
  for (int i = 0; i < count; ++i) {
    if (!list[i].used) continue;
    if (first && skipFirst) {
      first = false;
      continue;
    }
    first = false;
    SIPAppendNameAddrHeader(&list[i], message, name);
  }
  if (extra) {
    SIPRouteEntry e{};
    e.used = 1;
    e.uri = *extra;
    SIPAppendNameAddrHeader(&e, message, name);
  }
}
