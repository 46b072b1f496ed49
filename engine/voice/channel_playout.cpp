// The playout path of a channel: one decoded 10 ms frame for the conference
// mixer, through gain, pan, hold, the application's tap and the output level
// meter, and the settings that drive it.
#include <algorithm>

#include "engine/voice/audio_frame_operations.h"
#include "engine/voice/audio_processing.h"
#include "engine/voice/channel.h"
#include "engine/voice/critical_section.h"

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
  outputSpeechType_ = audioFrame.speechType;
  audioFrame.id = channelId_;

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

}  // namespace vox
