/*
 * Prepares the captured microphone audio for the channels that send it. For each block,
 * PrepareDemux picks a common rate and channel count, fills the shared audioFrame_ and runs it
 * through processing, muting, metering, file mixing and recording. DemuxAndMix then hands that
 * frame to the sending channels, and EncodeAndSend lets them send it, so the three belong in this
 * order. Separate locks guard the processing module, the file player and recorder, and the host's
 * callbacks. Warnings raised on the audio path are only flagged there; OnPeriodicProcess delivers
 * them to the observer later.
 */
#include "engine/voice/transmit_mixer.h"

#include <plat/crt.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/voice/audio_frame_operations.h"
#include "engine/voice/audio_processing.h"
#include "engine/voice/channel.h"
#include "engine/voice/channel_manager.h"
#include "engine/voice/cpu_windows.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/file_player.h"
#include "engine/voice/file_recorder.h"
#include "engine/voice/process_thread.h"
#include "engine/voice/trace.h"
#include "engine/voice/voe_callbacks.h"
#include "engine/voice/voe_errors.h"
#include "engine/voice/voe_statistics.h"

namespace vox {

// fileCritSect_ guards the file player and recorder, critSect_ the audio processing pointer, and
// callbackCritSect_ the observer and the two external processors. The destructor deletes all
// three.
TransmitMixer::TransmitMixer(uint32_t instanceId)
    : fileCritSect_(CriticalSection::Create()),
      critSect_(CriticalSection::Create()),
      callbackCritSect_(CriticalSection::Create()),
      instanceId_(instanceId) {
  Trace::Write(kTraceMemory, kTraceVoice, Id(), "TransmitMixer::TransmitMixer() - ctor");
}

// Takes things down in dependency order: first the periodic callback, then the external
// processors, then the file objects, and last the locks, which the earlier steps still take.
TransmitMixer::~TransmitMixer() {
  Trace::Write(kTraceMemory, kTraceVoice, Id(), "TransmitMixer::~TransmitMixer() - dtor");
  monitorModule_.DeRegisterObserver();
  // The process thread is used here, so it must outlive the mixer. The flag skips a module whose
  // registration failed or was never tried.
  if (processThreadPtr_ && monitorRegistered_) processThreadPtr_->DeRegisterModule(&monitorModule_);
  DeRegisterExternalMediaProcessing(kRecordingAllChannelsMixed);
  DeRegisterExternalMediaProcessing(kRecordingPreprocessing);
  {
    ScopedLock guard(fileCritSect_);
    if (fileRecorderPtr_) {
      // The callback is removed before the stop, so the recorder no longer points at this object
      // while it is being shut down; the player below gets the same treatment.
      fileRecorderPtr_->RegisterModuleFileCallback(nullptr);
      fileRecorderPtr_->StopRecording();
      FileRecorder::DestroyFileRecorder(fileRecorderPtr_);
      fileRecorderPtr_ = nullptr;
    }
    if (filePlayerPtr_) {
      filePlayerPtr_->RegisterModuleFileCallback(nullptr);
      filePlayerPtr_->StopPlayingFile();
      FilePlayer::DestroyFilePlayer(filePlayerPtr_);
      filePlayerPtr_ = nullptr;
    }
  }
  delete fileCritSect_;
  delete critSect_;
  delete callbackCritSect_;
}

int32_t TransmitMixer::Id() const { return VoEId(static_cast<int32_t>(instanceId_), -1); }

// Returns 0 with mixer set, or -1 with mixer null. The caller owns the result and gives it back
// through Destroy.
int32_t TransmitMixer::Create(TransmitMixer*& mixer, uint32_t instanceId) {
  Trace::Write(kTraceMemory, kTraceVoice, VoEId(static_cast<int32_t>(instanceId), -1),
               "TransmitMixer::Create(instanceId=%d)", static_cast<int>(instanceId));
  mixer = new (std::nothrow) TransmitMixer(instanceId);
  // The constructor cannot return a failure, so a lock that could not be created is detected here
  // and handled like a failed allocation of the mixer itself.
  if (mixer && (!mixer->critSect_ || !mixer->callbackCritSect_ || !mixer->fileCritSect_)) {
    delete mixer;
    mixer = nullptr;
  }
  if (!mixer) {
    Trace::Write(kTraceMemory, kTraceVoice, VoEId(static_cast<int32_t>(instanceId), -1),
                 "TransmitMixer::Create() unable to allocate memoryfor mixer");
    return -1;
  }
  return 0;
}

// Accepts a null mixer, since deleting null does nothing, and clears the caller's pointer so that
// a second call is harmless.
void TransmitMixer::Destroy(TransmitMixer*& mixer) {
  delete mixer;
  mixer = nullptr;
}

// Stores the three engine objects without taking ownership. Until this has run, PrepareDemux falls
// back to 8000 Hz mono, DemuxAndMix and EncodeAndSend do nothing, and SetError drops its errors.
int32_t TransmitMixer::SetEngineInformation(ProcessThread& processThread, Statistics& engineStatistics,
                                            ChannelManager& channelManager) {
  Trace::Write(kTraceInfo, kTraceVoice, Id(), "TransmitMixer::SetEngineInformation()");
  processThreadPtr_ = &processThread;
  engineStatisticsPtr_ = &engineStatistics;
  channelManagerPtr_ = &channelManager;
  // A failed registration is logged but still yields 0. The mixer then handles audio as usual, but
  // it is not made the monitor's observer, so flagged warnings do not reach the host that way.
  if (processThreadPtr_->RegisterModule(&monitorModule_) == -1) {
    Trace::Write(kTraceWarning, kTraceVoice, Id(),
                 "TransmitMixer::SetEngineInformation() failed toregister the monitor module");
  } else {
    monitorRegistered_ = true;
    monitorModule_.RegisterObserver(*this);
  }
  return 0;
}

int32_t TransmitMixer::SetAudioProcessingModule(AudioProcessing* audioProcessingModule) {
  Trace::Write(kTraceInfo, kTraceVoice, Id(), "TransmitMixer::SetAudioProcessingModule(audioProcessingModule=0x%x)",
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(audioProcessingModule)));
  // The capture thread reads it under the same lock.
  ScopedLock guard(critSect_);
  // Null is allowed and makes ProcessAudio leave the frame alone. ProcessAudio holds the lock for
  // its whole run, so a caller on another thread knows on return that the previous module is no
  // longer in use there.
  audioProcessingModulePtr_ = audioProcessingModule;
  return 0;
}

