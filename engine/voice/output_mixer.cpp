/*
 * Runs the playout chain on one frame, audioFrame_, which its steps hand on to each other.
 * MixActiveChannels has the conference mixer deliver a mix through NewMixedAudio or puts silence
 * in its place, DoOperationsOnCombinedSignal alters the frame, and GetMixedAudio records it and
 * converts it into the caller's frame. Control calls reach the chain through shared state:
 * callbackCritSect_ covers the processing module pointer and the tap, fileCritSect_ covers the
 * recorder, and the pan factors and the recording flag are atomics.
 */
#include "engine/voice/output_mixer.h"

#include <plat/crt.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/voice/audio_frame_operations.h"
#include "engine/voice/audio_processing.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/dtmf_inband.h"
#include "engine/voice/file_recorder.h"
#include "engine/voice/remix_and_resample.h"
#include "engine/voice/trace.h"
#include "engine/voice/voe_callbacks.h"
#include "engine/voice/voe_errors.h"
#include "engine/voice/voe_statistics.h"

namespace vox {

// The initialisers use the parameter, since instanceId_ is declared after mixerModule_ and
// dtmfGenerator_ and gets its value later than they do. A part that could not be allocated stays
// null here and is left for Create to detect.
OutputMixer::OutputMixer(int32_t instanceId)
    : callbackCritSect_(CriticalSection::Create()),
      fileCritSect_(CriticalSection::Create()),
      mixerModule_(AudioConferenceMixer::Create(instanceId)),
      dtmfGenerator_(new (std::nothrow) DtmfInband(instanceId)),
      instanceId_(instanceId) {
  const int32_t id = VoEId(instanceId_, -1);
  if (!mixerModule_ || mixerModule_->RegisterMixedStreamCallback(*this) == -1 ||
      mixerModule_->RegisterMixerStatusCallback(*this, 100) == -1) {
    Trace::Write(kTraceError, kTraceVoice, id, "OutputMixer::OutputMixer() failed to register mixercallbacks");
  }
  if (dtmfGenerator_) dtmfGenerator_->Init();
  Trace::Write(kTraceMemory, kTraceVoice, id, "OutputMixer::OutputMixer() - ctor");
}

// The tap and the recorder go while their locks still exist, the mixer's callbacks are removed
// before the mixer is deleted, and the locks go last. The null checks serve an object that Create
// discards half built.
OutputMixer::~OutputMixer() {
  Trace::Write(kTraceMemory, kTraceVoice, VoEId(instanceId_, -1), "OutputMixer::~OutputMixer() - dtor");
  if (externalMedia_) DeRegisterExternalMediaProcessing();
  if (fileCritSect_) {
    ScopedLock guard(fileCritSect_);
    if (outputFileRecorderPtr_) {
      // Detached before the stop, so that nothing the recorder reports while stopping reaches this
      // object.
      outputFileRecorderPtr_->RegisterModuleFileCallback(nullptr);
      outputFileRecorderPtr_->StopRecording();
      FileRecorder::DestroyFileRecorder(outputFileRecorderPtr_);
      outputFileRecorderPtr_ = nullptr;
    }
  }
  if (mixerModule_) {
    mixerModule_->UnRegisterMixerStatusCallback();
    mixerModule_->UnRegisterMixedStreamCallback();
    delete mixerModule_;
  }
  delete dtmfGenerator_;
  delete callbackCritSect_;
  delete fileCritSect_;
}

// Hands out either a complete mixer or null with -1. The parts are checked here because a
// constructor cannot return a result; later methods rely on this and use mixerModule_ and
// dtmfGenerator_ without a null check.
int32_t OutputMixer::Create(OutputMixer*& mixer, int32_t instanceId) {
  Trace::Write(kTraceMemory, kTraceVoice, instanceId, "OutputMixer::Create(instanceId=%d)", instanceId);
  mixer = new (std::nothrow) OutputMixer(instanceId);
  if (mixer && (!mixer->callbackCritSect_ || !mixer->fileCritSect_ || !mixer->mixerModule_ || !mixer->dtmfGenerator_)) {
    delete mixer;
    mixer = nullptr;
  }
  if (!mixer) {
    Trace::Write(kTraceMemory, kTraceVoice, instanceId, "OutputMixer::Create() unable to allocate memory formixer");
    return -1;
  }
  return 0;
}

void OutputMixer::Destroy(OutputMixer*& mixer) {
  delete mixer;
  mixer = nullptr;
}

int32_t OutputMixer::SetEngineInformation(Statistics& engineStatistics) {
  // While this is still null, failures are returned as -1 without an error code being recorded.
  engineStatisticsPtr_ = &engineStatistics;
  return 0;
}

int32_t OutputMixer::SetAudioProcessingModule(AudioProcessing* audioProcessingModule) {
  Trace::Write(kTraceInfo, kTraceVoice, VoEId(instanceId_, -1),
               "OutputMixer::SetAudioProcessingModule(audioProcessingModule=0x%x)",
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(audioProcessingModule)));
  // Null turns the far-end analysis off. The lock covers the pointer and not the calls through it:
  // APMAnalyzeReverseStream copies it and calls the module after releasing the lock.
  ScopedLock guard(callbackCritSect_);
  audioProcessingModulePtr_ = audioProcessingModule;
  return 0;
}

