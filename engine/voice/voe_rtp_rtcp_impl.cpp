/*
 * Implements the RTP and RTCP calls of the voice engine as thin forwards to a channel. A call is
 * traced and then handed to OnChannel with the method's name, the failure value -1 and a lambda
 * that calls the matching Channel method. Results come back through the caller's references and
 * pointers, which the lambda captures. Nearly all argument checking is left to the layers below;
 * only the audio-level extension id is tested here. The object keeps no state of its own beyond
 * the pointer to the engine's shared state.
 */
#include "engine/voice/voe_rtp_rtcp_impl.h"

#include "engine/voice/channel.h"
#include "engine/voice/trace.h"
#include "engine/voice/voe_channel_op.h"
#include "engine/voice/voe_errors.h"
#include "engine/voice/voice_engine_impl.h"

namespace vox {

// Needs shared_ in scope, so it can be used only in member functions. The id carries -1 instead of
// a channel, whose number appears in the message text.
#define API_ID VoEId(shared_->instance_id(), -1)

// The returned pointer is the engine itself seen through its VoERTP_RTCP base. The unchecked cast
// depends on the engine really being a VoiceEngineImpl, and the reference taken has to be given
// back through Release().
VoERTP_RTCP* VoERTP_RTCP::GetInterface(VoiceEngine* voiceEngine) {
  if (!voiceEngine) return nullptr;
  VoiceEngineImpl* engine = static_cast<VoiceEngineImpl*>(voiceEngine);
  engine->AddRef();
  return engine;
}

// The initializer list sets shared_ before the trace in the body reads it through API_ID.
VoERTP_RTCPImpl::VoERTP_RTCPImpl(SharedData* shared) : shared_(shared) {
  Trace::Write(kTraceMemory, kTraceVoice, API_ID, "VoERTP_RTCPImpl::VoERTP_RTCPImpl() - ctor");
}

// Reads shared_ one last time, so the shared state must not be gone before this runs.
VoERTP_RTCPImpl::~VoERTP_RTCPImpl() {
  Trace::Write(kTraceMemory, kTraceVoice, API_ID, "VoERTP_RTCPImpl::~VoERTP_RTCPImpl() - dtor");
}

// The lambda captures the parameters by reference, here and in the methods below, so it is valid
// only while this call is running and must not be kept for later.
int32_t VoERTP_RTCPImpl::RegisterRTPObserver(int32_t channel, RTPObserver& observer) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "RegisterRTPObserver(channel=%d)", channel);
  return OnChannel(shared_, channel, "RegisterRTPObserver", -1,
                       [&](Channel& ch) { return ch.RegisterRTPObserver(observer); });
}

// Takes no observer argument: the channel alone identifies which registration is meant.
int32_t VoERTP_RTCPImpl::DeRegisterRTPObserver(int32_t channel) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "DeRegisterRTPObserver(channel=%d)", channel);
  return OnChannel(shared_, channel, "DeRegisterRTPObserver", -1,
                       [&](Channel& ch) { return ch.DeRegisterRTPObserver(); });
}

// RTCP observers are registered apart from RTP observers, so a host that wants both kinds of
// callback makes both calls and undoes each one separately.
int32_t VoERTP_RTCPImpl::RegisterRTCPObserver(int32_t channel, RTCPObserver& observer) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "RegisterRTCPObserver(channel=%d)", channel);
  return OnChannel(shared_, channel, "RegisterRTCPObserver", -1,
                       [&](Channel& ch) { return ch.RegisterRTCPObserver(observer); });
}

int32_t VoERTP_RTCPImpl::DeRegisterRTCPObserver(int32_t channel) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "DeRegisterRTCPObserver(channel=%d)", channel);
  return OnChannel(shared_, channel, "DeRegisterRTCPObserver", -1,
                       [&](Channel& ch) { return ch.DeRegisterRTCPObserver(); });
}

// The cast makes the argument match %lu, because uint32_t is not unsigned long on every platform
// and variadic arguments are not converted.
int32_t VoERTP_RTCPImpl::SetLocalSSRC(int32_t channel, uint32_t ssrc) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetLocalSSRC(channel=%d, %lu)", channel,
               static_cast<unsigned long>(ssrc));
  return OnChannel(shared_, channel, "SetLocalSSRC", -1, [&](Channel& ch) { return ch.SetLocalSSRC(ssrc); });
}

