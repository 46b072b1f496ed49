// The playout path of a channel: one decoded 10 ms frame for the conference
// mixer, through gain, pan, hold, the application's tap and the output level
// meter, and the settings that drive it.
#include <algorithm>

#include "engine/voice/audio_frame_operations.h"
#include "engine/voice/audio_processing.h"
#include "engine/voice/channel.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/file_player.h"
#include "engine/voice/file_recorder.h"
#include "engine/voice/voe_errors.h"

namespace vox {

// Takes the larger of the coding module's receive and playout rates, then lets a playing file
// raise it: with 8000 and 16000 from the module and a 32000 Hz file, the answer is 32000.
int32_t Channel::NeededFrequency(int32_t id) {
  Trace::Write(kTraceStream, kTraceVoice, moduleId_, "Channel::NeededFrequency(id=%d)", id);
  int32_t highestNeeded = std::max(audioCodingModule_->ReceiveFrequency(), audioCodingModule_->PlayoutFrequency());
  if (outputFilePlaying_) {
    // A file played into the channel may need a higher rate than the call.
    ScopedLock guard(fileCritSect_);
    // The first test of the flag ran without the lock; playing may have stopped since, so flag and
    // pointer are tested again under it.
    if (outputFilePlayerPtr_ && outputFilePlaying_) {
      highestNeeded = std::max(highestNeeded, outputFilePlayerPtr_->Frequency());
    }
  }
  return highestNeeded;
}

int32_t Channel::GetAudioFrame(int32_t id, AudioFrame& audioFrame) {
  return GetAudioFrame(id, audioFrame.sampleRateHz, audioFrame);
}

// The steps change the frame in place, so their order decides what each one sees. Hold comes after
// the file is mixed in and silences the file too, and the tap, the recorder and the level meter
// then get the muted frame.
int32_t Channel::GetAudioFrame(int32_t id, int32_t desiredFreqHz, AudioFrame& audioFrame) {
  Trace::Write(kTraceStream, kTraceVoice, moduleId_, "Channel::GetAudioFrame(id=%d)", id);
  if (audioCodingModule_->PlayoutData10Ms(desiredFreqHz, audioFrame) == -1) {
    Trace::Write(kTraceError, kTraceVoice, moduleId_, "Channel::GetAudioFrame() PlayoutData10Ms() failed!");
    return -1;
  }
  // An unknown activity leaves the last decision standing.
  if (audioFrame.vadActivity != AudioFrame::kVadUnknown) {
    latestRxVadDecision_ = audioFrame.vadActivity == AudioFrame::kVadActive ? 1 : 0;
  }
  if (rxVadDetection_) UpdateRxVadDetection(audioFrame);
  outputSpeechType_ = audioFrame.speechType;
  audioFrame.id = channelId_;
  if (rxApmIsEnabled_) ApmProcessRx(audioFrame);

  const float gain = outputGain_;
  // Gains from 0.99 to 1.01 count as unity: 0.995 leaves the samples alone, 0.5 scales them.
  if (gain < 0.99f || gain > 1.01f) AudioFrameOperations::ScaleWithSat(gain, audioFrame);

  const float left = panLeft_;
  const float right = panRight_;
  if (left != 1.0f || right != 1.0f) {
    // Separate left and right gains need two channels, so a mono frame is widened first, and the
    // later steps then see stereo.
    if (audioFrame.numChannels == 1) AudioFrameOperations::MonoToStereo(audioFrame);
    AudioFrameOperations::Scale(left, right, audioFrame);
  }

  if (outputFilePlaying_) MixAudioWithFile(audioFrame, audioFrame.sampleRateHz);

  if (outputIsOnHold_) AudioFrameOperations::Mute(audioFrame);

  if (outputExternalMedia_) {
    ScopedLock guard(callbackCritSect_);
    if (outputExternalMediaCallbackPtr_) {
      outputExternalMediaCallbackPtr_->Process(channelId_, kPlaybackPerChannel, audioFrame.data,
                                               audioFrame.samplesPerChannel, audioFrame.sampleRateHz,
                                               audioFrame.numChannels == 2);
    }
  }
  if (outputFileRecording_) {
    ScopedLock guard(fileCritSect_);
    if (outputFileRecording_ && outputFileRecorderPtr_) outputFileRecorderPtr_->RecordAudioToFile(audioFrame);
  }
  outputAudioLevel_.ComputeLevel(audioFrame);
  return 0;
}

// Failures are traced as warnings and the result is still 0, so a processing error does not stop
// playout of the frame.
int32_t Channel::ApmProcessRx(AudioFrame& audioFrame) {
  Trace::Write(kTraceStream, kTraceVoice, moduleId_, "Channel::ApmProcessRx()");
  if (!rxAudioProcessing_) return 0;
  // Keeps the upper 16 bits of the module id and puts 99 in the lower ones: 0x00020005 becomes
  // 0x00020063.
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
  // Only changes are reported. The old decision moves on only after a successful report, so a
  // change that found no observer is offered again with the next frame.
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

}  // namespace vox