// Holds one observer at a time. A second registration is refused with -1 instead of replacing the
// first, so the host has to deregister before it can switch.
int32_t TransmitMixer::RegisterVoiceEngineObserver(VoiceEngineObserver& observer) {
  Trace::Write(kTraceInfo, kTraceVoice, Id(), "TransmitMixer::RegisterVoiceEngineObserver()");
  ScopedLock guard(callbackCritSect_);
  if (voiceEngineObserverPtr_) {
    if (engineStatisticsPtr_)
      engineStatisticsPtr_->SetLastErrorWithText(VE_INVALID_OPERATION, kTraceError,
                                                 "RegisterVoiceEngineObserver() observer already enabled");
    return -1;
  }
  voiceEngineObserverPtr_ = &observer;
  return 0;
}

// CallbackOnError is made under this same lock, so when this returns on another thread, no
// callback to the old observer is still running.
void TransmitMixer::DeRegisterVoiceEngineObserver() {
  ScopedLock guard(callbackCritSect_);
  voiceEngineObserverPtr_ = nullptr;
}

// Runs the whole capture chain on one block and leaves the result in audioFrame_ for DemuxAndMix.
// It returns -1 only if the frame cannot be built; failures in later steps do not stop the block.
int32_t TransmitMixer::PrepareDemux(const void* audioSamples, uint32_t nSamples, uint8_t nChannels,
                                    uint32_t samplesPerSec, uint16_t totalDelayMS, int32_t clockDrift,
                                    uint16_t currentMicLevel) {
  Trace::Write(kTraceStream, kTraceVoice, Id(),
               "TransmitMixer::PrepareDemux(nSamples=%u, nChannels=%u,samplesPerSec=%u, totalDelayMS=%u, "
               "clockDrift=%u,currentMicLevel=%u)",
               nSamples, nChannels, samplesPerSec, totalDelayMS, static_cast<unsigned>(clockDrift), currentMicLevel);

  // The rate and channel count the sending channels' codecs need, at most
  // 32 kHz.
  int32_t mixingFrequency = 8000;
  // One sending channel with a stereo format is enough to keep the frame in stereo for all of
  // them.
  bool stereoCodec = false;
  if (channelManagerPtr_) {
    ScopedChannel sc(*channelManagerPtr_);
    void* iterator = nullptr;
    for (Channel* channel = sc.GetFirstChannel(iterator); channel; channel = sc.GetNextChannel(iterator)) {
      // Channels that are not sending, or that cannot report a format, have no say in the rate or
      // the channel count.
      if (!channel->Sending()) continue;
      int32_t frequency = 0, channels = 0;
      if (channel->GetSendFormat(frequency, channels) != 0) continue;
      if (channels == 2) stereoCodec = true;
      // The highest rate wins, capped at 32000. With channels at 16000 and 48000 the result is
      // 32000 in either order, because 16000 never exceeds the value already reached; with no
      // sending channel it stays at 8000.
      if (frequency > 32000) {
        mixingFrequency = 32000;
      } else if (frequency > mixingFrequency) {
        mixingFrequency = frequency;
      }
    }
  }
  // Both members must be set before GenerateAudioFrame, which reads them to choose the downmix and
  // the resampler's output rate.
  mixingFrequency_ = mixingFrequency;
  stereoCodec_ = stereoCodec;

  if (GenerateAudioFrame(static_cast<const int16_t*>(audioSamples), nSamples, nChannels, samplesPerSec) == -1)
    return -1;

  {
    ScopedLock guard(callbackCritSect_);
    // This processor gets the block after resampling but before the audio processing module. The
    // lock is held during the call, so deregistering from another thread waits until the processor
    // has returned.
    if (externalPreProcessingPtr_) {
      externalPreProcessingPtr_->Process(-1, kRecordingPreprocessing, audioFrame_.data,
                                         audioFrame_.samplesPerChannel, audioFrame_.sampleRateHz,
                                         audioFrame_.numChannels == 2);
    }
  }

  ProcessAudio(totalDelayMS, clockDrift, currentMicLevel);

  // Swapping comes after ProcessAudio, so the processing module still sees the channels in the
  // order the device delivered them.
  if (swapStereoChannels_ && stereoCodec_) AudioFrameOperations::SwapStereoChannels(&audioFrame_);

  // Must follow ProcessAudio: GenerateAudioFrame has set the voice activity to unknown, and
  // detection gives up unless processing has filled it in.
  TypingDetection();

  int32_t remaining = remainingMuteMicTimeMs_.load();
  // Timed mute, counted down by 10 ms per block. A remaining time of 25 mutes three blocks, going
  // 25, 15, 5 and then 0 because the negative result is clamped.
  if (remaining > 0) {
    AudioFrameOperations::Mute(audioFrame_);
    remaining -= 10;
    remainingMuteMicTimeMs_ = remaining < 0 ? 0 : remaining;
  }
  if (mute_) AudioFrameOperations::Mute(audioFrame_);

  // Measured after muting and before file mixing, so a muted microphone shows as silent and file
  // audio does not move the level.
  audioLevel_.ComputeLevel(audioFrame_);

  // Mixing comes after both mutes, so a file played as microphone is still sent while the
  // microphone is muted. Recording follows it and therefore contains the file's audio too.
  if (filePlaying_) MixOrReplaceAudioWithFile(audioFrame_.sampleRateHz);
  if (fileRecording_) RecordAudioToFile();

  {
    ScopedLock guard(callbackCritSect_);
    // The last step before the frame goes to the channels, so this processor gets the block with
    // muting and file audio already applied.
    if (externalPostProcessingPtr_) {
      externalPostProcessingPtr_->Process(-1, kRecordingAllChannelsMixed, audioFrame_.data,
                                          audioFrame_.samplesPerChannel, audioFrame_.sampleRateHz,
                                          audioFrame_.numChannels == 2);
    }
  }
  return 0;
}