int32_t VoERTP_RTCPImpl::GetLocalSSRC(int32_t channel, uint32_t& ssrc) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetLocalSSRC(channel=%d)", channel);
  return OnChannel(shared_, channel, "GetLocalSSRC", -1, [&](Channel& ch) { return ch.GetLocalSSRC(ssrc); });
}

// Since the SSRC comes back by reference and any 32-bit value is possible, failure shows only in
// the return value.
int32_t VoERTP_RTCPImpl::GetRemoteSSRC(int32_t channel, uint32_t& ssrc) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetRemoteSSRC(channel=%d)", channel);
  return OnChannel(shared_, channel, "GetRemoteSSRC", -1, [&](Channel& ch) { return ch.GetRemoteSSRC(ssrc); });
}

// Switches the audio-level header extension and sets its id. This is the only method here with an
// argument check, so it tests the engine's state itself first; otherwise a bad id would hide
// VE_NOT_INITED.
int32_t VoERTP_RTCPImpl::SetRTPAudioLevelIndicationStatus(int32_t channel, bool enable, uint8_t id) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID,
               "SetRTPAudioLevelIndicationStatus(channel=%d, enable=%d, ID=%u)", channel, enable, id);
  if (!shared_->statistics().Initialized()) {
    shared_->SetLastError(VE_NOT_INITED, kTraceError);
    return -1;
  }
  // The one-byte form of RTP header extensions has a four-bit id in which 0 is padding and 15 is
  // reserved, leaving 1 to 14. The check also applies when disabling, so a caller switching it off
  // with id 0 gets an error; the default of 1 passes.
  if (id < 1 || id > 14) {
    shared_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "SetRTPAudioLevelIndicationStatus() invalid ID parameter");
    return -1;
  }
  return OnChannel(shared_, channel, "SetRTPAudioLevelIndicationStatus", -1,
                       [&](Channel& ch) { return ch.SetRTPAudioLevelIndicationStatus(enable, id); });
}

int32_t VoERTP_RTCPImpl::GetRTPAudioLevelIndicationStatus(int32_t channel, bool& enabled, uint8_t& id) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetRTPAudioLevelIndicationStatus(channel=%d)", channel);
  return OnChannel(shared_, channel, "GetRTPAudioLevelIndicationStatus", -1,
                       [&](Channel& ch) { return ch.GetRTPAudioLevelIndicationStatus(enabled, id); });
}

// The CSRC count in an RTP header has four bits, so 15 entries are the most a packet can carry.
// The array is passed as a plain pointer and the caller must provide all 15 places.
int32_t VoERTP_RTCPImpl::GetRemoteCSRCs(int32_t channel, uint32_t arrCSRC[15]) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetRemoteCSRCs(channel=%d, arrCSRC=?)", channel);
  return OnChannel(shared_, channel, "GetRemoteCSRCs", -1, [&](Channel& ch) { return ch.GetRemoteCSRCs(arrCSRC); });
}

// Passes the flag on without looking at the current state, so repeating the same setting is left
// for the channel to handle.
int32_t VoERTP_RTCPImpl::SetRTCPStatus(int32_t channel, bool enable) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetRTCPStatus(channel=%d, enable=%d)", channel, enable);
  return OnChannel(shared_, channel, "SetRTCPStatus", -1, [&](Channel& ch) { return ch.SetRTCPStatus(enable); });
}

int32_t VoERTP_RTCPImpl::GetRTCPStatus(int32_t channel, bool& enabled) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetRTCPStatus(channel=%d)", channel);
  return OnChannel(shared_, channel, "GetRTCPStatus", -1, [&](Channel& ch) { return ch.GetRTCPStatus(enabled); });
}

