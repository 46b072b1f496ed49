// The playout path of a channel: one decoded 10 ms frame for the conference
// mixer, through gain, pan, hold, the application's tap and the output level
// meter, and the settings that drive it.
#include <algorithm>

#include "engine/voice/audio_frame_operations.h"
#include "engine/voice/audio_processing.h"
#include "engine/voice/channel.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/voe_errors.h"

namespace vox {

int32_t Channel::NeededFrequency(int32_t id) {
  Trace::Write(kTraceStream, kTraceVoice, moduleId_, "Channel::NeededFrequency(id=%d)", id);
  return std::max(audioCodingModule_->ReceiveFrequency(), audioCodingModule_->PlayoutFrequency());
}

int32_t Channel::GetAudioFrame(int32_t id, AudioFrame& audioFrame) {
  return GetAudioFrame(id, audioFrame.sampleRateHz, audioFrame);
}

int32_t Channel::GetAudioFrame(int32_t id, int32_t desiredFreqHz, AudioFrame& audioFrame) {
  Trace::Write(kTraceStream, kTraceVoice, moduleId_, "Channel::GetAudioFrame(id=%d)", id);
  if (audioCodingModule_->PlayoutData10Ms(desiredFreqHz, audioFrame) == -1) {
    Trace::Write(kTraceError, kTraceVoice, moduleId_, "Channel::GetAudioFrame() PlayoutData10Ms() failed!");
    return -1;
  }
  if (rxVadDetection_) UpdateRxVadDetection(audioFrame);
  outputSpeechType_ = audioFrame.speechType;
  audioFrame.id = channelId_;
  if (rxApmIsEnabled_) ApmProcessRx(audioFrame);

  const float gain = outputGain_;
  if (gain < 0.99f || gain > 1.01f) AudioFrameOperations::ScaleWithSat(gain, audioFrame);

  const float left = panLeft_;
  const float right = panRight_;
  if (left != 1.0f || right != 1.0f) {
    if (audioFrame.numChannels == 1) AudioFrameOperations::MonoToStereo(audioFrame);
    AudioFrameOperations::Scale(left, right, audioFrame);
  }

  if (outputIsOnHold_) AudioFrameOperations::Mute(audioFrame);

  if (outputExternalMedia_) {
    ScopedLock guard(callbackCritSect_);
    if (outputExternalMediaCallbackPtr_) {
      outputExternalMediaCallbackPtr_->Process(channelId_, kPlaybackPerChannel, audioFrame.data,
                                               audioFrame.samplesPerChannel, audioFrame.sampleRateHz,
                                               audioFrame.numChannels == 2);
    }
  }
  outputAudioLevel_.ComputeLevel(audioFrame);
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
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "GetOutputVolumePan() => left=%3.2f, right=%3.2f", left,
               right);
  return 0;
}

int32_t Channel::SetChannelOutputVolumeScaling(float scaling) {
  outputGain_ = scaling;
  return 0;
}

int32_t Channel::GetChannelOutputVolumeScaling(float& scaling) const {
  scaling = outputGain_;
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "GetChannelOutputVolumeScaling() => scaling=%3.2f",
               scaling);
  return 0;
}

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

int32_t Channel::ApmProcessRx(AudioFrame& audioFrame) {
  Trace::Write(kTraceStream, kTraceVoice, moduleId_, "Channel::ApmProcessRx()");
  if (!rxAudioProcessing_) return 0;
  const int32_t engineId = (moduleId_ & ~0xFFFF) + 99;
  if (rxAudioProcessing_->sample_rate_hz() != audioFrame.sampleRateHz &&
      rxAudioProcessing_->set_sample_rate_hz(audioFrame.sampleRateHz) != 0) {
    Trace::Write(kTraceWarning, kTraceVoice, engineId,
                 "AudioProcessingModule::set_sample_rate_hz(sample_rate_hz_=%u) => error", audioFrame.sampleRateHz);
  }
  if (rxAudioProcessing_->ProcessStream(&audioFrame) != 0) {
    Trace::Write(kTraceWarning, kTraceVoice, engineId, "AudioProcessingModule::ProcessStream() => error");
  }
  return 0;
}

