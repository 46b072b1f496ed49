/*
 * Implements the two mixing directions of the voice engine. For playout, GetMixedAudio pulls a
 * frame from each registered channel, adapts its channel count and adds it to the result. For
 * capture, PrepareDemux stores and processes the microphone frame, DemuxAndMix hands it to the
 * sending channels, and EncodeAndSend makes them encode and send; the calls belong in that order.
 * SetEngineInformation must come before the last two, which reach the channels through the channel
 * manager.
 */
#include <algorithm>
#include <new>

#include "engine/voice/audio_processing.h"
#include "engine/voice/channel.h"
#include "engine/voice/channel_manager.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/output_mixer.h"
#include "engine/voice/trace.h"
#include "engine/voice/transmit_mixer.h"
#include "engine/voice/voe_statistics.h"

namespace vox {

OutputMixer::OutputMixer(int32_t instanceId) : instanceId_(instanceId), lock_(CriticalSection::Create()) {
  Trace::Write(kTraceMemory, kTraceVoice, VoEId(instanceId_, -1), "OutputMixer::OutputMixer() - ctor");
}

OutputMixer::~OutputMixer() {
  Trace::Write(kTraceMemory, kTraceVoice, VoEId(instanceId_, -1), "OutputMixer::~OutputMixer() - dtor");
  delete lock_;
}

int32_t OutputMixer::Create(OutputMixer*& mixer, int32_t instanceId) {
  mixer = new (std::nothrow) OutputMixer(instanceId);
  return mixer ? 0 : -1;
}

void OutputMixer::Destroy(OutputMixer*& mixer) {
  delete mixer;
  mixer = nullptr;
}

int32_t OutputMixer::SetEngineInformation(Statistics& engineStatistics) {
  engineStatistics_ = &engineStatistics;
  return 0;
}

int32_t OutputMixer::SetAudioProcessingModule(AudioProcessing* audioProcessingModule) {
  ScopedLock guard(lock_);
  audioProcessing_ = audioProcessingModule;
  return 0;
}

// Registering twice adds the channel once, so it is not mixed at double level, and removing an
// absent one still returns 0. The list holds plain pointers: a channel must be removed before it
// is destroyed.
int32_t OutputMixer::SetMixabilityStatus(Channel& participant, bool mixable) {
  ScopedLock guard(lock_);
  auto it = std::find(participants_.begin(), participants_.end(), &participant);
  if (mixable && it == participants_.end()) participants_.push_back(&participant);
  if (!mixable && it != participants_.end()) participants_.erase(it);
  return 0;
}

bool OutputMixer::IsMixed(const Channel& participant) const {
  ScopedLock guard(lock_);
  return std::find(participants_.begin(), participants_.end(), &participant) != participants_.end();
}

int32_t OutputMixer::GetMixedAudio(int32_t desiredFreqHz, int32_t channels, AudioFrame& frame) {
  // Guards the participant list and channelFrame_, the scratch frame that each channel fills in
  // turn.
  ScopedLock guard(lock_);
  // Samples per channel in 10 ms: 48000 Hz gives 480.
  const int32_t samples = desiredFreqHz / 100;
  frame.UpdateFrame(-1, 0, nullptr, samples, desiredFreqHz, AudioFrame::kUndefined, AudioFrame::kVadUnknown,
                    channels);
  for (Channel* channel : participants_) {
    // A channel that fails or delivers another length is left out of this frame only; the others
    // are still mixed and the call returns 0.
    if (channel->GetAudioFrame(instanceId_, desiredFreqHz, channelFrame_) != 0) continue;
    if (channelFrame_.samplesPerChannel != samples) continue;
    if (channelFrame_.numChannels != channels) {
      if (channels == 2 && channelFrame_.numChannels == 1) {
        // Mono is widened in place from the end. For 480 samples, i = 479 writes 958 and 959;
        // going forward, i = 0 would overwrite sample 1 before it was read.
        for (int32_t i = samples - 1; i >= 0; --i)
          channelFrame_.data[2 * i] = channelFrame_.data[2 * i + 1] = channelFrame_.data[i];
      } else {
        // Narrowing stereo runs forward, as index i never passes the pair being read. The sum is
        // formed in int, so 30000 and 20000 give 25000 without overflow.
        for (int32_t i = 0; i < samples; ++i)
          channelFrame_.data[i] =
              static_cast<int16_t>((channelFrame_.data[2 * i] + channelFrame_.data[2 * i + 1]) / 2);
      }
      channelFrame_.numChannels = channels;
    }
    frame += channelFrame_;
  }
  return 0;
}

TransmitMixer::TransmitMixer(uint32_t instanceId) : instanceId_(instanceId), lock_(CriticalSection::Create()) {
  Trace::Write(kTraceMemory, kTraceVoice, VoEId(static_cast<int32_t>(instanceId_), -1),
               "TransmitMixer::TransmitMixer() - ctor");
}

TransmitMixer::~TransmitMixer() {
  Trace::Write(kTraceMemory, kTraceVoice, VoEId(static_cast<int32_t>(instanceId_), -1),
               "TransmitMixer::~TransmitMixer() - dtor");
  delete lock_;
}

int32_t TransmitMixer::Create(TransmitMixer*& mixer, uint32_t instanceId) {
  mixer = new (std::nothrow) TransmitMixer(instanceId);
  return mixer ? 0 : -1;
}

void TransmitMixer::Destroy(TransmitMixer*& mixer) {
  delete mixer;
  mixer = nullptr;
}

// Only addresses are kept, so the three objects must outlive their use by this mixer.
int32_t TransmitMixer::SetEngineInformation(ProcessThread& processThread, Statistics& engineStatistics,
                                            ChannelManager& channelManager) {
  processThread_ = &processThread;
  engineStatistics_ = &engineStatistics;
  channelManager_ = &channelManager;
  return 0;
}

// Null turns processing off: PrepareDemux then leaves the captured frame as it came.
int32_t TransmitMixer::SetAudioProcessingModule(AudioProcessing* audioProcessingModule) {
  ScopedLock guard(lock_);
  audioProcessing_ = audioProcessingModule;
  return 0;
}

int32_t TransmitMixer::RegisterVoiceEngineObserver(VoiceEngineObserver& observer) {
  // There is one observer slot; a later registration replaces the earlier one.
  ScopedLock guard(lock_);
  observer_ = &observer;
  return 0;
}

void TransmitMixer::DeRegisterVoiceEngineObserver() {
  ScopedLock guard(lock_);
  observer_ = nullptr;
}

int32_t TransmitMixer::PrepareDemux(const void* audioSamples, uint32_t nSamples, uint8_t nChannels,
                                    uint32_t samplesPerSec, uint16_t totalDelayMS, int32_t,
                                    uint16_t currentMicLevel) {
  ScopedLock guard(lock_);
  if (audioFrame_.UpdateFrame(-1, 0, static_cast<const int16_t*>(audioSamples), static_cast<int32_t>(nSamples),
                              static_cast<int32_t>(samplesPerSec), AudioFrame::kNormalSpeech,
                              AudioFrame::kVadUnknown, nChannels) != 0)
    return -1;
  // The level reported by the caller stands unless adaptive analog gain control supplies a new one
  // below.
  captureLevel_ = currentMicLevel;
  if (!audioProcessing_) return 0;
  // Delay and microphone level describe the frame about to be processed, so both are set before
  // ProcessStream.
  audioProcessing_->set_stream_delay_ms(totalDelayMS);
  if (audioProcessing_->GainMode() == AudioProcessing::kAdaptiveAnalog) {
    audioProcessing_->GainSetStreamAnalogLevel(currentMicLevel);
  }
  // A frame whose rate or channel count differs from the module's setup skips processing and goes
  // on to the channels unprocessed.
  if (audioFrame_.sampleRateHz == audioProcessing_->sample_rate_hz() &&
      audioFrame_.numChannels == audioProcessing_->num_input_channels()) {
    audioProcessing_->ProcessStream(&audioFrame_);
  }
  // Read after ProcessStream, so that the level can reflect this frame.
  if (audioProcessing_->GainEnabled() && audioProcessing_->GainMode() == AudioProcessing::kAdaptiveAnalog) {
    captureLevel_ = static_cast<uint32_t>(audioProcessing_->GainStreamAnalogLevel());
  }
  return 0;
}

int32_t TransmitMixer::DemuxAndMix() {
  ScopedChannel sc(*channelManager_);
  // The cursor of the channel walk: it starts null and is passed back unchanged by this loop at
  // each step.
  void* iterator = nullptr;
  for (Channel* channel = sc.GetFirstChannel(iterator); channel; channel = sc.GetNextChannel(iterator)) {
    if (channel->Sending()) channel->Demultiplex(audioFrame_);
  }
  return 0;
}

int32_t TransmitMixer::EncodeAndSend() {
  ScopedChannel sc(*channelManager_);
  void* iterator = nullptr;
  for (Channel* channel = sc.GetFirstChannel(iterator); channel; channel = sc.GetNextChannel(iterator)) {
    // A channel on hold was still given the frame by DemuxAndMix; it is left out only here, where
    // encoding starts.
    if (channel->Sending() && !channel->InputIsOnHold()) channel->EncodeAndSend();
  }
  return 0;
}

// Resets the stored capture level only; the channels' sending state is not touched.
int32_t TransmitMixer::StopSend() {
  ScopedLock guard(lock_);
  captureLevel_ = 0;
  return 0;
}

}  // namespace vox
