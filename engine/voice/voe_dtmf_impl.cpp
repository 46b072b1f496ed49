/*
 * Sends telephone events on a channel and plays DTMF tones locally. Sending goes through
 * CallOnChannel to the channel, in RTP or in the audio; local tones go to the output mixer and
 * need a playing audio device. Two feedback flags, guarded by the shared API lock, link the two
 * paths: they decide whether a sent digit is also heard locally, and whether this class plays it
 * at once or leaves that to the channel. Event detection is not supported, and its calls only
 * record an error.
 */
#include "engine/voice/voe_dtmf_impl.h"

#include <cstdio>

#include "engine/device/audio_device.h"
#include "engine/voice/channel.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/output_mixer.h"
#include "engine/voice/shared_data.h"
#include "engine/voice/trace.h"
#include "engine/voice/transmit_mixer.h"
#include "engine/voice/voe_channel_call.h"
#include "engine/voice/voe_errors.h"
#include "engine/voice/voice_engine_impl.h"

namespace vox {

// Relies on shared_ being in scope. The channel part is fixed at -1, so per-channel traces carry
// the channel number in their text.
#define API_ID VoEId(shared_->instance_id(), -1)

namespace {

// The local feedback tone starts at once and ends this much before the sent
// event, so that it never outlasts it.
constexpr int32_t kDirectFeedbackShortfallMs = 80;
// Must stay above the feedback shortfall of 80: the shortest event, 100 ms, then still leaves a 20
// ms feedback tone, whereas a minimum of 80 or less could give a zero or negative length.
constexpr int32_t kMinEventLengthMs = 100;
constexpr int32_t kMaxEventLengthMs = 60000;
constexpr int32_t kMaxAttenuationDb = 36;

}  // namespace

// Adds a reference to the engine and returns the same object through its VoEDtmf base. The
// downcast is unchecked, so the argument must be a VoiceEngineImpl or null.
VoEDtmf* VoEDtmf::GetInterface(VoiceEngine* voiceEngine) {
  if (!voiceEngine) return nullptr;
  VoiceEngineImpl* engine = static_cast<VoiceEngineImpl*>(voiceEngine);
  engine->AddRef();
  return engine;
}

// Takes a snapshot of the feedback flags, validates the event against the channel's state and the
// ranges, plays direct feedback if asked for, then queues the event on the channel. The return
// value is the channel's.
int32_t VoEDtmfImpl::SendTelephoneEvent(int32_t channel, int32_t eventCode, bool outOfBand, int32_t lengthMs,
                                        int32_t attenuationDb) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID,
               "SendTelephoneEvent(channel=%d, eventCode=%d, outOfBand=%d,length=%d, attenuationDb=%d)", channel,
               eventCode, outOfBand, lengthMs, attenuationDb);
  // The flags are read before the channel is held: the API lock is never
  // taken inside a channel lookup.
  bool feedback = false;
  bool directFeedback = false;
  {
    // Both flags are copied under one lock, so they belong to the same SetDtmfFeedbackStatus call.
    // A change made afterwards applies from the next event on.
    ScopedLock guard(shared_->crit_sec());
    feedback = dtmfFeedback_;
    directFeedback = dtmfDirectFeedback_;
  }
  return CallOnChannel(shared_, channel, "SendTelephoneEvent", [&](Channel& ch) -> int32_t {
    // Checked before the parameters, so a channel that is not sending reports VE_NOT_SENDING even
    // if the event is invalid too.
    if (!ch.Sending()) {
      shared_->SetLastError(VE_NOT_SENDING, kTraceError, "SendTelephoneEvent() sending is not active");
      return -1;
    }
    // Out of band the event code is a number of 8 bits, so 0 to 255 fit; in band it must be one of
    // the 16 DTMF tones. Code 16 is thus accepted only out of band. The check also makes the later
    // casts to uint8_t lossless.
    const int32_t maxEvent = outOfBand ? 255 : 15;
    if (eventCode < 0 || eventCode > maxEvent || lengthMs < kMinEventLengthMs || lengthMs > kMaxEventLengthMs ||
        attenuationDb < 0 || attenuationDb > kMaxAttenuationDb) {
      shared_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "SendTelephoneEvent() invalid parameter(s)");
      return -1;
    }
    const bool isDtmf = eventCode <= 15;
    // Direct feedback needs both flags and a DTMF code, as the mixer is given only codes 0 to 15.
    // The microphone is muted for the full event while the tone is 80 ms shorter: a 160 ms event
    // mutes for 160 ms and plays for 80 ms. A failure to play the tone is ignored and does not
    // stop the event from being sent.
    if (isDtmf && feedback && directFeedback) {
      shared_->transmit_mixer()->UpdateMuteMicrophoneTime(static_cast<uint32_t>(lengthMs));
      shared_->output_mixer()->PlayDtmfTone(static_cast<uint8_t>(eventCode), lengthMs - kDirectFeedbackShortfallMs,
                                            attenuationDb);
    }
    const uint8_t event = static_cast<uint8_t>(eventCode);
    // The last argument asks the channel to handle the feedback, and is false when direct feedback
    // is set so that the digit is not played twice. Out of band it can also be true for codes
    // above 15.
    if (outOfBand) return ch.SendTelephoneEventOutband(event, lengthMs, attenuationDb, feedback && !directFeedback);
    return ch.SendTelephoneEventInband(event, lengthMs, attenuationDb, isDtmf && feedback && !directFeedback);
  });
}