// Turns the device block into audioFrame_ at mixingFrequency_, mixing stereo down first if no
// codec needs it. On failure it returns -1, and PrepareDemux abandons the block.
int32_t TransmitMixer::GenerateAudioFrame(const int16_t* audioSamples, uint32_t nSamples, uint8_t nChannels,
                                          uint32_t samplesPerSec) {
  // nSamples counts per channel. The product is taken in 64 bits because in 32 bits 0x80000000
  // samples times 2 would wrap to 0 and pass the limit.
  if (!audioSamples || (nChannels != 1 && nChannels != 2) ||
      uint64_t{nSamples} * nChannels > AudioFrame::kMaxDataSizeSamples) {
    Trace::Write(kTraceError, kTraceVoice, Id(), "TransmitMixer::GenerateAudioFrame() unable to resample");
    return -1;
  }
  const int16_t* input = audioSamples;
  int32_t channels = nChannels;
  // Half the frame's capacity is enough: only stereo input is mixed down, and the check above has
  // limited its two channels together to the full capacity.
  int16_t mono[AudioFrame::kMaxDataSizeSamples / 2];
  if (channels == 2 && !stereoCodec_) {
    // No sending channel takes stereo: the block is mixed down first.
    AudioFrameOperations::StereoToMono(audioSamples, static_cast<int>(nSamples), mono);
    input = mono;
    channels = 1;
  }
  const int type = channels == 1 ? Resampler::kMono : Resampler::kStereo;
  if (audioResampler_.ResetIfNeeded(static_cast<int>(samplesPerSec), mixingFrequency_, type) != 0) {
    Trace::Write(kTraceError, kTraceVoice, Id(), "TransmitMixer::GenerateAudioFrame() unable to resample");
    return -1;
  }
  int written = 0;
  // The resampler counts samples over all channels. A 10 ms stereo block of 480 per channel at
  // 48000 Hz goes in as 960, comes out at 32000 Hz as 640, and gives 320 per channel.
  if (audioResampler_.Push(input, static_cast<int>(nSamples) * channels, audioFrame_.data,
                           AudioFrame::kMaxDataSizeSamples, written) == -1) {
    Trace::Write(kTraceError, kTraceVoice, Id(), "TransmitMixer::GenerateAudioFrame() resampling failed");
    return -1;
  }
  audioFrame_.samplesPerChannel = written / channels;
  audioFrame_.id = static_cast<int32_t>(instanceId_);
  audioFrame_.timestamp = 0xFFFFFFFFu;
  audioFrame_.sampleRateHz = mixingFrequency_;
  audioFrame_.numChannels = channels;
  audioFrame_.speechType = AudioFrame::kNormalSpeech;
  // Resets what the previous block left behind, so TypingDetection cannot act on an old voice
  // activity result.
  audioFrame_.vadActivity = AudioFrame::kVadUnknown;
  audioFrame_.energy = AudioFrame::kEnergyNotComputed;
  return 0;
}

