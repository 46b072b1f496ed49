// The channel's settings reached through the codec, DTMF, volume and
// audio-processing interfaces: receive payload types, comfort noise, VAD,
// iSAC limits, telephone events, output gain and pan, output level and the
// far-end gain control and noise suppression.
#include <plat/crt.h>

#include <cstdio>

#include "engine/rtp/rtp_rtcp_module.h"
#include "engine/voice/audio_frame_operations.h"
#include "engine/voice/audio_processing.h"
#include "engine/voice/channel.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/voe_errors.h"

namespace vox {
namespace {

// SetISACMaxRate() and SetISACMaxPayloadSize() report this code when Sending() is true, so those
// two limits can only be changed while the channel is not sending.
constexpr int32_t kIsacNotSending = 8038;
// Raised with warning severity, yet SendTelephoneEventOutband() still returns -1 alongside it.
constexpr int32_t kSendDtmfWarning = 9024;

// Inclusive limits for one iSAC setting: the 16 pair applies when the send codec runs at 16000 Hz,
// the 32 pair at 32000 Hz. The unit is whatever the setter passes, bits per second or bytes.
struct IsacRange {
  int32_t min16, max16, min32, max32;
  // Lets 0 through even though it lies below both minimums. Only the initial target rate uses
  // this.
  bool zeroAllowed;
};

}  // namespace

// The module's status is handed straight back; no SetError() is made here on failure.
int32_t Channel::GetRecCodec(CodecInst& codec) { return audioCodingModule_->ReceiveCodec(codec); }

// Adds, replaces or removes a receive payload type in two places, the RTP/RTCP module and the
// audio coding module, which have to agree on it. It is refused while the channel is playing or
// receiving, so the mapping does not change under a running stream.
int32_t Channel::SetRecPayloadType(const CodecInst& codec) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::SetRecPayloadType()");
  if (playing_) {
    SetError(VE_ALREADY_PLAYING, kTraceError, "SetRecPayloadType() unable to set PT while playing");
    return -1;
  }
  if (receiving_) {
    SetError(VE_ALREADY_LISTENING, kTraceError, "SetRecPayloadType() unable to set PT while listening");
    return -1;
  }
  // A payload type of -1 asks for removal. The caller does not know the number, so it is looked up
  // from the rest of the codec description and the found value is used for both modules.
  if (codec.pltype == -1) {
    int8_t payloadType = -1;
    // A failed lookup means there is no registration to remove, and the call then counts as a
    // success.
    if (rtpRtcpModule_->ReceivePayloadType(codec, &payloadType) == 0) {
      if (rtpRtcpModule_->DeRegisterReceivePayload(payloadType) != 0) {
        SetError(VE_RTP_RTCP_MODULE_ERROR, kTraceError, "SetRecPayloadType() RTP/RTCP-module deregistration failed");
        return -1;
      }
      if (audioCodingModule_->UnregisterReceiveCodec(payloadType) != 0) {
        SetError(VE_AUDIO_CODING_MODULE_ERROR, kTraceError, "SetRecPayloadType() ACM deregistration failed - 1");
        return -1;
      }
    }
    return 0;
  }
  if (rtpRtcpModule_->RegisterReceivePayload(codec) != 0) {
    // A first refusal may come from an earlier registration of the same number, so that number is
    // released and the registration tried once more. The result of the release is ignored because
    // the second attempt decides the outcome.
    rtpRtcpModule_->DeRegisterReceivePayload(static_cast<int8_t>(codec.pltype));
    if (rtpRtcpModule_->RegisterReceivePayload(codec) != 0) {
      SetError(VE_RTP_RTCP_MODULE_ERROR, kTraceError, "SetRecPayloadType() RTP/RTCP-module registration failed");
      return -1;
    }
  }
  // Same release-and-retry scheme as above, reached only once the RTP/RTCP module has accepted the
  // codec.
  if (audioCodingModule_->RegisterReceiveCodec(codec) != 0) {
    audioCodingModule_->UnregisterReceiveCodec(static_cast<int16_t>(codec.pltype));
    if (audioCodingModule_->RegisterReceiveCodec(codec) != 0) {
      SetError(VE_AUDIO_CODING_MODULE_ERROR, kTraceError, "SetRecPayloadType() ACM registration failed - 1");
      return -1;
    }
  }
  return 0;
}

