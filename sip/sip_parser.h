// The SIP message parser: normalises a message text and copies what it finds
// into the parsed-message fields of a transaction.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "sip/sip_transaction.h"

enum SIPHeaderId {
  kHdrAccept, kHdrAcceptEncoding, kHdrAcceptLanguage, kHdrAlertInfo, kHdrAuthenticationInfo, kHdrCallInfo,
  kHdrContact, kHdrContentEncoding, kHdrContentLanguage, kHdrErrorInfo, kHdrInReplyTo, kHdrProxyRequire,
  kHdrRecordRoute, kHdrRequire, kHdrRoute, kHdrSupported, kHdrUnsupported, kHdrVia, kHdrWarning,
  kHdrAllow, kHdrFrom, kHdrTo, kHdrExpires, kHdrReason, kHdrMaxExpires, kHdrEvent, kHdrSubscriptionState,
  kHdrCSeq, kHdrUserAgent, kHdrCallId, kHdrWWWAuthenticate, kHdrProxyAuthenticate, kHdrReferTo,
  kHdrReferredBy, kHdrReplaces,
  kHdrPresenceCount  // 35
};

struct SIPHeaderPresence {
  int32_t flags[kHdrPresenceCount];
};

// Largest message text the parser accepts (bytes, before normalisation).
constexpr size_t kSIPMaxMessageText = 65536;

// Normalises text in place (it may grow). Null when a header line has no colon.
std::unique_ptr<SIPHeaderPresence> SIPNormalizeMessage(std::string& text);

// Method id of a request whose method is a token other than the twelve known ones.
constexpr int kSIPMethodOther = 13;
// Largest CSeq number (RFC 3261: below 2^31).
constexpr int32_t kSIPMaxCSeq = 0x7FFFFFFF;

// Why a recognised message was refused: a CSeq, status code or Content-Length
// out of range, a CSeq method that differs from the request method, or a body
// shorter than its Content-Length. A refused request is answered with
// answerCode (400) from the fields in transaction; a refused response is
// dropped (answerCode 0, no transaction).
struct SIPParseRefusal {
  int answerCode = 0;
  std::string reason;
  SIPHandle transaction;
};

// Parses text (rewritten in place) and body (bytes, may hold NULs) into t, or
// into a new transaction when t is empty. Empty handle on failure; refusal,
// when given, says why a recognised message was refused.
SIPHandle SIPCreateParsed(std::string& text, std::string_view body, const SIPHandle& t, const SIPHandle& listener,
                          SIPParseRefusal* refusal = nullptr);

// 1..12 for the known methods, kSIPMethodOther for any other token, 0 when
// the first line is no request line.
int SIPGetRequestMethodId(const char* text);
int SIPGetResponseCode(const char* text);
bool SIPIsStatusLine(const char* text);
// Finds a line "name<blanks><separator>..." (case-insensitive name at the start
// of the text or after CR/LF) and gives the rest of that line after the
// separator. Returns the position of the name, or null.
const char* SIPFindHeaderValue(const char* text, const char* name, char separator, std::string* out);
bool SIPGetContentLength(const char* text, int* out);
int SIPCountContactHeaders(const char* text);
bool SIPHasSDPBody(const SIPHandle& t);
bool SIPHasSipfragBody(const SIPHandle& t);
bool SIPGetSipfragStatus(const SIPHandle& t, int* out);
bool SIPEventMatches(const SIPEventField* a, const SIPEventField* b);
bool SIPIsOtherTransaction(const SIPHandle& a, const SIPHandle& b);
bool SIPAcceptRequest(const SIPHandle& t);
int SIPCountVias(const SIPHandle& t);
int SIPCountRoutes(const SIPRouteEntry* list, int count = kSIPMaxRoutes);