// A null cName is replaced by an empty string for the trace only, since %s needs a valid string;
// the channel receives the original pointer.
int32_t VoERTP_RTCPImpl::SetRTCP_CNAME(int32_t channel, const char cName[256]) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetRTCP_CNAME(channel=%d, cName=%s)", channel,
               cName ? cName : "");
  return OnChannel(shared_, channel, "SetRTCP_CNAME", -1, [&](Channel& ch) { return ch.SetRTCP_CNAME(cName); });
}

// An RTCP CNAME is at most 255 bytes long because its length field has eight bits, so 256 leaves
// room for the terminator. The size is not enforced by the parameter type.
int32_t VoERTP_RTCPImpl::GetRTCP_CNAME(int32_t channel, char cName[256]) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetRTCP_CNAME(channel=%d, cName=?)", channel);
  return OnChannel(shared_, channel, "GetRTCP_CNAME", -1, [&](Channel& ch) { return ch.GetRTCP_CNAME(cName); });
}

// Reads the name the remote side sent, not the one set with SetRTCP_CNAME; the buffer needs the
// same 256 bytes.
int32_t VoERTP_RTCPImpl::GetRemoteRTCP_CNAME(int32_t channel, char cName[256]) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetRemoteRTCP_CNAME(channel=%d, cName=?)", channel);
  return OnChannel(shared_, channel, "GetRemoteRTCP_CNAME", -1,
                       [&](Channel& ch) { return ch.GetRemoteRTCP_CNAME(cName); });
}

// jitter and fractionLost are optional and null by default. They are forwarded unchanged, so a
// null pointer reaches the channel and means the value is not wanted.
int32_t VoERTP_RTCPImpl::GetRemoteRTCPData(int32_t channel, uint32_t& NTPHigh, uint32_t& NTPLow,
                                           uint32_t& timestamp, uint32_t& playoutTimestamp, uint32_t* jitter,
                                           uint16_t* fractionLost) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetRemoteRTCPData(channel=%d,...)", channel);
  return OnChannel(shared_, channel, "GetRemoteRTCPData", -1, [&](Channel& ch) {
    return ch.GetRemoteRTCPData(NTPHigh, NTPLow, timestamp, playoutTimestamp, jitter, fractionLost);
  });
}

// Gives three separate jitter and discard figures; the wider set of counters comes from
// GetRTCPStatistics.
int32_t VoERTP_RTCPImpl::GetRTPStatistics(int32_t channel, uint32_t& averageJitterMs, uint32_t& maxJitterMs,
                                          uint32_t& discardedPackets) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetRTPStatistics(channel=%d,....)", channel);
  return OnChannel(shared_, channel, "GetRTPStatistics", -1, [&](Channel& ch) {
    return ch.GetRTPStatistics(averageJitterMs, maxJitterMs, discardedPackets);
  });
}

// Channel overloads GetRTPStatistics, and the single CallStatistics argument selects the version
// that fills the whole structure instead of the three separate figures used above.
int32_t VoERTP_RTCPImpl::GetRTCPStatistics(int32_t channel, CallStatistics& stats) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetRTCPStatistics(channel=%d)", channel);
  return OnChannel(shared_, channel, "GetRTPStatistics", -1, [&](Channel& ch) { return ch.GetRTPStatistics(stats); });
}

// The structure is passed by pointer and not tested for null at this level.
int32_t VoERTP_RTCPImpl::GetRemoteRTCPSenderInfo(int32_t channel, SenderInfo* sender_info) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetRemoteRTCPSenderInfo(channel=%d)", channel);
  return OnChannel(shared_, channel, "GetRemoteRTCPSenderInfo", -1,
                       [&](Channel& ch) { return ch.GetRemoteRTCPSenderInfo(sender_info); });
}

// The vector belongs to the caller; the channel gets the pointer and delivers the report blocks
// through it.
int32_t VoERTP_RTCPImpl::GetRemoteRTCPReportBlocks(int32_t channel, std::vector<ReportBlock>* receive_blocks) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetRemoteRTCPReportBlocks(channel=%d)", channel);
  return OnChannel(shared_, channel, "GetRemoteRTCPReportBlocks", -1,
                       [&](Channel& ch) { return ch.GetRemoteRTCPReportBlocks(receive_blocks); });
}

