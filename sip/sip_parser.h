// The SIP message parser: normalises a message text and copies what it finds
// into the parsed-message fields of a transaction.
#pragma once
#include <memory>
#include <string>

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

// Parses text (rewritten in place) and body into t, or into a new transaction
// when t is empty. Empty handle on failure.
SIPHandle SIPCreateParsed(std::string& text, const char* body, const SIPHandle& t, const SIPHandle& listener);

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