// The caller fills in the codec description and only pltype is overwritten with the number found.
// On failure the codec is left as it came in.
int32_t Channel::GetRecPayloadType(CodecInst& codec) {
  int8_t payloadType = -1;
  if (rtpRtcpModule_->ReceivePayloadType(codec, &payloadType) != 0) {
    SetError(VE_RTP_RTCP_MODULE_ERROR, kTraceWarning, "GetRecPayloadType() failed to retrieve RX payload type");
    return -1;
  }
  codec.pltype = payloadType;
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "Channel::GetRecPayloadType() => pltype=%u",
               static_cast<unsigned>(codec.pltype));
  return 0;
}

// Takes the default CN entry from the codec database, puts the caller's payload type in it and
// registers it for sending, first with the coding module and then with the RTP/RTCP module.
int32_t Channel::SetSendCNPayloadType(int32_t type, int32_t frequency) {
  CodecInst codec{};
  // Only 32000 and 16000 are looked up by rate. Any other frequency, 8000 for example, becomes -1,
  // so the lookup is not tied to a rate.
  const int32_t lookupRate = (frequency == 32000 || frequency == 16000) ? frequency : -1;
  if (AudioCodingModule::CodecByName("CN", codec, lookupRate, 1) != 0) {
    SetError(VE_AUDIO_CODING_MODULE_ERROR, kTraceError,
             "SetSendCNPayloadType() failed to retrieve default CN codec settings");
    return -1;
  }
  codec.pltype = type;
  if (audioCodingModule_->RegisterSendCodec(codec) != 0) {
    SetError(VE_AUDIO_CODING_MODULE_ERROR, kTraceError, "SetSendCNPayloadType() failed to register CN to ACM");
    return -1;
  }
  // Only the RTP/RTCP side gets the release-and-retry treatment; a refusal by the coding module
  // above ends the call at once.
  if (rtpRtcpModule_->RegisterSendPayload(codec) != 0) {
    rtpRtcpModule_->DeRegisterSendPayload(static_cast<int8_t>(codec.pltype));
    if (rtpRtcpModule_->RegisterSendPayload(codec) != 0) {
      SetError(VE_RTP_RTCP_MODULE_ERROR, kTraceError,
               "SetSendCNPayloadType() failed to register CN to RTP/RTCP module");
      return -1;
    }
  }
  return 0;
}

// The interface speaks of disabling DTX while the coding module takes an enable flag, hence the
// inversion here and in GetVADStatus().
int32_t Channel::SetVADStatus(bool enableVAD, int32_t mode, bool disableDTX) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::SetVADStatus(mode=%d)", mode);
  // DTX depends on VAD, so it is requested only when VAD is on too. With enableVAD=false and
  // disableDTX=false the module is still asked for DTX off.
  if (audioCodingModule_->SetVAD(enableVAD && !disableDTX, enableVAD, mode) != 0) {
    SetError(VE_AUDIO_CODING_MODULE_ERROR, kTraceError, "SetVADStatus() failed to set VAD");
    return -1;
  }
  return 0;
}

int32_t Channel::GetVADStatus(bool& enabledVAD, int32_t& mode, bool& disabledDTX) {
  bool dtxEnabled = false;
  if (audioCodingModule_->VAD(dtxEnabled, enabledVAD, mode) != 0) {
    SetError(VE_AUDIO_CODING_MODULE_ERROR, kTraceError, "GetVADStatus() failed to get VAD status");
    return -1;
  }
  // Inverted back to the caller's sense, and only after the query succeeded; on failure
  // disabledDTX keeps its old value.
  disabledDTX = !dtxEnabled;
  return 0;
}