int32_t OutputMixer::SetMixabilityStatus(MixerParticipant& participant, bool mixable) {
  return mixerModule_->SetMixabilityStatus(participant, mixable);
}

int32_t OutputMixer::SetAnonymousMixabilityStatus(MixerParticipant& participant, bool anonymous) {
  return mixerModule_->SetAnonymousMixabilityStatus(participant, anonymous);
}

int32_t OutputMixer::MixActiveChannels() {
  // Cleared before Process, during which the mixer answers through NewMixedAudio, so that an
  // earlier delivery does not count for this pass.
  mixDelivered_ = false;
  const int32_t result = mixerModule_->Process();
  // The flag decides, not the result code, so a pass that returns success without a mix is
  // silenced too. The rate is the one DoOperationsOnCombinedSignal last saw: 16000 Hz gives 160
  // samples in one channel.
  if (!mixDelivered_) {
    // A failed pass plays 10 ms of silence rather than the last mix again.
    audioFrame_.UpdateFrame(VoEId(instanceId_, -1), 0, nullptr, mixingFrequencyHz_ / 100, mixingFrequencyHz_,
                            AudioFrame::kNormalSpeech, AudioFrame::kVadPassive, 1);
  }
  return result;
}

void OutputMixer::NewMixedAudio(int32_t id, const AudioFrame& generalAudioFrame, const AudioFrame**, uint32_t size) {
  Trace::Write(kTraceStream, kTraceVoice, VoEId(instanceId_, -1), "OutputMixer::NewMixedAudio(id=%d, size=%u)", id,
               size);
  // The mixer's frame is const and the later steps alter theirs, so they work on this copy.
  audioFrame_ = generalAudioFrame;
  audioFrame_.id = id;
  mixDelivered_ = true;
}

void OutputMixer::MixedParticipants(int32_t id, const ParticipantStatistics*, uint32_t size) {
  Trace::Write(kTraceStream, kTraceVoice, VoEId(instanceId_, -1), "OutputMixer::MixedParticipants(id=%d, size=%u)",
               id, size);
}

void OutputMixer::VADPositiveParticipants(int32_t id, const ParticipantStatistics*, uint32_t size) {
  Trace::Write(kTraceStream, kTraceVoice, VoEId(instanceId_, -1),
               "OutputMixer::VADPositiveParticipants(id=%d, size=%u)", id, size);
}

void OutputMixer::MixedAudioLevel(int32_t id, uint32_t level) {
  Trace::Write(kTraceStream, kTraceVoice, VoEId(instanceId_, -1), "OutputMixer::MixedAudioLevel(id=%d, level=%u)",
               id, level);
}

// Only hands the tone to the generator; InsertInbandDtmfTone fetches it 10 ms at a time while
// IsAddingTone holds during the playout passes.
int32_t OutputMixer::PlayDtmfTone(uint8_t eventCode, int32_t lengthMs, int32_t attenuationDb) {
  Trace::Write(kTraceInfo, kTraceVoice, VoEId(instanceId_, -1), "OutputMixer::PlayDtmfTone()");
  if (dtmfGenerator_->AddTone(eventCode, lengthMs, attenuationDb) != 0) {
    if (engineStatisticsPtr_)
      engineStatisticsPtr_->SetLastErrorWithText(VE_SEND_DTMF_FAILED, kTraceError, "OutputMixer::PlayDtmfTone()");
    return -1;
  }
  return 0;
}