// Brings the module in line with the current frame, passes it the delay and microphone level, and
// processes the frame in place. Each failure is only logged and the next step still runs. The
// second parameter is the unused clock drift.
void TransmitMixer::ProcessAudio(int32_t delayMs, int32_t, int32_t currentMicLevel) {
  ScopedLock guard(critSect_);
  AudioProcessing* apm = audioProcessingModulePtr_;
  if (!apm) return;
  const int32_t id = VoEId(static_cast<int32_t>(instanceId_), -1);
  // The module is reconfigured only when the frame's format differs from its own, which happens
  // when the set of sending channels or their codecs changes.
  if (apm->num_input_channels() != audioFrame_.numChannels &&
      apm->set_num_channels(audioFrame_.numChannels, audioFrame_.numChannels) != 0) {
    Trace::Write(kTraceWarning, kTraceVoice, id, "AudioProcessing::set_num_channels(%d, %d) => error",
                 audioFrame_.numChannels, apm->num_output_channels());
  }
  if (apm->sample_rate_hz() != audioFrame_.sampleRateHz && apm->set_sample_rate_hz(audioFrame_.sampleRateHz) != 0) {
    Trace::Write(kTraceWarning, kTraceVoice, id, "AudioProcessing::set_sample_rate_hz(%u) => error",
                 static_cast<unsigned>(audioFrame_.sampleRateHz));
  }
  // Delay and analog level describe this one block, so they are set before ProcessStream runs on
  // it.
  if (apm->set_stream_delay_ms(delayMs) != 0) {
    Trace::Write(kTraceWarning, kTraceVoice, id, "AudioProcessing::set_stream_delay_ms(%u) => error",
                 static_cast<unsigned>(delayMs));
  }
  if (apm->GainSetStreamAnalogLevel(currentMicLevel) != 0) {
    Trace::Write(kTraceWarning, kTraceVoice, id, "AudioProcessing::set_stream_analog_level(%u) => error",
                 static_cast<unsigned>(currentMicLevel));
  }
  // The echo canceller here keeps no drift compensation, so the device's
  // clock drift has nowhere to go.
  if (apm->ProcessStream(&audioFrame_) != 0) {
    Trace::Write(kTraceWarning, kTraceVoice, id, "AudioProcessing::ProcessStream() => error");
  }
  // Read after ProcessStream, so it holds the microphone level the module asks for in response to
  // this block. Without a module the member keeps its earlier value.
  captureLevel_ = static_cast<uint32_t>(apm->GainStreamAnalogLevel());

  if (apm->GainStreamIsSaturated()) {
    if (saturationWarning_ == 1) {
      Trace::Write(kTraceWarning, kTraceVoice, id, "TransmitMixer::APMProcessStream() pending saturation warning exists");
    }
    // Only a flag is set here; OnPeriodicProcess makes the callback without critSect_ held.
    // Several saturated blocks between two periodic runs lead to a single callback.
    saturationWarning_ = 1;
    Trace::Write(kTraceWarning, kTraceVoice, id,
                 "TransmitMixer::APMProcessStream() VE_SATURATION_WARNING message has been posted for callback");
  }
}

// Scores key presses that fall close to the start of voice activity, which suggests the sound is
// typing and not speech. All times are counted in calls, one per block.
int32_t TransmitMixer::TypingDetection() {
  // Without voice activity detection there is nothing to weigh key presses
  // against.
  if (audioFrame_.vadActivity == AudioFrame::kVadUnknown) return 0;
  // Without a keyboard the probe reports no presses: detection stays quiet.
  const bool keyPressed = KeyPressed();

  // Counts consecutive active blocks; one inactive block starts the count again.
  if (audioFrame_.vadActivity == AudioFrame::kVadActive) {
    ++timeActive_;
  } else {
    timeActive_ = 0;
  }
  if (keyPressed) {
    timeSinceLastTyping_ = 0;
  } else {
    ++timeSinceLastTyping_;
  }

  // A block is charged only if a key was pressed recently, voice is active now, and the activity
  // is younger than the window. Long stretches of speech therefore cost nothing, even while
  // someone types.
  if (timeSinceLastTyping_ < typeEventDelay_ && audioFrame_.vadActivity == AudioFrame::kVadActive &&
      timeActive_ < timeWindow_) {
    penaltyCounter_ += costPerTyping_;
    // With a cost of 100, a threshold of 300 and a decay of 1, charged blocks reach 100, 199, 298
    // and 397, so the fourth one raises the warning.
    if (penaltyCounter_ > reportingThreshold_) {
      if (typingNoiseWarning_ == 1) {
        Trace::Write(kTraceWarning, kTraceVoice, Id(),
                     "TransmitMixer::TypingDetection() pending noise-saturation warning exists");
      }
      typingNoiseWarning_ = 1;
      Trace::Write(kTraceWarning, kTraceVoice, Id(),
                   "TransmitMixer::TypingDetection() VE_TYPING_NOISE_WARNING message has been posted forcallback");
    }
  }
  // Decay also applies in the block that was just charged, and it stops once the counter is at
  // zero or below, so isolated key presses fade out.
  if (penaltyCounter_ > 0) penaltyCounter_ -= penaltyDecay_;
  return 0;
}

// Zero means keep the current value, so a caller can change one parameter and pass 0 for the rest;
// zero itself can therefore not be set here.
int32_t TransmitMixer::SetTypingDetectionParameters(int32_t timeWindow, int32_t costPerTyping,
                                                    int32_t reportingThreshold, int32_t penaltyDecay,
                                                    int32_t typeEventDelay) {
  if (timeWindow != 0) timeWindow_ = timeWindow;
  if (costPerTyping != 0) costPerTyping_ = costPerTyping;
  if (reportingThreshold != 0) reportingThreshold_ = reportingThreshold;
  if (penaltyDecay != 0) penaltyDecay_ = penaltyDecay;
  if (typeEventDelay != 0) typeEventDelay_ = typeEventDelay;
  return 0;
}

// The array must have room for five values; they come in the same order as the setter's arguments.
void TransmitMixer::TypingDetectionParameters(int32_t parameters[5]) const {
  parameters[0] = timeWindow_;
  parameters[1] = costPerTyping_;
  parameters[2] = reportingThreshold_;
  parameters[3] = penaltyDecay_;
  parameters[4] = typeEventDelay_;
}