namespace {

// The iSAC checks shared by the three limits: an iSAC send codec and a
// value inside the range of its rate. Returns the send codec's rate, or 0
// after setting the error.
template <class SetErrorFn>
int32_t CheckIsacValue(ChannelCodingModule& acm, int32_t value, const IsacRange& range, const char* const texts[4],
                       SetErrorFn setError, int32_t& packetSize) {
  // The four texts are used in order: codec not retrieved, codec not iSAC, out of range at 16000
  // Hz, out of range at 32000 Hz. The caller supplies setError because this free function has no
  // channel of its own to report through.
  CodecInst codec{};
  if (acm.SendCodec(codec) != 0) {
    setError(VE_CODEC_ERROR, texts[0]);
    return 0;
  }
  // The name comparison ignores case, so "isac" is accepted as well.
  if (_stricmp(codec.plname, "ISAC") != 0) {
    setError(VE_CODEC_ERROR, texts[1]);
    return 0;
  }
  // Example with the target rate limits at 16000 Hz: 0 passes through this flag, 9999 is rejected,
  // 10000 and 32000 pass and 32001 is rejected.
  const bool zero = range.zeroAllowed && value == 0;
  if (codec.plfreq == 16000 && !zero && (value < range.min16 || value > range.max16)) {
    setError(VE_INVALID_ARGUMENT, texts[2]);
    return 0;
  }
  if (codec.plfreq == 32000 && !zero && (value < range.min32 || value > range.max32)) {
    setError(VE_INVALID_ARGUMENT, texts[3]);
    return 0;
  }
  // Written only on success; on each failing path the caller's value stays untouched.
  packetSize = codec.pacsize;
  // 0 is reserved for failure, so a codec that reports a rate of 0 is returned as -1 to keep the
  // two apart.
  return codec.plfreq == 0 ? -1 : codec.plfreq;
}

}  // namespace

// Configures the iSAC bandwidth estimator with a starting rate and the frame size derived from the
// current send codec, so the send codec has to be set first. A rate of 0 is allowed and passed on
// as it is.
int32_t Channel::SetISACInitTargetRate(int32_t rateBps, bool useFixedFrameSize) {
  static const char* const kTexts[4] = {"SetISACInitTargetRate() failed to retrieve send codec",
                                        "SetISACInitTargetRate() send codec is not iSAC",
                                        "SetISACInitTargetRate() invalid target rate - 1",
                                        "SetISACInitTargetRate() invalid target rate - 2"};
  int32_t packetSize = 0;
  const int32_t rate = CheckIsacValue(*audioCodingModule_, rateBps, {10000, 32000, 10000, 56000, true}, kTexts,
                                      [this](int32_t c, const char* t) { SetError(c, kTraceError, t); }, packetSize);
  if (rate == 0) return -1;
  uint8_t frameSizeMs = 0;
  // The packet size is in samples and 16000 Hz gives 16 samples per millisecond: 480 / 16 = 30 ms.
  // At 32000 Hz the divisor is 32, so 960 / 32 = 30 ms.
  if (rate == 16000) frameSizeMs = static_cast<uint8_t>(packetSize / 16);
  if (rate == 32000) frameSizeMs = static_cast<uint8_t>(packetSize / 32);
  // The highest limit in the table, 56000, still fits the 16-bit parameter.
  if (audioCodingModule_->ConfigISACBandwidthEstimator(frameSizeMs, static_cast<uint16_t>(rateBps),
                                                       useFixedFrameSize) != 0) {
    SetError(VE_AUDIO_CODING_MODULE_ERROR, kTraceError, "SetISACInitTargetRate() iSAC BWE config failed");
    return -1;
  }
  return 0;
}

// The upper limit depends on the codec rate: 60000 is rejected at 16000 Hz, where 53400 is the
// top, but accepted at 32000 Hz, where it is 107000. Zero is not allowed here.
int32_t Channel::SetISACMaxRate(int32_t rateBps) {
  static const char* const kTexts[4] = {"SetISACMaxRate() failed to retrieve send codec",
                                        "SetISACMaxRate() send codec is not iSAC",
                                        "SetISACMaxRate() invalid max rate - 1", "SetISACMaxRate() invalid max rate - 2"};
  int32_t packetSize = 0;
  if (CheckIsacValue(*audioCodingModule_, rateBps, {32000, 53400, 32000, 107000, false}, kTexts,
                     [this](int32_t c, const char* t) { SetError(c, kTraceError, t); }, packetSize) == 0)
    return -1;
  // Tested after the codec and range checks, so an invalid value is reported as such even while
  // sending.
  if (Sending()) {
    SetError(kIsacNotSending, kTraceError, "SetISACMaxRate() unable to set max rate while sending");
    return -1;
  }
  if (audioCodingModule_->SetISACMaxRate(rateBps) != 0) {
    SetError(VE_AUDIO_CODING_MODULE_ERROR, kTraceError, "SetISACMaxRate() failed to set max rate");
    return -1;
  }
  return 0;
}