int32_t OutputMixer::StartPlayingDtmfTone(uint8_t eventCode, int32_t attenuationDb) {
  Trace::Write(kTraceInfo, kTraceVoice, VoEId(instanceId_, -1), "OutputMixer::StartPlayingDtmfTone()");
  if (dtmfGenerator_->StartTone(eventCode, attenuationDb) != 0) {
    if (engineStatisticsPtr_)
      engineStatisticsPtr_->SetLastErrorWithText(VE_SEND_DTMF_FAILED, kTraceError,
                                                 "OutputMixer::StartPlayingDtmfTone())");
    return -1;
  }
  return 0;
}

int32_t OutputMixer::StopPlayingDtmfTone() {
  Trace::Write(kTraceInfo, kTraceVoice, VoEId(instanceId_, -1), "OutputMixer::StopPlayingDtmfTone()");
  return dtmfGenerator_->StopTone();
}

// Reports the level measured at the end of DoOperationsOnCombinedSignal, hence after tone, pan and
// tap but before conversion to the device's format.
int32_t OutputMixer::GetSpeechOutputLevel(uint32_t& level) {
  level = static_cast<uint32_t>(audioLevel_.Level());
  Trace::Write(kTraceStateInfo, kTraceVoice, VoEId(instanceId_, -1), "GetSpeechOutputLevel() => level=%u", level);
  return 0;
}

int32_t OutputMixer::GetSpeechOutputLevelFullRange(uint32_t& level) {
  level = static_cast<uint32_t>(audioLevel_.LevelFullRange());
  Trace::Write(kTraceStateInfo, kTraceVoice, VoEId(instanceId_, -1), "GetSpeechOutputLevelFullRange() => level=%u",
               level);
  return 0;
}

int32_t OutputMixer::SetOutputVolumePan(float left, float right) {
  Trace::Write(kTraceInfo, kTraceVoice, VoEId(instanceId_, -1), "OutputMixer::SetOutputVolumePan()");
  panLeft_ = left;
  panRight_ = right;
  return 0;
}

int32_t OutputMixer::GetOutputVolumePan(float& left, float& right) {
  left = panLeft_;
  right = panRight_;
  Trace::Write(kTraceStateInfo, kTraceVoice, VoEId(instanceId_, -1), "GetOutputVolumePan() => left=%2.1f, right=%2.1f",
               static_cast<double>(left), static_cast<double>(right));
  return 0;
}

int32_t OutputMixer::RegisterExternalMediaProcessing(VoEMediaProcess& processObject) {
  Trace::Write(kTraceInfo, kTraceVoice, VoEId(instanceId_, -1), "OutputMixer::RegisterExternalMediaProcessing()");
  ScopedLock guard(callbackCritSect_);
  // A second registration replaces the first without an error.
  externalMediaCallbackPtr_ = &processObject;
  externalMedia_ = true;
  return 0;
}

int32_t OutputMixer::DeRegisterExternalMediaProcessing() {
  Trace::Write(kTraceInfo, kTraceVoice, VoEId(instanceId_, -1), "OutputMixer::DeRegisterExternalMediaProcessing()");
  // The playout thread calls the tap with this lock held, so taking it from another thread waits
  // for a running call to end; later passes then find no tap.
  ScopedLock guard(callbackCritSect_);
  externalMedia_ = false;
  externalMediaCallbackPtr_ = nullptr;
  return 0;
}

// The order decides what each stage gets. A tone is panned like the mix and is part of the echo
// canceller's reference; the tap comes after that reference is taken, so whatever it writes to the
// frame is heard and measured but not in the reference.
int32_t OutputMixer::DoOperationsOnCombinedSignal() {
  const int32_t id = VoEId(instanceId_, -1);
  if (audioFrame_.sampleRateHz != mixingFrequencyHz_) {
    Trace::Write(kTraceStream, kTraceVoice, id, "OutputMixer::DoOperationsOnCombinedSignal() => mixing frequency = %d",
                 audioFrame_.sampleRateHz);
    mixingFrequencyHz_ = audioFrame_.sampleRateHz;
  }

  if (dtmfGenerator_->IsAddingTone()) InsertInbandDtmfTone();

  const float left = panLeft_;
  const float right = panRight_;
  if (left != 1.0f || right != 1.0f) {
    // Separate factors need two channels, so a mono mix is widened first: a sample of 1000 with
    // left 1.0 and right 0.5 ends as 1000 and 500.
    if (audioFrame_.numChannels == 1) AudioFrameOperations::MonoToStereo(audioFrame_);
    AudioFrameOperations::Scale(left, right, audioFrame_);
  }

  APMAnalyzeReverseStream();

  {
    ScopedLock guard(callbackCritSect_);
    if (externalMedia_ && externalMediaCallbackPtr_) {
      // The tap gets the frame's own buffer, not a copy, and a count per channel: 160 for a stereo
      // frame that holds 320 values.
      externalMediaCallbackPtr_->Process(-1, kPlaybackAllChannelsMixed, audioFrame_.data,
                                         audioFrame_.samplesPerChannel, audioFrame_.sampleRateHz,
                                         audioFrame_.numChannels == 2);
    }
  }

  audioLevel_.ComputeLevel(audioFrame_);
  return 0;
}