// Expects a frame that PrepareDemux has just completed. Without a channel manager there is nobody
// to serve, and the call still succeeds.
int32_t TransmitMixer::DemuxAndMix() {
  Trace::Write(kTraceStream, kTraceVoice, Id(), "TransmitMixer::DemuxAndMix()");
  if (!channelManagerPtr_) return 0;
  ScopedChannel sc(*channelManagerPtr_);
  void* iterator = nullptr;
  for (Channel* channel = sc.GetFirstChannel(iterator); channel; channel = sc.GetNextChannel(iterator)) {
    // A channel on hold gets no audio, but its time stamp is still moved on for the block. Hold is
    // tested first, so it takes precedence over sending.
    if (channel->InputIsOnHold()) {
      channel->UpdateLocalTimeStamp();
    } else if (channel->Sending()) {
      channel->Demultiplex(audioFrame_);
      channel->PrepareEncodeAndSend(audioFrame_.sampleRateHz);
    }
  }
  return 0;
}

// Second pass over the channels, run after DemuxAndMix has given them the frame. Channels on hold
// are skipped because they received no audio for this block.
int32_t TransmitMixer::EncodeAndSend() {
  Trace::Write(kTraceStream, kTraceVoice, Id(), "TransmitMixer::EncodeAndSend()");
  if (!channelManagerPtr_) return 0;
  ScopedChannel sc(*channelManagerPtr_);
  void* iterator = nullptr;
  for (Channel* channel = sc.GetFirstChannel(iterator); channel; channel = sc.GetNextChannel(iterator)) {
    if (channel->Sending() && !channel->InputIsOnHold()) channel->EncodeAndSend();
  }
  return 0;
}

// Clears only the level meter, so no old reading remains; channels, files and mute settings are
// left as they are.
int32_t TransmitMixer::StopSend() {
  Trace::Write(kTraceInfo, kTraceVoice, Id(), "TransmitMixer::StopSend()");
  audioLevel_.Clear();
  return 0;
}

void TransmitMixer::SetMute(bool enable) {
  Trace::Write(kTraceInfo, kTraceVoice, Id(), "TransmitMixer::SetMute(enable=%d)", enable ? 1 : 0);
  mute_ = enable;
}

// Sets the time left for the countdown in PrepareDemux. A new call replaces the remainder and does
// not add to it, and 0 ends the timed mute. It is independent of SetMute.
void TransmitMixer::UpdateMuteMicrophoneTime(uint32_t lengthMs) {
  Trace::Write(kTraceInfo, kTraceVoice, Id(), "TransmitMixer::UpdateMuteMicrophoneTime(lengthMs=%d)",
               static_cast<int>(lengthMs));
  // Capped before the conversion: 0xFFFFFFFF would otherwise turn into -1, which the countdown
  // treats as no mute at all.
  remainingMuteMicTimeMs_ = static_cast<int32_t>(lengthMs > INT32_MAX ? INT32_MAX : lengthMs);
}

int32_t TransmitMixer::TimeSinceLastTyping(int32_t& seconds) {
  // Frames of 10 ms to whole seconds, halves going up.
  seconds = (timeSinceLastTyping_ + 50) / 100;
  return 0;
}

// Each of the two types has one slot, and a new object silently replaces the earlier one. Null is
// refused; a slot is emptied through DeRegisterExternalMediaProcessing.
int32_t TransmitMixer::RegisterExternalMediaProcessing(VoEMediaProcess* object, int32_t type) {
  Trace::Write(kTraceInfo, kTraceVoice, Id(), "TransmitMixer::RegisterExternalMediaProcessing()");
  ScopedLock guard(callbackCritSect_);
  if (!object) return -1;
  if (type == kRecordingAllChannelsMixed) {
    externalPostProcessingPtr_ = object;
  } else if (type == kRecordingPreprocessing) {
    externalPreProcessingPtr_ = object;
  } else {
    return -1;
  }
  return 0;
}

// Clearing a slot that is already empty succeeds; only an unknown type gives -1. Process runs
// under the same lock, so on return no other thread is still inside the removed object.
int32_t TransmitMixer::DeRegisterExternalMediaProcessing(int32_t type) {
  Trace::Write(kTraceInfo, kTraceVoice, Id(), "TransmitMixer::DeRegisterExternalMediaProcessing()");
  ScopedLock guard(callbackCritSect_);
  if (type == kRecordingAllChannelsMixed) {
    externalPostProcessingPtr_ = nullptr;
  } else if (type == kRecordingPreprocessing) {
    externalPreProcessingPtr_ = nullptr;
  } else {
    return -1;
  }
  return 0;
}

// Before SetEngineInformation there is nowhere to store the error, so it is dropped and callers
// have only the return value.
void TransmitMixer::SetError(int32_t code, TraceLevel level, const char* text) {
  if (engineStatisticsPtr_) engineStatisticsPtr_->SetLastErrorWithText(code, level, text);
}