// Limits the payload in bytes, 120 to 400 at 16000 Hz and 120 to 600 at 32000 Hz, following the
// same order of checks as SetISACMaxRate().
int32_t Channel::SetISACMaxPayloadSize(int32_t sizeBytes) {
  static const char* const kTexts[4] = {"SetISACMaxPayloadSize() failed to retrieve send codec",
                                        "SetISACMaxPayloadSize() send codec is not iSAC",
                                        "SetISACMaxPayloadSize() invalid max payload - 1",
                                        "SetISACMaxPayloadSize() invalid max payload - 2"};
  int32_t packetSize = 0;
  if (CheckIsacValue(*audioCodingModule_, sizeBytes, {120, 400, 120, 600, false}, kTexts,
                     [this](int32_t c, const char* t) { SetError(c, kTraceError, t); }, packetSize) == 0)
    return -1;
  if (Sending()) {
    SetError(kIsacNotSending, kTraceError, "SetISACMaxPayloadSize() unable to set max rate while sending");
    return -1;
  }
  if (audioCodingModule_->SetISACMaxPayloadSize(sizeBytes) != 0) {
    SetError(VE_AUDIO_CODING_MODULE_ERROR, kTraceError, "SetISACMaxPayloadSize() failed to set max payload size");
    return -1;
  }
  return 0;
}

int32_t Channel::SendTelephoneEventOutband(uint8_t eventCode, int32_t lengthMs, int32_t attenuationDb,
                                           bool playDtmfEvent) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::SendTelephoneEventOutband(..., playDtmfEvent=%d)",
               playDtmfEvent);
  // Stored before the event is sent, so the new playback choice remains in force even when sending
  // fails.
  playOutbandDtmfEvent_ = playDtmfEvent;
  if (rtpRtcpModule_->SendTelephoneEventOutband(eventCode, static_cast<uint16_t>(lengthMs),
                                                static_cast<uint8_t>(attenuationDb)) != 0) {
    SetError(kSendDtmfWarning, kTraceWarning, "SendTelephoneEventOutband() failed to send event");
    return -1;
  }
  return 0;
}

int32_t Channel::SendTelephoneEventInband(uint8_t eventCode, int32_t lengthMs, int32_t attenuationDb,
                                          bool playDtmfEvent) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::SendTelephoneEventInband(..., playDtmfEvent=%d)",
               playDtmfEvent);
  playInbandDtmfEvent_ = playDtmfEvent;
  // The event is only queued here, so a return of 0 does not mean that the tone has gone out.
  inbandDtmfQueue_->AddDtmf(eventCode, static_cast<uint16_t>(lengthMs), static_cast<uint8_t>(attenuationDb));
  return 0;
}

int32_t Channel::SetSendTelephoneEventPayloadType(uint8_t type) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::SetSendTelephoneEventPayloadType()");
  // An RTP payload type is a 7-bit field, so 127 is the largest value that can be carried.
  if (type > 127) {
    SetError(VE_INVALID_ARGUMENT, kTraceError, "SetSendTelephoneEventPayloadType() invalid type");
    return -1;
  }
  CodecInst codec{};
  codec.pltype = type;
  std::snprintf(codec.plname, sizeof(codec.plname), "%s", "telephone-event");
  // Telephone events are registered as a mono payload with an 8000 Hz clock.
  codec.plfreq = 8000;
  codec.channels = 1;
  if (rtpRtcpModule_->RegisterSendPayload(codec) != 0) {
    SetError(VE_RTP_RTCP_MODULE_ERROR, kTraceError,
             "SetSendTelephoneEventPayloadType() failed to register sendpayload type");
    return -1;
  }
  // Updated only after the module accepted the registration, so the getter keeps reporting the
  // last type that was registered successfully.
  sendTelephoneEventPayloadType_ = type;
  return 0;
}