// Forwards an RTCP APP packet's fields unchanged. The name is a single 32-bit value, which in the
// protocol holds four characters. The data is not printed because it is binary with a separate
// length and need not end in a null.
int32_t VoERTP_RTCPImpl::SendApplicationDefinedRTCPPacket(int32_t channel, uint8_t subType, uint32_t name,
                                                          const char* data, uint16_t dataLengthInBytes) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID,
               "SendApplicationDefinedRTCPPacket(channel=%d, subType=%u,name=%u, data=?, dataLengthInBytes=%u)",
               channel, subType, name, dataLengthInBytes);
  return OnChannel(shared_, channel, "SendApplicationDefinedRTCPPacket", -1, [&](Channel& ch) {
    return ch.SendApplicationDefinedRTCPPacket(subType, name, data, dataLengthInBytes);
  });
}

// redPayloadtype defaults to -1, which is passed through like any other value, so its treatment is
// up to the channel.
int32_t VoERTP_RTCPImpl::SetFECStatus(int32_t channel, bool enable, int32_t redPayloadtype) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetFECStatus(channel=%d, enable=%d, redPayloadtype=%d)", channel,
               enable, redPayloadtype);
  return OnChannel(shared_, channel, "SetFECStatus", -1,
                       [&](Channel& ch) { return ch.SetFECStatus(enable, redPayloadtype); });
}

int32_t VoERTP_RTCPImpl::GetFECStatus(int32_t channel, bool& enabled, int32_t& redPayloadtype) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetFECStatus(channel=%d, enabled=?, redPayloadtype=?)", channel);
  return OnChannel(shared_, channel, "GetFECStatus", -1,
                       [&](Channel& ch) { return ch.GetFECStatus(enabled, redPayloadtype); });
}

// As with the CNAME, a null file name is made printable for the trace but goes to the channel as
// null. The direction selects which packets are dumped, so recording both ways takes two calls.
int32_t VoERTP_RTCPImpl::StartRTPDump(int32_t channel, const char fileNameUTF8[1024], RTPDirections direction) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "StartRTPDump(channel=%d, fileNameUTF8=%s, direction=%d)", channel,
               fileNameUTF8 ? fileNameUTF8 : "", static_cast<int>(direction));
  return OnChannel(shared_, channel, "StartRTPDump", -1,
                   [&](Channel& ch) { return ch.StartRTPDump(fileNameUTF8, direction); });
}

// The direction has to match the one given to StartRTPDump; with the default argument only the
// incoming dump is addressed.
int32_t VoERTP_RTCPImpl::StopRTPDump(int32_t channel, RTPDirections direction) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "StopRTPDump(channel=%d, direction=%d)", channel,
               static_cast<int>(direction));
  return OnChannel(shared_, channel, "StopRTPDump", -1, [&](Channel& ch) { return ch.StopRTPDump(direction); });
}

// The channel's bool becomes 1 or 0 so that it shares an int32_t with the failure value -1.
// Compare the result with 1: a plain truth test would take -1 for an active dump.
int32_t VoERTP_RTCPImpl::RTPDumpIsActive(int32_t channel, RTPDirections direction) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "RTPDumpIsActive(channel=%d, direction=%d)", channel,
               static_cast<int>(direction));
  return OnChannel(shared_, channel, "RTPDumpIsActive", -1,
                   [&](Channel& ch) { return ch.RTPDumpIsActive(direction) ? 1 : 0; });
}

// Passes a caller-made payload, with its type and marker bit, to the channel. The 16-bit size caps
// it at 65535 bytes, and no tighter limit is applied here.
int32_t VoERTP_RTCPImpl::InsertExtraRTPPacket(int32_t channel, uint8_t payloadType, bool markerBit,
                                              const char* payloadData, uint16_t payloadSize) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID,
               "InsertExtraRTPPacket(channel=%d, payloadType=%u, markerBit=%u, payloadSize=%u)", channel, payloadType,
               markerBit, payloadSize);
  return OnChannel(shared_, channel, "InsertExtraRTPPacket", -1, [&](Channel& ch) {
    return ch.InsertExtraRTPPacket(payloadType, markerBit, payloadData, payloadSize);
  });
}

}  // namespace vox
