/*
 * Answers Digest challenges with MD5. SIPParseChallenge fills a transaction's credentials from the
 * challenge header and the account settings, SIPComputeDigestResponse stores the response for one
 * request there, and SIPPrepareAuthenticateResponseHeader writes the header line from the stored
 * values. They have to run in that order, since the middle step needs the parsed realm and the
 * last one computes nothing itself.
 */
#include "sip/sip_digest.h"

#include <cstdio>
#include <cstring>

#include "core/crypto.h"
#include "core/log.h"
#include "sip/sip_parser.h"
#include "sip/sip_text.h"

namespace {

// Hashes by size and not up to a zero byte, which the raw digest bytes in SIPDigestHA1 rely on.
std::string Md5HexOf(const std::string& data) {
  char hex[33] = {};
  MD5Hex(static_cast<DWORD>(data.size()), data.data(), hex);
  hex[32] = 0;
  return std::string(hex);
}

// Removes one pair of surrounding double or single quotes when both ends carry one.
void Unquote(std::string& s) {
  SIPTrim(s);
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && (s.back() == '"' || s.back() == '\''))
    s = s.substr(1, s.size() - 2);
}

// Zero a string's bytes before it goes away.
void Wipe(std::string& s) {
  if (!s.empty()) memset(&s[0], 0, s.size());
  s.clear();
}

// A qop that lists several options inside one pair of quotes ("auth,auth-int")
// is answered with auth when offered, else auth-int; the bare token is stored.
std::string ChooseQop(std::string raw) {
  Unquote(raw);
  // A value without a comma is kept as it is, whatever it names. From a list auth wins, so
  // auth-int,auth gives auth. A list with neither gives an empty qop, and the response then takes
  // its short form.
  if (raw.find(',') == std::string::npos) return raw;
  bool hasAuth = false, hasInt = false;
  size_t b = 0;
  // For auth,auth-int (13 characters) b goes 0, 5, 14: the end of the text counts as a last comma,
  // and 14 ends the loop.
  while (b <= raw.size()) {
    size_t c = raw.find(',', b);
    if (c == std::string::npos) c = raw.size();
    std::string opt = raw.substr(b, c - b);
    SIPTrim(opt);
    if (SIPEqualsNoCase(opt.c_str(), "auth")) hasAuth = true;
    if (SIPEqualsNoCase(opt.c_str(), "auth-int")) hasInt = true;
    b = c + 1;
  }
  if (hasAuth) return "auth";
  if (hasInt) return "auth-int";
  return std::string();
}

}  // namespace

void SIPParseChallenge(const char* headerName, const char* message, const SIPHandle& t) {
  if (!t) return;
  SIPCredentials& c = t->msg.credentials;
  // Everything is cleared before the header is looked up, so a message without it leaves no old
  // challenge behind. This clears headerName too, which is not filled in here and has to be set
  // afterwards.
  volatile char* wipe = reinterpret_cast<volatile char*>(&c);
  for (size_t i = 0; i < sizeof(c); ++i) wipe[i] = 0;
  std::string v;
  if (!SIPFindHeaderValue(message, headerName, ':', &v)) return;
  SIPTrim(v);
  size_t sp = v.find_first_of(" \t");
  // With no blank in the value, all of it is the scheme and no parameters follow.
  SIPCopy(c.scheme, v.substr(0, sp));
  v = (sp == std::string::npos) ? std::string() : v.substr(sp + 1);
  std::string p;
  if (SIPTakeParam(v, "realm", &p, ',')) { Unquote(p); SIPCopy(c.realm, p); }
  // This value lasts until SIPComputeDigestResponse puts the request URI in its place.
  if (SIPTakeParam(v, "domain", &p, ',')) { Unquote(p); SIPCopy(c.digestUri, p); }
  if (SIPTakeParam(v, "nc", &p, ',')) { Unquote(p); SIPCopy(c.nc, p); }
  if (SIPTakeParam(v, "nonce", &p, ',')) { Unquote(p); SIPCopy(c.nonce, p); }
  if (SIPTakeParam(v, "opaque", &p, ',')) { Unquote(p); SIPCopy(c.opaque, p); }
  if (SIPTakeParam(v, "stale", &p, ',')) { Unquote(p); SIPCopy(c.stale, p); }
  if (SIPTakeParam(v, "algorithm", &p, ',')) { Unquote(p); SIPCopy(c.algorithm, p); }
  if (SIPTakeParam(v, "qop", &p, ',')) SIPCopy(c.qop, ChooseQop(p));
  SIPAccountSettings* s = SIPGetRootSettings(t.get());
  if (s) {
    SIPCopy(c.user, s->AuthenticationUser);
    if (s->Password()[0]) SIPCopy(c.password, s->Password());
  }
  if (!c.algorithm[0]) SIPCopy(c.algorithm, "MD5");
}