int32_t Channel::GetSendTelephoneEventPayloadType(uint8_t& type) {
  type = sendTelephoneEventPayloadType_;
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "GetSendTelephoneEventPayloadType() => type=%u",
               static_cast<unsigned>(type));
  return 0;
}

int32_t Channel::SetDtmfPlayoutStatus(bool enable) {
  if (audioCodingModule_->SetDtmfPlayoutStatus(enable) != 0) {
    SetError(VE_AUDIO_CODING_MODULE_ERROR, kTraceWarning, "SetDtmfPlayoutStatus() failed to set Dtmf playout");
    return -1;
  }
  return 0;
}

bool Channel::DtmfPlayoutStatus() const { return audioCodingModule_->DtmfPlayoutStatus(); }

int32_t Channel::GetSpeechOutputLevel(uint32_t& level) const {
  level = static_cast<uint32_t>(outputAudioLevel_.Level());
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "GetSpeechOutputLevel() => level=%u", level);
  return 0;
}

int32_t Channel::GetSpeechOutputLevelFullRange(uint32_t& level) const {
  level = static_cast<uint32_t>(outputAudioLevel_.LevelFullRange());
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "GetSpeechOutputLevelFullRange() => level=%u", level);
  return 0;
}

// Only stores the factor; no samples are processed in this call.
int32_t Channel::SetChannelOutputVolumeScaling(float scaling) {
  outputGain_ = scaling;
  return 0;
}

int32_t Channel::GetChannelOutputVolumeScaling(float& scaling) const {
  scaling = outputGain_;
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "GetChannelOutputVolumeScaling() => scaling=%3.2f",
               static_cast<double>(scaling));
  return 0;
}

int32_t Channel::SetOutputVolumePan(float left, float right) {
  panLeft_ = left;
  panRight_ = right;
  return 0;
}

int32_t Channel::GetOutputVolumePan(float& left, float& right) const {
  left = panLeft_;
  right = panRight_;
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "GetOutputVolumePan() => left=%3.2f, right=%3.2f",
               static_cast<double>(left), static_cast<double>(right));
  return 0;
}

// Sets the gain control mode and then its on/off state for far-end audio. The channel's own flags
// change only after both calls succeed; if enabling fails, the new mode has already been set in
// the processing module.
int32_t Channel::SetRxAgcStatus(bool enable, int32_t mode) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::SetRxAgcStatus(enable=%d, mode=%d)", enable, mode);
  // Starting from the current mode is what lets mode 0 mean "leave the mode unchanged".
  int32_t agcMode = rxAudioProcessing_->GainMode();
  switch (mode) {
    case 0:
      break;
    case 1:
    // Modes 1 and 3 select the same module mode, so setting 1 reads back as 3 from
    // GetRxAgcStatus(). Mode 2 has no case and is rejected by the default branch.
    case 3:
      agcMode = AudioProcessing::kAdaptiveDigital;
      break;
    case 4:
      agcMode = AudioProcessing::kFixedDigital;
      break;
    default:
      SetError(VE_INVALID_ARGUMENT, kTraceError, "SetRxAgcStatus() invalid Agc mode");
      return -1;
  }
  if (rxAudioProcessing_->GainSetMode(agcMode) != 0) {
    SetError(VE_APM_ERROR, kTraceError, "SetRxAgcStatus() failed to set Agc mode");
    return -1;
  }
  if (rxAudioProcessing_->GainEnable(enable) != 0) {
    SetError(VE_APM_ERROR, kTraceError, "SetRxAgcStatus() failed to set Agc state");
    return -1;
  }
  rxAgcIsEnabled_ = enable;
  // The shared flag is on while either gain control or noise suppression is on. Switching gain
  // control off therefore leaves it set if noise suppression still runs; SetRxNsStatus() has to
  // recompute it the same way.
  rxApmIsEnabled_ = rxAgcIsEnabled_ || rxNsIsEnabled_;
  return 0;
}