int32_t OutputMixer::GetMixedAudio(int32_t sampleRateHz, int32_t numChannels, AudioFrame& audioFrame) {
  Trace::Write(kTraceStream, kTraceVoice, VoEId(instanceId_, -1),
               "OutputMixer::GetMixedAudio(sample_rate_hz=%d, num_channels=%d)", sampleRateHz, numChannels);
  // Kept for InsertInbandDtmfTone, which runs before this method in a pass and so works with the
  // channel count of the previous request.
  deviceChannels_ = numChannels;
  // The first test keeps the playout thread off the lock while nothing is recorded. The second is
  // needed because a stop may have released the recorder before the lock was taken. The file gets
  // the mix before its conversion for the device.
  if (outputFileRecording_) {
    ScopedLock guard(fileCritSect_);
    if (outputFileRecording_ && outputFileRecorderPtr_) outputFileRecorderPtr_->RecordAudioToFile(audioFrame_);
  }
  // These two fields tell RemixAndResample which format is wanted; when it fails, the caller's
  // frame holds the mix in its own format instead.
  audioFrame.numChannels = numChannels;
  audioFrame.sampleRateHz = sampleRateHz;
  return voe::RemixAndResample(audioFrame_, resampler_, audioFrame);
}

int32_t OutputMixer::StartRecordingPlayout(const char* fileName, const CodecInst* codecInst) {
  const int32_t id = VoEId(instanceId_, -1);
  Trace::Write(kTraceInfo, kTraceVoice, id, "OutputMixer::StartRecordingPlayout(fileName=%s)",
               fileName ? fileName : "");
  // Counts as success: the running recording goes on and the new file name is ignored.
  if (outputFileRecording_) {
    Trace::Write(kTraceWarning, kTraceVoice, id, "StartRecordingPlayout() is already recording");
    return 0;
  }
  CodecInst codec = DefaultRecordingCodec();
  int32_t format = kFileFormatPcm16kHzFile;
  if (codecInst) {
    if (codecInst->channels != 1 && codecInst->channels != 2) {
      if (engineStatisticsPtr_)
        engineStatisticsPtr_->SetLastErrorWithText(VE_BAD_ARGUMENT, kTraceError,
                                                   "StartRecordingPlayout() invalid compression");
      return -1;
    }
    codec = *codecInst;
    // The caller's array may lack a terminator, so one is forced before the name is used as a
    // string.
    codec.plname[sizeof(codec.plname) - 1] = '\0';
    format = RecordingFileFormat(codec);
  }
  ScopedLock guard(fileCritSect_);
  // A recorder can be left over here, since RecordFileEnded clears the flag but keeps the object.
  // It has to go before the pointer is overwritten.
  ReleaseFileRecorder(outputFileRecorderPtr_);
  outputFileRecorderPtr_ = FileRecorder::CreateFileRecorder(static_cast<uint32_t>(instanceId_), format);
  if (!outputFileRecorderPtr_) {
    if (engineStatisticsPtr_)
      engineStatisticsPtr_->SetLastErrorWithText(VE_INVALID_ARGUMENT, kTraceError,
                                                 "StartRecordingPlayout() fileRecorder format isnot correct");
    return -1;
  }
  if (outputFileRecorderPtr_->StartRecordingAudioFile(fileName, codec, 0) != 0) {
    if (engineStatisticsPtr_)
      engineStatisticsPtr_->SetLastErrorWithText(VE_BAD_FILE, kTraceError,
                                                 "StartRecordingAudioFile() failed to start file recording");
    ReleaseFileRecorder(outputFileRecorderPtr_);
    return -1;
  }
  outputFileRecorderPtr_->RegisterModuleFileCallback(this);
  // Set last, so that the playout thread, which tests the flag first, finds a recorder that has
  // already started.
  outputFileRecording_ = true;
  return 0;
}