int32_t TransmitMixer::StartPlayingFileAsMicrophone(const char* fileName, bool loop, int32_t format,
                                                    int32_t startPosition, float volumeScaling, int32_t stopPosition,
                                                    const CodecInst* codecInst) {
  Trace::Write(kTraceInfo, kTraceVoice, Id(),
               "TransmitMixer::StartPlayingFileAsMicrophone(fileNameUTF8[]=%s,loop=%d, format=%d, "
               "volumeScaling=%5.3f, startPosition=%d, stopPosition=%d)",
               fileName ? fileName : "", loop, format, static_cast<double>(volumeScaling), startPosition,
               stopPosition);
  // A second start counts as success with a warning; the file already playing goes on and the new
  // arguments are ignored.
  if (filePlaying_) {
    SetError(VE_ALREADY_PLAYING, kTraceWarning, "StartPlayingFileAsMicrophone() is already playing");
    return 0;
  }
  ScopedLock guard(fileCritSect_);
  // A player can still be here although nothing is playing, because PlayFileEnded clears the flag
  // but keeps the object.
  ReleaseFilePlayer(filePlayerPtr_);
  // The player's id is instanceId_ + 1024 and the recorder's is instanceId_ + 1025, so their
  // notifications can be told apart.
  filePlayerPtr_ = FilePlayer::CreateFilePlayer(instanceId_ + 1024, format);
  if (!filePlayerPtr_) {
    SetError(VE_INVALID_ARGUMENT, kTraceError, "StartPlayingFileAsMicrophone() filePlayer format isnot correct");
    return -1;
  }
  if (filePlayerPtr_->StartPlayingFile(fileName, loop, static_cast<uint32_t>(startPosition), volumeScaling, 0,
                                       static_cast<uint32_t>(stopPosition), codecInst) != 0) {
    SetError(VE_BAD_FILE, kTraceError, "StartPlayingFile() failed to start file playout");
    ReleaseFilePlayer(filePlayerPtr_);
    return -1;
  }
  filePlayerPtr_->RegisterModuleFileCallback(this);
  // Set last, because this flag makes PrepareDemux fetch audio; by then the player has started
  // successfully.
  filePlaying_ = true;
  return 0;
}

int32_t TransmitMixer::StartPlayingFileAsMicrophone(InStream* stream, int32_t format, int32_t startPosition,
                                                    float volumeScaling, int32_t stopPosition,
                                                    const CodecInst* codecInst) {
  Trace::Write(kTraceInfo, kTraceVoice, Id(),
               "TransmitMixer::StartPlayingFileAsMicrophone(format=%d, volumeScaling=%5.3f, startPosition=%d, "
               "stopPosition=%d)",
               format, static_cast<double>(volumeScaling), startPosition, stopPosition);
  // Checked before the playing flag, so a null stream gives -1 even while another file is playing.
  if (!stream) {
    SetError(VE_BAD_FILE, kTraceError, "StartPlayingFileAsMicrophone() NULL as input stream");
    return -1;
  }
  if (filePlaying_) {
    SetError(VE_ALREADY_PLAYING, kTraceWarning, "StartPlayingFileAsMicrophone() is already playing");
    return 0;
  }
  ScopedLock guard(fileCritSect_);
  ReleaseFilePlayer(filePlayerPtr_);
  filePlayerPtr_ = FilePlayer::CreateFilePlayer(instanceId_ + 1024, format);
  if (!filePlayerPtr_) {
    SetError(VE_INVALID_ARGUMENT, kTraceWarning, "StartPlayingFileAsMicrophone() filePlayer format isnot correct");
    return -1;
  }
  if (filePlayerPtr_->StartPlayingFile(*stream, static_cast<uint32_t>(startPosition), volumeScaling, 0,
                                       static_cast<uint32_t>(stopPosition), codecInst) != 0) {
    SetError(VE_BAD_FILE, kTraceError, "StartPlayingFile() failed to start file playout");
    ReleaseFilePlayer(filePlayerPtr_);
    return -1;
  }
  filePlayerPtr_->RegisterModuleFileCallback(this);
  filePlaying_ = true;
  return 0;
}

int32_t TransmitMixer::StopPlayingFileAsMicrophone() {
  Trace::Write(kTraceInfo, kTraceVoice, Id(), "TransmitMixer::StopPlayingFileAsMicrophone()");
  if (!filePlaying_) {
    SetError(VE_INVALID_OPERATION, kTraceWarning, "StopPlayingFileAsMicrophone() isnot playing");
    return 0;
  }
  ScopedLock guard(fileCritSect_);
  // If the player refuses to stop, it stays in place with filePlaying_ still set, so playback
  // continues and the caller can try again.
  if (filePlayerPtr_ && filePlayerPtr_->StopPlayingFile() != 0) {
    SetError(VE_CANNOT_STOP_PLAYOUT, kTraceError, "StopPlayingFile() couldnot stop playing file");
    return -1;
  }
  ReleaseFilePlayer(filePlayerPtr_);
  filePlaying_ = false;
  return 0;
}

bool TransmitMixer::IsPlayingFileAsMicrophone() const {
  Trace::Write(kTraceInfo, kTraceVoice, Id(), "TransmitMixer::IsPlayingFileAsMicrophone()");
  return filePlaying_;
}

// Acts only on a file that is playing, and unlike the stop call it reports -1 if there is none.
// The scale is not remembered here: the next start takes its own volumeScaling.
int32_t TransmitMixer::ScaleFileAsMicrophonePlayout(float scale) {
  Trace::Write(kTraceInfo, kTraceVoice, Id(), "TransmitMixer::ScaleFileAsMicrophonePlayout(scale=%5.3f)",
               static_cast<double>(scale));
  ScopedLock guard(fileCritSect_);
  if (!filePlaying_) {
    SetError(VE_INVALID_OPERATION, kTraceError, "ScaleFileAsMicrophonePlayout() isnot playing file");
    return -1;
  }
  if (!filePlayerPtr_ || filePlayerPtr_->SetAudioScaling(scale) != 0) {
    SetError(VE_BAD_ARGUMENT, kTraceError, "SetAudioScaling() failed to scale playout");
    return -1;
  }
  return 0;
}