// No range check is made here; the channel receives the full 8-bit value and its result is
// returned.
int32_t VoEDtmfImpl::SetSendTelephoneEventPayloadType(int32_t channel, uint8_t type) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetSendTelephoneEventPayloadType(channel=%d, type=%u)", channel,
               static_cast<unsigned>(type));
  return CallOnChannel(shared_, channel, "SetSendTelephoneEventPayloadType",
                       [&](Channel& ch) { return ch.SetSendTelephoneEventPayloadType(type); });
}

int32_t VoEDtmfImpl::GetSendTelephoneEventPayloadType(int32_t channel, uint8_t& type) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetSendTelephoneEventPayloadType(channel=%d)", channel);
  return CallOnChannel(shared_, channel, "GetSendTelephoneEventPayloadType",
                       [&](Channel& ch) { return ch.GetSendTelephoneEventPayloadType(type); });
}

int32_t VoEDtmfImpl::SetDtmfPlayoutStatus(int32_t channel, bool enable) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetDtmfPlayoutStatus(channel=%d, enable=%d)", channel, enable);
  return CallOnChannel(shared_, channel, "SetDtmfPlayoutStatus",
                       [&](Channel& ch) { return ch.SetDtmfPlayoutStatus(enable); });
}

// Writes the flag only once the channel is found, so a failed lookup leaves the caller's variable
// unchanged.
int32_t VoEDtmfImpl::GetDtmfPlayoutStatus(int32_t channel, bool& enabled) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetDtmfPlayoutStatus(channel=%d, enabled=?)", channel);
  return CallOnChannel(shared_, channel, "GetDtmfPlayoutStatus", [&](Channel& ch) -> int32_t {
    enabled = ch.DtmfPlayoutStatus();
    Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "GetDtmfPlayoutStatus() => enabled=%d", enabled);
    return 0;
  });
}

// Applies to the whole engine, not to one channel, and works before initialisation. directFeedback
// has no effect on its own: with enable false, SendTelephoneEvent gives no feedback of either
// kind.
int32_t VoEDtmfImpl::SetDtmfFeedbackStatus(bool enable, bool directFeedback) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetDtmfFeedbackStatus(enable=%d, directFeeback=%d)", enable,
               directFeedback);
  ScopedLock guard(shared_->crit_sec());
  dtmfFeedback_ = enable;
  dtmfDirectFeedback_ = directFeedback;
  return 0;
}

// Reads both flags under the lock that the setter takes, so the pair returned was set together.
int32_t VoEDtmfImpl::GetDtmfFeedbackStatus(bool& enabled, bool& directFeedback) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetDtmfFeedbackStatus(enabled=?, directFeeback=?)");
  ScopedLock guard(shared_->crit_sec());
  enabled = dtmfFeedback_;
  directFeedback = dtmfDirectFeedback_;
  Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "GetDtmfFeedbackStatus() => enabled=%d, directFeedback=%d",
               enabled, directFeedback);
  return 0;
}