// Works like the file variant, with two differences: a given codec must be mono, and a null stream
// is refused before the lock is taken, so an earlier recorder is left as it was.
int32_t OutputMixer::StartRecordingPlayout(OutStream* stream, const CodecInst* codecInst) {
  const int32_t id = VoEId(instanceId_, -1);
  Trace::Write(kTraceInfo, kTraceVoice, id, "OutputMixer::StartRecordingPlayout()");
  if (outputFileRecording_) {
    Trace::Write(kTraceWarning, kTraceVoice, id, "StartRecordingPlayout() is already recording");
    return 0;
  }
  CodecInst codec = DefaultRecordingCodec();
  int32_t format = kFileFormatPcm16kHzFile;
  if (codecInst) {
    if (codecInst->channels != 1) {
      if (engineStatisticsPtr_)
        engineStatisticsPtr_->SetLastErrorWithText(VE_BAD_ARGUMENT, kTraceError,
                                                   "StartRecordingPlayout() invalid compression");
      return -1;
    }
    codec = *codecInst;
    codec.plname[sizeof(codec.plname) - 1] = '\0';
    format = RecordingFileFormat(codec);
  }
  if (!stream) {
    if (engineStatisticsPtr_)
      engineStatisticsPtr_->SetLastErrorWithText(VE_BAD_FILE, kTraceError,
                                                 "StartRecordingAudioFile() failed to start file recording");
    return -1;
  }
  ScopedLock guard(fileCritSect_);
  ReleaseFileRecorder(outputFileRecorderPtr_);
  outputFileRecorderPtr_ = FileRecorder::CreateFileRecorder(static_cast<uint32_t>(instanceId_), format);
  if (!outputFileRecorderPtr_) {
    if (engineStatisticsPtr_)
      engineStatisticsPtr_->SetLastErrorWithText(VE_INVALID_ARGUMENT, kTraceError,
                                                 "StartRecordingPlayout() fileRecorder format isnot correct");
    return -1;
  }
  if (outputFileRecorderPtr_->StartRecordingAudioFile(*stream, codec, 0) != 0) {
    if (engineStatisticsPtr_)
      engineStatisticsPtr_->SetLastErrorWithText(VE_BAD_FILE, kTraceError,
                                                 "StartRecordingAudioFile() failed to start file recording");
    ReleaseFileRecorder(outputFileRecorderPtr_);
    return -1;
  }
  outputFileRecorderPtr_->RegisterModuleFileCallback(this);
  outputFileRecording_ = true;
  return 0;
}

int32_t OutputMixer::StopRecordingPlayout() {
  const int32_t id = VoEId(instanceId_, -1);
  Trace::Write(kTraceInfo, kTraceVoice, id, "OutputMixer::StopRecordingPlayout()");
  // A recording that ended by itself has cleared the flag too, so stopping it afterwards also
  // gives -1.
  if (!outputFileRecording_) {
    Trace::Write(kTraceError, kTraceVoice, id, "StopRecordingPlayout() file isnot recording");
    return -1;
  }
  ScopedLock guard(fileCritSect_);
  if (outputFileRecorderPtr_ && outputFileRecorderPtr_->StopRecording() != 0) {
    if (engineStatisticsPtr_)
      engineStatisticsPtr_->SetLastErrorWithText(VE_STOP_RECORDING_FAILED, kTraceError,
                                                 "StopRecording(), could not stop recording");
    // The recorder and the flag stay as they are, so the stop can be tried again.
    return -1;
  }
  // Done under the lock, so a write by GetMixedAudio has either finished or will find the flag
  // cleared.
  ReleaseFileRecorder(outputFileRecorderPtr_);
  outputFileRecording_ = false;
  return 0;
}

void OutputMixer::PlayNotification(int32_t id, uint32_t durationMs) {
  Trace::Write(kTraceStream, kTraceVoice, VoEId(instanceId_, -1), "OutputMixer::PlayNotification(id=%d, durationMs=%d)",
               id, static_cast<int>(durationMs));
}