int32_t Channel::UpdateRxVadDetection(const AudioFrame& audioFrame) {
  const int32_t vadDecision = audioFrame.vadActivity == AudioFrame::kVadActive ? 1 : 0;
  if (vadDecision != oldVadDecision_ && OnRxVadDetected(vadDecision) == 0) oldVadDecision_ = vadDecision;
  Trace::Write(kTraceStream, kTraceVoice, moduleId_, "Channel::UpdateRxVadDetection() => vadDecision=%d",
               vadDecision);
  return 0;
}

int32_t Channel::OnRxVadDetected(int32_t vadDecision) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::OnRxVadDetected(vadDecision=%d)", vadDecision);
  ScopedLock guard(callbackCritSect_);
  if (!rxVadObserverPtr_) return -1;  // no observer: nothing was reported
  rxVadObserverPtr_->OnRxVad(channelId_, vadDecision);
  return 0;
}

int32_t Channel::SetRxAgcStatus(bool enable, int32_t mode) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::SetRxAgcStatus(enable=%d, mode=%d)", enable, mode);
  int32_t agcMode = -1;
  switch (mode) {
    case 0: agcMode = rxAudioProcessing_->GainMode(); break;
    case 1:
    case 3: agcMode = AudioProcessing::kAdaptiveDigital; break;
    case 4: agcMode = AudioProcessing::kFixedDigital; break;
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
  rxApmIsEnabled_ = rxAgcIsEnabled_ || rxNsIsEnabled_;
  return 0;
}

int32_t Channel::GetRxAgcStatus(bool& enabled, int32_t& mode) {
  enabled = rxAudioProcessing_->GainEnabled();
  switch (rxAudioProcessing_->GainMode()) {
    case AudioProcessing::kAdaptiveDigital: mode = 3; break;
    case AudioProcessing::kFixedDigital: mode = 4; break;
    default:
      SetError(VE_APM_ERROR, kTraceError, "GetRxAgcStatus() invalid Agc mode");
      return -1;
  }
  return 0;
}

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

int32_t Channel::SetRxNsStatus(bool enable, int32_t mode) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::SetRxNsStatus(enable=%d, mode=%d)", enable, mode);
  int32_t level = AudioProcessing::kModerate;
  switch (mode) {
    case 0: level = rxAudioProcessing_->NoiseLevel(); break;
    case 2:
    case 5: level = AudioProcessing::kHigh; break;
    case 3: level = AudioProcessing::kLow; break;
    case 6: level = AudioProcessing::kVeryHigh; break;
    default: level = AudioProcessing::kModerate; break;
  }
  if (rxAudioProcessing_->NoiseSetLevel(level) != 0) {
    SetError(VE_APM_ERROR, kTraceError, "SetRxNsStatus() failed to set NS level");
    return -1;
  }
  if (rxAudioProcessing_->NoiseEnable(enable) != 0) {
    SetError(VE_APM_ERROR, kTraceError, "SetRxNsStatus() failed to set NS state");
    return -1;
  }
  rxNsIsEnabled_ = enable;
  rxApmIsEnabled_ = rxAgcIsEnabled_ || rxNsIsEnabled_;
  return 0;
}

int32_t Channel::GetRxNsStatus(bool& enabled, int32_t& mode) {
  enabled = rxAudioProcessing_->NoiseEnabled();
  switch (rxAudioProcessing_->NoiseLevel()) {
    case AudioProcessing::kLow: mode = 3; break;
    case AudioProcessing::kModerate: mode = 4; break;
    case AudioProcessing::kHigh: mode = 5; break;
    case AudioProcessing::kVeryHigh: mode = 6; break;
    default: break;
  }
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "GetRxNsStatus() => enabled=%d, mode=%d", enabled, mode);
  return 0;
}

}  // namespace vox