// The common gate of PlayDtmfTone and StartPlayingDtmfTone: the engine must be initialised and the
// audio device playing. A missing device counts as not playing. On false the last error is already
// set, with the caller's name in the text, so callers just return -1.
bool VoEDtmfImpl::CheckTonePlayable(const char* name) {
  if (!CheckInitialized(shared_)) return false;
  AudioDeviceModule* adm = shared_->audio_device();
  if (!adm || !adm->Playing()) {
    char text[96];
    std::snprintf(text, sizeof(text), "%s() no channel is playing out", name);
    shared_->SetLastError(VE_NOT_PLAYING, kTraceError, text);
    return false;
  }
  return true;
}

// Plays a tone locally without sending anything. The mixer gets the full length, without the 80 ms
// reduction that SendTelephoneEvent applies to its feedback.
int32_t VoEDtmfImpl::PlayDtmfTone(int32_t eventCode, int32_t lengthMs, int32_t attenuationDb) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "PlayDtmfTone(eventCode=%d, lengthMs=%d, attenuationDb=%d)",
               eventCode, lengthMs, attenuationDb);
  if (!CheckTonePlayable("PlayDtmfTone")) return -1;
  // Compared unsigned: a negative value is as invalid as one too large.
  if (static_cast<uint32_t>(eventCode) > 15 || static_cast<uint32_t>(lengthMs) < kMinEventLengthMs ||
      static_cast<uint32_t>(lengthMs) > kMaxEventLengthMs ||
      static_cast<uint32_t>(attenuationDb) > kMaxAttenuationDb) {
    shared_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "PlayDtmfTone() invalid tone parameter(s)");
    return -1;
  }
  return shared_->output_mixer()->PlayDtmfTone(static_cast<uint8_t>(eventCode), lengthMs, attenuationDb);
}

// Takes no length: the tone is started here and ended by StopPlayingDtmfTone. The unsigned
// comparisons reject negative values too, since -1 becomes 4294967295.
int32_t VoEDtmfImpl::StartPlayingDtmfTone(int32_t eventCode, int32_t attenuationDb) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "StartPlayingDtmfTone(eventCode=%d, attenuationDb=%d)", eventCode,
               attenuationDb);
  if (!CheckTonePlayable("StartPlayingDtmfTone")) return -1;
  if (static_cast<uint32_t>(eventCode) > 15 || static_cast<uint32_t>(attenuationDb) > kMaxAttenuationDb) {
    shared_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "StartPlayingDtmfTone() invalid tone parameter(s)");
    return -1;
  }
  return shared_->output_mixer()->StartPlayingDtmfTone(static_cast<uint8_t>(eventCode), attenuationDb);
}

// Unlike the start, this does not require a playing device, so a tone can still be ended after
// playout has stopped.
int32_t VoEDtmfImpl::StopPlayingDtmfTone() {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "StopPlayingDtmfTone()");
  if (!CheckInitialized(shared_)) return -1;
  return shared_->output_mixer()->StopPlayingDtmfTone();
}

// The observer parameter is unnamed because it is never stored or called. Initialisation and the
// channel are not checked either, so the answer is the same in any state.
int32_t VoEDtmfImpl::RegisterTelephoneEventDetection(int32_t channel, int32_t detectionMethod, void*) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID,
               "RegisterTelephoneEventDetection(channel=%d, detectionMethod=%d, observer=?)", channel,
               detectionMethod);
  shared_->SetLastError(VE_FUNC_NOT_SUPPORTED, kTraceError, "Dtmf detection is not supported");
  return -1;
}

int32_t VoEDtmfImpl::DeRegisterTelephoneEventDetection(int32_t channel) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "DeRegisterTelephoneEventDetection(channel=%d)", channel);
  shared_->SetLastError(VE_FUNC_NOT_SUPPORTED, kTraceError,
                        "DeRegisterTelephoneEventDetection() Dtmf detection is not supported");
  return -1;
}

// Both output references are left unwritten, so the caller must not read a status from them after
// the -1.
int32_t VoEDtmfImpl::GetTelephoneEventDetectionStatus(int32_t channel, bool&, int32_t&) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetTelephoneEventDetectionStatus(channel=%d)", channel);
  shared_->SetLastError(VE_FUNC_NOT_SUPPORTED, kTraceError,
                        "GetTelephoneEventDetectionStatus() Dtmf detection is not supported");
  return -1;
}

}  // namespace vox