int32_t TransmitMixer::StartRecordingMicrophone(const char* fileName, const CodecInst* codecInst) {
  Trace::Write(kTraceInfo, kTraceVoice, Id(), "TransmitMixer::StartRecordingMicrophone(fileName=%s)",
               fileName ? fileName : "");
  if (fileRecording_) {
    Trace::Write(kTraceWarning, kTraceVoice, Id(), "StartRecordingMicrophone() is already recording");
    return 0;
  }
  CodecInst codec = DefaultRecordingCodec();
  int32_t format = kFileFormatPcm16kHzFile;
  if (codecInst) {
    // A file may have 0 to 2 channels here, while the stream variant accepts exactly 1. Without a
    // codecInst the default codec and the 16 kHz PCM format are used.
    if (codecInst->channels < 0 || codecInst->channels > 2) {
      SetError(VE_BAD_ARGUMENT, kTraceError, "StartRecordingMicrophone() invalid compression");
      return -1;
    }
    codec = *codecInst;
    // The name comes from the caller, so the copy is terminated before RecordingFileFormat reads
    // it as a string.
    codec.plname[sizeof(codec.plname) - 1] = '\0';
    format = RecordingFileFormat(codec);
  }
  ScopedLock guard(fileCritSect_);
  // RecordFileEnded leaves the finished recorder in place, so it is released here before its
  // pointer is overwritten.
  ReleaseFileRecorder(fileRecorderPtr_);
  fileRecorderPtr_ = FileRecorder::CreateFileRecorder(instanceId_ + 1025, format);
  if (!fileRecorderPtr_) {
    SetError(VE_INVALID_ARGUMENT, kTraceError, "StartRecordingMicrophone() fileRecorder format isnot correct");
    return -1;
  }
  if (fileRecorderPtr_->StartRecordingAudioFile(fileName, codec, 0) != 0) {
    SetError(VE_BAD_FILE, kTraceError, "StartRecordingAudioFile() failed to start file recording");
    ReleaseFileRecorder(fileRecorderPtr_);
    return -1;
  }
  fileRecorderPtr_->RegisterModuleFileCallback(this);
  // Set only once the recorder is running, since PrepareDemux starts passing frames as soon as it
  // sees the flag.
  fileRecording_ = true;
  return 0;
}

// Same sequence as the file name variant, but it writes to the caller's stream, which nothing here
// deletes.
int32_t TransmitMixer::StartRecordingMicrophone(OutStream* stream, const CodecInst* codecInst) {
  Trace::Write(kTraceInfo, kTraceVoice, Id(), "TransmitMixer::StartRecordingMicrophone()");
  if (fileRecording_) {
    Trace::Write(kTraceWarning, kTraceVoice, Id(), "StartRecordingMicrophone() is already recording");
    return 0;
  }
  CodecInst codec = DefaultRecordingCodec();
  int32_t format = kFileFormatPcm16kHzFile;
  if (codecInst) {
    if (codecInst->channels != 1) {
      SetError(VE_BAD_ARGUMENT, kTraceError, "StartRecordingMicrophone() invalid compression");
      return -1;
    }
    codec = *codecInst;
    codec.plname[sizeof(codec.plname) - 1] = '\0';
    format = RecordingFileFormat(codec);
  }
  if (!stream) {
    SetError(VE_BAD_FILE, kTraceError, "StartRecordingAudioFile() failed to start file recording");
    return -1;
  }
  ScopedLock guard(fileCritSect_);
  ReleaseFileRecorder(fileRecorderPtr_);
  fileRecorderPtr_ = FileRecorder::CreateFileRecorder(instanceId_ + 1025, format);
  if (!fileRecorderPtr_) {
    SetError(VE_INVALID_ARGUMENT, kTraceError, "StartRecordingMicrophone() fileRecorder format isnot correct");
    return -1;
  }
  if (fileRecorderPtr_->StartRecordingAudioFile(*stream, codec, 0) != 0) {
    SetError(VE_BAD_FILE, kTraceError, "StartRecordingAudioFile() failed to start file recording");
    ReleaseFileRecorder(fileRecorderPtr_);
    return -1;
  }
  fileRecorderPtr_->RegisterModuleFileCallback(this);
  fileRecording_ = true;
  return 0;
}

int32_t TransmitMixer::StopRecordingMicrophone() {
  Trace::Write(kTraceInfo, kTraceVoice, Id(), "TransmitMixer::StopRecordingMicrophone()");
  if (!fileRecording_) {
    Trace::Write(kTraceWarning, kTraceVoice, Id(), "StopRecordingMicrophone() isnot recording");
    return 0;
  }
  ScopedLock guard(fileCritSect_);
  // On failure the recorder and the flag stay as they were, so recording goes on and the stop can
  // be repeated.
  if (fileRecorderPtr_ && fileRecorderPtr_->StopRecording() != 0) {
    SetError(VE_STOP_RECORDING_FAILED, kTraceError, "StopRecording(), could not stop recording");
    return -1;
  }
  ReleaseFileRecorder(fileRecorderPtr_);
  fileRecording_ = false;
  return 0;
}