void OutputMixer::RecordNotification(int32_t id, uint32_t durationMs) {
  Trace::Write(kTraceStream, kTraceVoice, VoEId(instanceId_, -1),
               "OutputMixer::RecordNotification(id=%d, durationMs=%d)", id, static_cast<int>(durationMs));
}

void OutputMixer::PlayFileEnded(int32_t id) {
  Trace::Write(kTraceStream, kTraceVoice, VoEId(instanceId_, -1), "OutputMixer::PlayFileEnded(id=%d)", id);
}

// Clears the flag but leaves the recorder in place, as the recorder may be the one making this
// call. The next StartRecordingPlayout or the destructor releases it.
void OutputMixer::RecordFileEnded(int32_t id) {
  Trace::Write(kTraceStream, kTraceVoice, VoEId(instanceId_, -1), "OutputMixer::RecordFileEnded(id=%d)", id);
  ScopedLock guard(fileCritSect_);
  outputFileRecording_ = false;
  Trace::Write(kTraceStateInfo, kTraceVoice, VoEId(instanceId_, -1),
               "OutputMixer::RecordFileEnded() =>output file recorder module is shutdown");
}

// Overwrites the mix with the tone instead of adding to it, so the far end is not heard in the
// samples it covers. On -1 the frame is unchanged and the mix plays on.
int OutputMixer::InsertInbandDtmfTone() {
  uint16_t sampleRate = 0;
  dtmfGenerator_->GetSampleRate(sampleRate);
  bool rateTaken = true;
  if (sampleRate != audioFrame_.sampleRateHz) {
    // The generator follows the rate of the mix, as its samples go into the frame without
    // resampling.
    rateTaken = dtmfGenerator_->SetSampleRate(static_cast<uint16_t>(audioFrame_.sampleRateHz)) == 0;
    dtmfGenerator_->ReInit();
  }
  // Room for 10 ms at up to 32000 Hz, which is 320 samples.
  int16_t toneBuffer[320];
  uint16_t toneSamples = 0;
  // At a rate the generator cannot make (48 kHz) the tone runs its time
  // without being heard.
  if (dtmfGenerator_->Get10msTone(toneBuffer, toneSamples) == -1 || !rateTaken) {
    Trace::Write(kTraceWarning, kTraceVoice, VoEId(instanceId_, -1),
                 "OutputMixer::InsertInbandDtmfTone() inserting Dtmftone failed");
    return -1;
  }
  // Widened only for a stereo device, where the tone can then be kept to one side; for a mono
  // device the frame stays mono.
  if (audioFrame_.numChannels == 1 && deviceChannels_ == 2) AudioFrameOperations::MonoToStereo(audioFrame_);
  // The tone never reaches past the frame.
  const int32_t count = std::min<int32_t>(toneSamples, audioFrame_.samplesPerChannel);
  if (audioFrame_.numChannels == 1) {
    std::copy_n(toneBuffer, count, audioFrame_.data);
  } else {
    // The local tone is heard on the left side only.
    for (int32_t i = 0; i < count; ++i) {
      audioFrame_.data[2 * i] = toneBuffer[i];
      audioFrame_.data[2 * i + 1] = 0;
    }
  }
  return 0;
}

void OutputMixer::APMAnalyzeReverseStream() {
  AudioProcessing* apm = nullptr;
  {
    ScopedLock guard(callbackCritSect_);
    apm = audioProcessingModulePtr_;
  }
  if (!apm) return;
  // The reference is mono at the processing module's own rate: a stereo mix of 320 samples per
  // channel at 32000 Hz becomes 160 samples at 16000 Hz.
  referenceFrame_.numChannels = 1;
  referenceFrame_.sampleRateHz = apm->sample_rate_hz();
  // Uses its own resampler because the device conversion usually has another pair of rates, and
  // sharing one would mean resetting it back and forth in each pass. On failure the reference
  // holds an unconverted copy of the mix, so it is not analysed.
  if (voe::RemixAndResample(audioFrame_, apmResampler_, referenceFrame_) == -1) return;
  if (apm->AnalyzeReverseStream(&referenceFrame_) != AudioProcessing::kNoError) {
    Trace::Write(kTraceWarning, kTraceVoice, VoEId(instanceId_, -1),
                 "AudioProcessingModule::AnalyzeReverseStream() => error");
  }
}

}  // namespace vox