// Translates the module's mode back to the interface numbers. An unrecognised module mode gives
// -1, with enabled already written and mode untouched.
int32_t Channel::GetRxAgcStatus(bool& enabled, int32_t& mode) {
  enabled = rxAudioProcessing_->GainEnabled();
  switch (rxAudioProcessing_->GainMode()) {
    case AudioProcessing::kAdaptiveDigital:
      mode = 3;
      break;
    case AudioProcessing::kFixedDigital:
      mode = 4;
      break;
    default:
      SetError(VE_APM_ERROR, kTraceError, "GetRxAgcStatus() invalid Agc mode");
      return -1;
  }
  return 0;
}

// Applies target level, compression gain and limiter one after another and stops at the first
// failure. Settings made before the failing step stay in effect, so a -1 can leave the
// configuration partly changed.
int32_t Channel::SetRxAgcConfig(const AgcConfig& config) {
  if (rxAudioProcessing_->GainSetTargetLevelDbfs(config.targetLeveldBOv) != 0) {
    SetError(VE_APM_ERROR, kTraceError, "SetRxAgcConfig() failed to set target peak |level|(or envelope) of the Agc");
    return -1;
  }
  if (rxAudioProcessing_->GainSetCompressionGainDb(config.digitalCompressionGaindB) != 0) {
    SetError(VE_APM_ERROR, kTraceError,
             "SetRxAgcConfig() failed to set the range in |gain| the digital compression stage may apply");
    return -1;
  }
  if (rxAudioProcessing_->GainEnableLimiter(config.limiterEnable) != 0) {
    SetError(VE_APM_ERROR, kTraceError, "SetRxAgcConfig() failed to set hard limiter to the signal");
    return -1;
  }
  return 0;
}

int32_t Channel::GetRxAgcConfig(AgcConfig& config) {
  config.targetLeveldBOv = static_cast<uint16_t>(rxAudioProcessing_->GainTargetLevelDbfs());
  config.digitalCompressionGaindB = static_cast<uint16_t>(rxAudioProcessing_->GainCompressionGainDb());
  config.limiterEnable = rxAudioProcessing_->GainLimiterEnabled();
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_,
               "GetRxAgcConfig() => targetLeveldBOv=%u, digitalCompressionGaindB=%u, limiterEnable=%d",
               config.targetLeveldBOv, config.digitalCompressionGaindB, config.limiterEnable);
  return 0;
}

// Works like SetRxAgcStatus(): level first, then on/off state, and the channel's flags last, once
// both calls have succeeded.
int32_t Channel::SetRxNsStatus(bool enable, int32_t mode) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::SetRxNsStatus(enable=%d, mode=%d)", enable, mode);
  // Read first so that mode 0 keeps the present level.
  int32_t level = rxAudioProcessing_->NoiseLevel();
  switch (mode) {
    case 0:
      break;
    case 2:
    case 5:
      level = AudioProcessing::kHigh;
      break;
    case 3:
      level = AudioProcessing::kLow;
      break;
    case 6:
      level = AudioProcessing::kVeryHigh;
      break;
    // Unlike the gain control setter, an unlisted mode is not an error: 1, 4 and unknown numbers
    // all select the moderate level.
    default:
      level = AudioProcessing::kModerate;
      break;
  }
  if (rxAudioProcessing_->NoiseSetLevel(level) != 0) {
    SetError(VE_APM_ERROR, kTraceError, "SetRxNsStatus() failed to set Ns level");
    return -1;
  }
  if (rxAudioProcessing_->NoiseEnable(enable) != 0) {
    SetError(VE_APM_ERROR, kTraceError, "SetRxNsStatus() failed to set Ns state");
    return -1;
  }
  rxNsIsEnabled_ = enable;
  rxApmIsEnabled_ = rxAgcIsEnabled_ || rxNsIsEnabled_;
  return 0;
}

int32_t Channel::GetRxNsStatus(bool& enabled, int32_t& mode) {
  enabled = rxAudioProcessing_->NoiseEnabled();
  // The mode is computed from the level, so level 0 gives 3 and level 2 gives 5. Modes that share
  // a level, such as 2 and 5, cannot be told apart when read back.
  mode = 3 + rxAudioProcessing_->NoiseLevel();
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "GetRxNsStatus() => enabled=%d, mode=%d", enabled, mode);
  return 0;
}

}  // namespace vox
