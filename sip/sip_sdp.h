// SDP offer and answer for a call's one audio stream: reading a body into an
// SDP record, choosing the call's codec from it, and writing the offers and
// answers the user agent sends.
#pragma once
#include <string>

#include "sip/sip_media.h"
#include "sip/sip_transaction.h"

// Largest body written (characters).
constexpr size_t kSIPSDPBodyCapacity = 4096;

// False, and the record untouched, when the body has no "m=audio" line.
bool SIPParseSDP(SIPSDPRecord* record, const char* body);
bool SIPParseSDPCodecs(SIPSDPRecord* record, int preferredPayload, bool acceptNoSDP, const SIPHandle& h);
void SIPApplyTelephoneEvent(const SIPSDPRecord* record, const SIPHandle& h);
bool SIPPrepareSDP(bool answerNotWanted, const SIPHandle& h, std::string* out);
bool SIPPrepareSDPAnswer(const SIPHandle& h, std::string* out);
bool SIPPrepareSDPOffer(bool forceHoldDirection, bool localHold, bool remoteHold, const SIPHandle& h,
                        std::string* out);
bool SIPPrepareSDPFullOffer(const SIPHandle& h, std::string* out);
void SIPGetSDPDirectionLine(std::string* out, bool localHold, bool remoteHold, bool forceHoldDirection);
std::string SIPSDPGetConnectionIP(const SIPHandle& h);
// 1 and a copy in out for the first engine codec of that name (any case) and
// clock rate; 0 when none; -1 when the engine has no codec interface.
int SIPFindCodec(SIPVoiceHost* host, const char* name, int rate, SIPCodecInst* out);
// The same over the transaction's local codecs at 8000 Hz; -1 without an engine.
int SIPFindLocalCodec(const SIPHandle& h, const char* name, SIPCodecInst* out);
// Gives a call whose script chose no codecs the defaults (PCMU, PCMA and
// telephone events on 101) from the call's voice host. False when the call
// has no codec afterwards.
bool SIPUseDefaultCodecs(const SIPHandle& h);
// The clock rate an rtpmap line names for a codec (RFC 3551: G.722 runs its
// RTP clock at 8000 Hz, whatever its sampling rate).
int SIPCodecRtpClock(const SIPCodecInst& c);
// Parses SDP bodies of parsed messages into the transaction's records.
void SIPInstallSDPHooks();