// For MD5-SESS the 16 raw digest bytes, not their hex text, are joined with nonce and cnonce and
// hashed again.
std::string SIPDigestHA1(const char* user, const char* nonce, const char* algorithm, const char* realm,
                         const char* password, const char* cnonce) {
  std::string a1 = std::string(user) + ":" + realm + ":" + password;
  std::string out;
  if (SIPEqualsNoCase(algorithm, "MD5-SESS")) {
    MD5Context ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, a1.data(), static_cast<DWORD>(a1.size()));
    uint8_t d[16];
    MD5Final(d, &ctx);
    std::string s(reinterpret_cast<const char*>(d), 16);
    s += std::string(":") + nonce + ":" + cnonce;
    out = Md5HexOf(s);
    Wipe(s);
    memset(d, 0, sizeof d);
  } else {
    out = Md5HexOf(a1);
  }
  Wipe(a1);
  return out;
}

// With a qop the hashed text is ha1:nonce:nc:cnonce:qop:ha2, without one ha1:nonce:ha2. The entity
// hash enters ha2 only for auth-int.
std::string SIPDigestResponse(const char* ha1, const char* nonce, const char* nc, const char* cnonce, const char* qop,
                              const char* method, const char* digestURI, const char* entityHash) {
  std::string a2 = std::string(method) + ":" + digestURI;
  if (SIPEqualsNoCase(qop, "AUTH-INT")) a2 += std::string(":") + (entityHash ? entityHash : "");
  std::string ha2 = Md5HexOf(a2);
  std::string r = std::string(ha1) + ":" + nonce + ":";
  if (qop && *qop) r += std::string(nc) + ":" + cnonce + ":" + qop + ":";
  r += ha2;
  return Md5HexOf(r);
}

void SIPComputeDigestResponse(const char* requestURI, const char* method, const char* body, const SIPHandle& t) {
  if (!t) return;
  SIPCredentials& c = t->msg.credentials;
  // Without a realm there is no challenge to answer, and the stored response stays as it was.
  if (!c.realm[0]) return;
  // The same digestUri is hashed here and later written as uri, so the two agree.
  SIPCopy(c.digestUri, SIPEnsureSipScheme(requestURI ? requestURI : ""));
  if (c.qop[0]) {
    char cn[17];
    // The cnonce is set before SIPDigestHA1 runs because the MD5-SESS form includes it; if none
    // can be made, the old one stays.
    if (SIPMakeHex16(cn)) SIPCopy(c.cnonce, cn);
    unsigned long n = strtoul(c.nc, nullptr, 10);
    char nc[16];
    snprintf(nc, sizeof nc, "%08lu", (n + 1) % 100000000UL);
    SIPCopy(c.nc, nc);
  }
  std::string ha1 = SIPDigestHA1(c.user, c.nonce, c.algorithm, c.realm, c.password, c.cnonce);
  std::string entity = Md5HexOf(body ? body : "");
  std::string r = SIPDigestResponse(ha1.c_str(), c.nonce, c.nc, c.cnonce, c.qop, method ? method : "", c.digestUri,
                                    entity.c_str());
  SIPCopy(c.response, r);
  Wipe(ha1);
}

bool SIPPrepareAuthenticateResponseHeader(std::string* out, const SIPHandle& t) {
  if (!t) return false;
  const SIPCredentials* src = nullptr;
  // A filled headerName marks credentials as usable. The transaction's own come first, then those
  // of related1; with neither, out is left unchanged.
  if (t->msg.credentials.headerName[0]) {
    LogPrint("SIPPrepareAuthenticateResponseHeader: SIP: %08X - Taking credentials from transaction...", t->weakId);
    src = &t->msg.credentials;
  } else if (t->related1 && t->related1->msg.credentials.headerName[0]) {
    LogPrint("SIPPrepareAuthenticateResponseHeader: SIP: %08X - Taking credentials from related transaction %08X...",
             t->weakId, t->related1->weakId);
    src = &t->related1->msg.credentials;
  } else {
    LogPrint("SIPPrepareAuthenticateResponseHeader: SIP: %08X - Credentials not found...", t->weakId);
    return false;
  }
  SIPCredentials c = *src;
  std::string line = std::string(c.headerName) + ": " + c.scheme + " username=\"" + c.user + "\",realm=\"" + c.realm +
                     "\",nonce=\"" + c.nonce + "\",response=\"" + c.response + "\",uri=\"" + c.digestUri + "\"";
  if (c.opaque[0]) line += std::string(",opaque=\"") + c.opaque + "\"";
  if (c.algorithm[0]) line += std::string(",algorithm=") + c.algorithm;
  if (c.qop[0]) line += std::string(",qop=") + c.qop + ",cnonce=\"" + c.cnonce + "\",nc=" + c.nc;
  *out = line;
  // The local copy holds the password. Writes through a volatile pointer are not dropped, even
  // though c is about to go away.
  volatile char* u = c.user;
  for (size_t i = 0; i < sizeof(c.user); ++i) u[i] = 0;
  volatile char* pw = c.password;
  for (size_t i = 0; i < sizeof(c.password); ++i) pw[i] = 0;
  return true;
}