// Fetches 10 ms of mono file audio at the frame's rate, then either adds it to the microphone
// signal or replaces that signal. PrepareDemux ignores the result, so after a failure the
// microphone audio goes out unchanged.
int32_t TransmitMixer::MixOrReplaceAudioWithFile(int32_t mixingFrequency) {
  int16_t fileBuffer[FilePlayer::kMaxOutSamples];
  uint32_t fileSamples = 0;
  {
    ScopedLock guard(fileCritSect_);
    // PrepareDemux tests filePlaying_ without the lock, so the player may have been released by
    // the time the lock is taken here.
    if (!filePlayerPtr_) {
      Trace::Write(kTraceWarning, kTraceVoice, Id(),
                   "TransmitMixer::MixOrReplaceAudioWithFile()fileplayer doesnot exist");
      return -1;
    }
    if (filePlayerPtr_->Get10msAudioFromFile(fileBuffer, fileSamples, static_cast<uint32_t>(mixingFrequency)) != 0) {
      Trace::Write(kTraceWarning, kTraceVoice, Id(), "TransmitMixer::MixOrReplaceAudioWithFile() file mixing failed");
      return -1;
    }
  }
  if (mixFileWithMicrophone_) {
    // Only as many positions as both blocks have.
    const int32_t count = std::min<int32_t>(static_cast<int32_t>(fileSamples), audioFrame_.samplesPerChannel);
    // The file block is passed as one channel and the frame with its own count, so a mono file can
    // be mixed into a stereo frame.
    MixWithSat(audioFrame_.data, audioFrame_.numChannels, fileBuffer, 1, count);
  } else {
    // Replacing makes the frame mono even if it was stereo before. Voice activity goes back to
    // unknown, which no longer matters to TypingDetection, as it has already run for this block.
    audioFrame_.UpdateFrame(-1, 0xFFFFFFFFu, fileBuffer, static_cast<int32_t>(fileSamples), mixingFrequency,
                            AudioFrame::kNormalSpeech, AudioFrame::kVadUnknown, 1);
  }
  return 0;
}

// Writes the frame as it stands after muting and file mixing. A failed write is only logged, and
// recording stays on for the next block.
void TransmitMixer::RecordAudioToFile() {
  ScopedLock guard(fileCritSect_);
  if (!fileRecorderPtr_) {
    Trace::Write(kTraceWarning, kTraceVoice, Id(), "TransmitMixer::RecordAudioToFile() filerecorder doesnotexist");
    return;
  }
  if (fileRecorderPtr_->RecordAudioToFile(audioFrame_) != 0) {
    Trace::Write(kTraceWarning, kTraceVoice, Id(), "TransmitMixer::RecordAudioToFile() file recordingfailed");
  }
}

void TransmitMixer::PlayNotification(int32_t id, uint32_t durationMs) {
  Trace::Write(kTraceStream, kTraceVoice, Id(), "TransmitMixer::PlayNotification(id=%d, durationMs=%d)", id,
               static_cast<int>(durationMs));
}

void TransmitMixer::RecordNotification(int32_t id, uint32_t durationMs) {
  Trace::Write(kTraceStream, kTraceVoice, Id(), "TransmitMixer::RecordNotification(id=%d, durationMs=%d)", id,
               static_cast<int>(durationMs));
}

// Clears the flag so that PrepareDemux stops fetching audio. The player is not deleted, since this
// call comes from it; the next start or the destructor releases it.
void TransmitMixer::PlayFileEnded(int32_t) {
  ScopedLock guard(fileCritSect_);
  filePlaying_ = false;
  Trace::Write(kTraceStateInfo, kTraceVoice, Id(), "TransmitMixer::PlayFileEnded() =>file player module is shutdown");
}

void TransmitMixer::RecordFileEnded(int32_t id) {
  // Only this mixer's own recorder counts: for instance 0, id 1025 is accepted and 1024, the
  // player's id, is ignored.
  if (id != static_cast<int32_t>(instanceId_ + 1025)) return;
  ScopedLock guard(fileCritSect_);
  fileRecording_ = false;
  Trace::Write(kTraceStateInfo, kTraceVoice, Id(), "TransmitMixer::RecordFileEnded() => fileRecorder moduleis shutdown");
}

// Delivers the warnings that the audio path has flagged. The observer is called with
// callbackCritSect_ held, so it cannot be deregistered by another thread in the middle of a
// callback.
void TransmitMixer::OnPeriodicProcess() {
  Trace::Write(kTraceStream, kTraceVoice, Id(), "TransmitMixer::OnPeriodicProcess()");
  // Reading and clearing are one step, so a warning flagged just afterwards is kept for the next
  // run. If no observer is registered, the warning is used up without being delivered.
  if (typingNoiseWarning_.exchange(0) != 0) {
    ScopedLock guard(callbackCritSect_);
    if (voiceEngineObserverPtr_) {
      Trace::Write(kTraceDebug, kTraceVoice, Id(),
                   "TransmitMixer::OnPeriodicProcess() => CallbackOnError(VE_TYPING_NOISE_WARNING)");
      voiceEngineObserverPtr_->CallbackOnError(-1, VE_TYPING_NOISE_WARNING);
    }
  }
  if (saturationWarning_.exchange(0) != 0) {
    ScopedLock guard(callbackCritSect_);
    if (voiceEngineObserverPtr_) {
      Trace::Write(kTraceDebug, kTraceVoice, Id(),
                   "TransmitMixer::OnPeriodicProcess() => CallbackOnError(VE_SATURATION_WARNING)");
      voiceEngineObserverPtr_->CallbackOnError(-1, VE_SATURATION_WARNING);
    }
  }
}

}  // namespace vox
