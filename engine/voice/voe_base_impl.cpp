/*
 * Runs the engine's life cycle and its channels: it sets up and tears down the audio device and
 * the processing module, creates and deletes channels, and starts or stops their receiving,
 * playout and sending. Init() must succeed first, because channel calls are refused until the
 * initialized flag is set. One audio device serves all channels, so it is started for the first
 * channel that needs it and stopped when no channel does. The device calls back into this object
 * with recorded samples, which go to the transmit mixer, and for samples to play, which come from
 * the output mixer. The mixers, device, processing module and channel list live in the shared
 * data, while the observer has its own lock.
 */
#include "engine/voice/voe_base_impl.h"

#include <cstdio>
#include <cstring>

#include "engine/coding/signal/signal_processing.h"
#include "engine/device/audio_device.h"
#include "engine/device/audio_device_impl.h"
#include "engine/voice/audio_processing.h"
#include "engine/voice/channel.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/output_mixer.h"
#include "engine/voice/process_thread.h"
#include "engine/voice/shared_data.h"
#include "engine/voice/trace.h"
#include "engine/voice/transmit_mixer.h"
#include "engine/voice/voe_errors.h"

namespace vox {

// Trace id of this engine instance with -1 in place of a channel number. It expands to an
// expression on shared_, so it works only inside members of a class that has that field.
#define API_ID VoEId(shared_->instance_id(), -1)

// The callback lock is created here and deleted in the destructor. Channels receive a pointer to
// it when they are created, so it has to exist before the first of them.
VoEBaseImpl::VoEBaseImpl(SharedData* shared) : callbackCritSect_(CriticalSection::Create()), shared_(shared) {
  Trace::Write(kTraceMemory, kTraceVoice, API_ID, "VoEBaseImpl() - ctor");
}

// Tears the engine down even if Terminate() was not called. The lock is deleted last, because the
// device callbacks take it until TerminateInternal() has detached them and the channels hold a
// pointer to it.
VoEBaseImpl::~VoEBaseImpl() {
  Trace::Write(kTraceMemory, kTraceVoice, API_ID, "~VoEBaseImpl() - dtor");
  TerminateInternal();
  delete callbackCritSect_;
}

// Called by the audio device. The observer runs while the callback lock is held, so
// DeRegisterVoiceEngineObserver() on another thread waits for a running callback, and this path
// makes no further one after it returns.
void VoEBaseImpl::OnErrorIsReported(DeviceErrorCode error) {
  ScopedLock guard(callbackCritSect_);
  if (!voiceEngineObserver_ || !voiceEngineObserverPtr_) return;
  int32_t code = 0;
  if (error == kRecordingError) {
    code = VE_RUNTIME_REC_ERROR;
    Trace::Write(kTraceInfo, kTraceVoice, API_ID, "VoEBaseImpl::OnErrorIsReported() => VE_RUNTIME_REC_ERROR");
  } else if (error == kPlayoutError) {
    code = VE_RUNTIME_PLAY_ERROR;
    Trace::Write(kTraceInfo, kTraceVoice, API_ID, "VoEBaseImpl::OnErrorIsReported() => VE_RUNTIME_PLAY_ERROR");
  }
  // The -1 says that the error belongs to no single channel. An error kind other than the two
  // above is still reported, with code 0.
  voiceEngineObserverPtr_->CallbackOnError(-1, code);
}

// Works like OnErrorIsReported(), and warnings reach the observer through the same
// CallbackOnError(); the observer tells them apart by the code alone.
void VoEBaseImpl::OnWarningIsReported(DeviceWarningCode warning) {
  ScopedLock guard(callbackCritSect_);
  if (!voiceEngineObserver_ || !voiceEngineObserverPtr_) return;
  int32_t code = 0;
  if (warning == kRecordingWarning) {
    code = VE_RUNTIME_REC_WARNING;
    Trace::Write(kTraceInfo, kTraceVoice, API_ID, "VoEBaseImpl::OnWarningIsReported() => VE_RUNTIME_REC_WARNING");
  } else if (warning == kPlayoutWarning) {
    code = VE_RUNTIME_PLAY_WARNING;
    Trace::Write(kTraceInfo, kTraceVoice, API_ID, "VoEBaseImpl::OnWarningIsReported() => VE_RUNTIME_PLAY_WARNING");
  }
  voiceEngineObserverPtr_->CallbackOnError(-1, code);
}

// Takes one block of recorded samples from the device through the transmit mixer to the sending
// channels. In adaptive analog gain mode it also translates the microphone level between the
// device's own range and the 0 to 255 range of the gain control, in both directions. newMicLevel
// is written only in that mode and with a transmit mixer present; otherwise the caller's value
// stays.
int32_t VoEBaseImpl::RecordedDataIsAvailable(const void* audioSamples, uint32_t nSamples, uint8_t nBytesPerSample,
                                             uint8_t nChannels, uint32_t samplesPerSec, uint32_t totalDelayMS,
                                             int32_t clockDrift, uint32_t currentMicLevel, uint32_t& newMicLevel) {
  Trace::Write(kTraceStream, kTraceVoice, API_ID,
               "VoEBaseImpl::RecordedDataIsAvailable(nSamples=%u, nBytesPerSample=%u, nChannels=%u, "
               "samplesPerSec=%u, totalDelayMS=%u, clockDrift=%d, currentMicLevel=%u)",
               nSamples, nBytesPerSample, nChannels, samplesPerSec, totalDelayMS, clockDrift, currentMicLevel);
  uint32_t maxVolume = 0;
  bool isAnalogAGC = false;
  uint16_t currentVoEMicLevel = 0;
  AudioProcessing* apm = shared_->audio_processing();
  if (apm && apm->GainMode() == AudioProcessing::kAdaptiveAnalog) {
    isAnalogAGC = true;
    // A maximum of 0 would divide by zero, so the level stays 0 when the query fails or reports
    // none.
    if (shared_->audio_device()->MaxMicrophoneVolume(maxVolume) == 0 && maxVolume != 0) {
      // Adding half the divisor rounds to nearest. With a maximum of 100, a device level of 50
      // becomes (12750 + 50) / 100 = 128.
      currentVoEMicLevel = static_cast<uint16_t>((currentMicLevel * 255u + maxVolume / 2) / maxVolume);
    }
    // The device can report a level above its own maximum. With a maximum of 100 and a level of
    // 120 the result is 306, which is cut to 255, and 120 becomes the new maximum so that 255
    // converts back to 120 below.
    if (currentVoEMicLevel > 255) {
      currentVoEMicLevel = 255;
      maxVolume = currentMicLevel;
    }
  }
  // Keeps gain steps too small for the device to show. With a maximum of 10, level 5 becomes 128;
  // if the gain control then asks for 130, that converts back to 5 again. Reusing the stored 130
  // on the next block lets such steps add up instead of restarting from 128.
  if (currentMicLevel == oldMicLevel_) currentVoEMicLevel = static_cast<uint16_t>(oldVoEMicLevel_);

  TransmitMixer* transmit = shared_->transmit_mixer();
  if (transmit) {
    // The order matters: the block and the current level go in first, then the channels get their
    // share, then the result is encoded and sent. The level read further down comes after all
    // three.
    transmit->PrepareDemux(audioSamples, nSamples, nChannels, samplesPerSec, static_cast<uint16_t>(totalDelayMS),
                           clockDrift, currentVoEMicLevel);
    transmit->DemuxAndMix();
    transmit->EncodeAndSend();
  }
  if (isAnalogAGC && transmit) {
    const uint32_t newVoEMicLevel = transmit->CaptureLevel();
    if (newVoEMicLevel == currentVoEMicLevel) {
      // 0 stands for no change, so an unaltered level is not converted back and can't shift
      // through rounding.
      newMicLevel = 0;
    } else {
      // The way back to device units: with a maximum of 100, level 128 gives (12800 + 127) / 255 =
      // 50, the value it came from in the example above.
      newMicLevel = (newVoEMicLevel * maxVolume + 127) / 255;
    }
    // These two form a pair: the level the gain control asked for, and the device level at which
    // it did so. The comparison before the mixer call relies on both being from the same block.
    oldVoEMicLevel_ = newVoEMicLevel;
    oldMicLevel_ = currentMicLevel;
  }
  return 0;
}

// Called by the device when it needs samples to play. The output mixer combines the active
// channels, processes the sum and converts it to the requested rate and channel count in
// audioFrame_, from which it is copied out. Without an output mixer it returns -1 and leaves both
// outputs untouched.
int32_t VoEBaseImpl::NeedMorePlayData(uint32_t nSamples, uint8_t nBytesPerSample, uint8_t nChannels,
                                      uint32_t samplesPerSec, void* audioSamples, uint32_t& nSamplesOut) {
  Trace::Write(kTraceStream, kTraceVoice, API_ID,
               "VoEBaseImpl::NeedMorePlayData(nSamples=%u, nBytesPerSample=%d, nChannels=%d, samplesPerSec=%u)",
               nSamples, nBytesPerSample, nChannels, samplesPerSec);
  OutputMixer* mixer = shared_->output_mixer();
  if (!mixer) return -1;
  mixer->MixActiveChannels();
  mixer->DoOperationsOnCombinedSignal();
  mixer->GetMixedAudio(static_cast<int32_t>(samplesPerSec), nChannels, audioFrame_);
  // The caller's buffer must hold the whole frame. For 480 samples per channel in stereo this
  // copies 2 * 480 * 2 = 1920 bytes.
  std::memcpy(audioSamples, audioFrame_.data,
              sizeof(int16_t) * static_cast<size_t>(audioFrame_.samplesPerChannel * audioFrame_.numChannels));
  // Counts samples per channel, not the total: the stereo frame of the example reports 480, not
  // 960.
  nSamplesOut = static_cast<uint32_t>(audioFrame_.samplesPerChannel);
  return 0;
}

// Accepts one observer at a time; a second registration fails with -1 and the first one stays. The
// address is kept, so the observer must live until it is deregistered.
int32_t VoEBaseImpl::RegisterVoiceEngineObserver(VoiceEngineObserver& observer) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "RegisterVoiceEngineObserver(observer=0x%d)",
               static_cast<int>(reinterpret_cast<uintptr_t>(&observer)));
  ScopedLock guard(callbackCritSect_);
  if (voiceEngineObserverPtr_) {
    shared_->SetLastError(VE_INVALID_OPERATION, kTraceError, "RegisterVoiceEngineObserver() observer already enabled");
    return -1;
  }
  {
    ScopedChannel sc(shared_->channel_manager());
    void* iterator = nullptr;
    // Reaches just the channels that exist now. Channels created later get the observer from
    // CreateChannel().
    for (Channel* channel = sc.GetFirstChannel(iterator); channel; channel = sc.GetNextChannel(iterator))
      channel->RegisterVoiceEngineObserver(observer);
  }
  if (shared_->transmit_mixer()) shared_->transmit_mixer()->RegisterVoiceEngineObserver(observer);
  // Set last, after channels and mixer know the observer. The device callbacks test both the
  // pointer and the flag, and the lock keeps them from seeing one without the other.
  voiceEngineObserverPtr_ = &observer;
  voiceEngineObserver_ = true;
  return 0;
}

// Calling this with no observer registered records an error but still returns 0, so repeated calls
// do no harm to a caller that checks the result.
int32_t VoEBaseImpl::DeRegisterVoiceEngineObserver() {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "DeRegisterVoiceEngineObserver()");
  ScopedLock guard(callbackCritSect_);
  if (!voiceEngineObserverPtr_) {
    shared_->SetLastError(VE_INVALID_OPERATION, kTraceError, "DeRegisterVoiceEngineObserver() observer already disabled");
    return 0;
  }
  // Cleared before the channels are visited; the lock is held throughout, so no device report gets
  // in between.
  voiceEngineObserver_ = false;
  voiceEngineObserverPtr_ = nullptr;
  ScopedChannel sc(shared_->channel_manager());
  void* iterator = nullptr;
  for (Channel* channel = sc.GetFirstChannel(iterator); channel; channel = sc.GetNextChannel(iterator))
    channel->DeRegisterVoiceEngineObserver();
  // The transmit mixer stops reporting to the observer as well.
  if (shared_->transmit_mixer()) shared_->transmit_mixer()->DeRegisterVoiceEngineObserver();
  return 0;
}

// Takes back what Init() has done so far when a later step fails. The two flags say how far the
// thread got, and the rest is found by testing the shared data for null. Results are ignored,
// because Init() has already recorded the error that matters.
void VoEBaseImpl::UndoInit(bool threadStarted, bool admRegistered) {
  ProcessThread* thread = shared_->process_thread();
  AudioDeviceModule* adm = shared_->audio_device();
  // The device must leave the thread's list before the device is terminated and given up below.
  if (thread && adm && admRegistered) thread->DeRegisterModule(adm);
  if (thread && threadStarted) thread->Stop();
  if (adm) {
    // Both callbacks point to this object, so they are removed before the device is shut down and
    // let go.
    adm->RegisterEventObserver(nullptr);
    adm->RegisterAudioCallback(nullptr);
    adm->Terminate();
    shared_->SetAudioDevice(nullptr);
  }
  if (shared_->audio_processing()) {
    // The mixers hold plain pointers to the processing module, so they let go of it before the
    // shared data does.
    if (shared_->transmit_mixer()) shared_->transmit_mixer()->SetAudioProcessingModule(nullptr);
    if (shared_->output_mixer()) shared_->output_mixer()->SetAudioProcessingModule(nullptr);
    shared_->SetAudioProcessing(nullptr);
  }
}

// Brings up the process thread, the audio device and the processing module, in that order, and
// sets the initialized flag at the end. Failures in the thread, the device core or the processing
// module undo the earlier steps and return -1; failures in speaker, microphone or stereo setup are
// recorded and passed over. A null external_adm makes the engine create its own device.
int32_t VoEBaseImpl::Init(AudioDeviceModule* external_adm) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "Init(external_adm=0x%p)", static_cast<void*>(external_adm));
  ScopedLock guard(shared_->crit_sec());
  VoxSpl_Init();
  // A second call succeeds without doing anything more, and an external_adm passed to it is
  // ignored.
  if (shared_->statistics().Initialized()) return 0;

  ProcessThread* thread = shared_->process_thread();
  bool threadStarted = false;
  if (thread) {
    // Nothing else exists yet at this point, so a failed start returns without UndoInit().
    if (thread->Start() != 0) {
      shared_->SetLastError(VE_THREAD_ERROR, kTraceError, "Init() failed to start module process thread");
      return -1;
    }
    threadStarted = true;
  }
  if (external_adm) {
    shared_->SetAudioDevice(external_adm);
    Trace::Write(kTraceInfo, kTraceVoice, API_ID, "An external ADM implementation will be used in VoiceEngine");
  } else {
    AudioDeviceModule* adm = AudioDeviceModuleImpl::Create(API_ID, shared_->audio_device_layer());
    if (!adm) {
      shared_->SetLastError(VE_NO_MEMORY, kTraceCritical, "Init() failed to create the ADM");
      UndoInit(threadStarted, false);
      return -1;
    }
    shared_->SetAudioDevice(adm);  // the shared data holds its one reference
  }
  AudioDeviceModule* adm = shared_->audio_device();
  // The process thread is optional. Without one the device is registered nowhere, which is why
  // later failures pass thread != nullptr as the second flag of UndoInit().
  if (thread && thread->RegisterModule(adm) != 0) {
    shared_->SetLastError(VE_AUDIO_DEVICE_MODULE_ERROR, kTraceError, "Init() failed to register the ADM");
    UndoInit(threadStarted, false);
    return -1;
  }
  // A failure to attach either callback is recorded as a warning and does not end Init(). Both are
  // attached before the device is initialized, so events from that point on have a receiver.
  if (adm->RegisterEventObserver(this) != 0) {
    shared_->SetLastError(VE_AUDIO_DEVICE_MODULE_ERROR, kTraceWarning,
                          "Init() failed to register event observer for the ADM");
  }
  if (adm->RegisterAudioCallback(this) != 0) {
    shared_->SetLastError(VE_AUDIO_DEVICE_MODULE_ERROR, kTraceWarning,
                          "Init() failed to register audio callback for the ADM");
  }
  // The first device step that is fatal after registration: the rest of the setup needs an
  // initialized device.
  if (adm->Init() != 0) {
    shared_->SetLastError(VE_AUDIO_DEVICE_MODULE_ERROR, kTraceError, "Init() failed to initialize the ADM");
    UndoInit(threadStarted, thread != nullptr);
    return -1;
  }
  // From here to the stereo settings each failure is recorded and the next step is tried anyway,
  // so an engine on a machine without a microphone or speaker can still start. As a result
  // LastError() may show a code although Init() succeeded.
  bool available = false;
  if (adm->SetPlayoutDeviceType(kDefaultCommunicationDevice) != 0) {
    shared_->SetLastError(VE_AUDIO_DEVICE_MODULE_ERROR, kTraceInfo, "Init() failed to set the default output device");
  }
  if (adm->SpeakerIsAvailable(available) != 0) {
    shared_->SetLastError(VE_CANNOT_ACCESS_SPEAKER_VOL, kTraceInfo,
                          "Init() failed to check speaker availability, trying to initialize speaker anyway");
  } else if (!available) {
    shared_->SetLastError(VE_CANNOT_ACCESS_SPEAKER_VOL, kTraceInfo,
                          "Init() speaker not available, trying to initialize speaker anyway");
  }
  if (adm->InitSpeaker() != 0) {
    shared_->SetLastError(VE_CANNOT_ACCESS_SPEAKER_VOL, kTraceInfo, "Init() failed to initialize the speaker");
  }
  if (adm->SetRecordingDeviceType(kDefaultCommunicationDevice) != 0) {
    shared_->SetLastError(VE_SOUNDCARD_ERROR, kTraceInfo, "Init() failed to set the default input device");
  }
  if (adm->MicrophoneIsAvailable(available) != 0) {
    shared_->SetLastError(VE_CANNOT_ACCESS_MIC_VOL, kTraceInfo,
                          "Init() failed to check microphone availability, trying to initialize microphone anyway");
  } else if (!available) {
    shared_->SetLastError(VE_CANNOT_ACCESS_MIC_VOL, kTraceInfo,
                          "Init() microphone not available, trying to initialize microphone anyway");
  }
  if (adm->InitMicrophone() != 0) {
    shared_->SetLastError(VE_CANNOT_ACCESS_MIC_VOL, kTraceInfo, "Init() failed to initialize the microphone");
  }
  // Reset because the microphone query used the same variable. If the stereo query fails and
  // leaves it alone, the device is set to mono.
  available = false;
  if (adm->StereoPlayoutIsAvailable(available) != 0) {
    shared_->SetLastError(VE_SOUNDCARD_ERROR, kTraceWarning, "Init() failed to query stereo playout mode");
  }
  if (adm->SetStereoPlayout(available) != 0) {
    shared_->SetLastError(VE_SOUNDCARD_ERROR, kTraceWarning, "Init() failed to set mono/stereo playout mode");
  }
  available = false;
  adm->StereoRecordingIsAvailable(available);
  if (adm->SetStereoRecording(available) != 0) {
    shared_->SetLastError(VE_SOUNDCARD_ERROR, kTraceWarning, "Init() failed to set mono/stereo recording mode");
  }

  // A processing module that is already in the shared data is kept with its settings, and none of
  // the defaults below are applied to it.
  if (!shared_->audio_processing()) {
    AudioProcessing* apm = AudioProcessing::Create(API_ID);
    if (!apm) {
      shared_->SetLastError(VE_NO_MEMORY, kTraceCritical, "Init() failed to create the AP module");
      UndoInit(threadStarted, thread != nullptr);
      return -1;
    }
    // Stored before it is configured, so that UndoInit() finds it and detaches both mixers if one
    // of the steps fails.
    shared_->SetAudioProcessing(apm);
    if (shared_->transmit_mixer()) shared_->transmit_mixer()->SetAudioProcessingModule(apm);
    if (shared_->output_mixer()) shared_->output_mixer()->SetAudioProcessingModule(apm);
    using Setter = bool (*)(AudioProcessing*);
    // One configuration call with the error to record if it fails. The lambdas capture nothing, so
    // they convert to plain function pointers and the table can be static.
    struct Step {
      Setter apply;
      int32_t code;
      const char* text;
    };
    // The defaults, applied from top to bottom: high-pass filter and gain control on, echo
    // cancellation, noise suppression and voice detection off. The noise level is set although
    // suppression is off, so enabling it later starts from moderate. The analog limits of 0 to 255
    // match the range used by RecordedDataIsAvailable().
    static const Step kSteps[] = {
        {[](AudioProcessing* p) { return p->EchoSetDeviceSampleRateHz(48000) == 0; }, VE_APM_ERROR,
         "Init() failed to set the device sample rate to 48K for AP  module"},
        {[](AudioProcessing* p) { return p->set_sample_rate_hz(8000) == 0; }, VE_APM_ERROR,
         "Init() failed to set the sample rate to 8K for AP module"},
        {[](AudioProcessing* p) { return p->set_num_channels(1, 1) == 0 && p->set_num_reverse_channels(1) == 0; },
         VE_SOUNDCARD_ERROR, "Init() failed to set channels for the primary audio stream"},
        {[](AudioProcessing* p) { return p->HighPassEnable(true) == 0; }, VE_APM_ERROR,
         "Init() failed to set the high-pass filter for AP module"},
        {[](AudioProcessing* p) { return p->EchoEnableDriftCompensation(false) == 0; }, VE_APM_ERROR,
         "Init() failed to set drift compensation for AP module"},
        {[](AudioProcessing* p) { return p->EchoEnable(false) == 0; }, VE_APM_ERROR,
         "Init() failed to set echo cancellation state for AP module"},
        {[](AudioProcessing* p) { return p->NoiseSetLevel(AudioProcessing::kModerate) == 0; }, VE_APM_ERROR,
         "Init() failed to set noise reduction level for AP module"},
        {[](AudioProcessing* p) { return p->NoiseEnable(false) == 0; }, VE_APM_ERROR,
         "Init() failed to set noise reduction state for AP module"},
        {[](AudioProcessing* p) { return p->GainSetAnalogLevelLimits(0, 255) == 0; }, VE_APM_ERROR,
         "Init() failed to set AGC analog level for AP module"},
        {[](AudioProcessing* p) { return p->GainSetMode(AudioProcessing::kAdaptiveAnalog) == 0; }, VE_APM_ERROR,
         "Init() failed to set AGC mode for AP module"},
        {[](AudioProcessing* p) { return p->GainEnable(true) == 0; }, VE_APM_ERROR,
         "Init() failed to set AGC state for AP module"},
        {[](AudioProcessing* p) { return p->VoiceEnable(false) == 0; }, VE_APM_ERROR,
         "Init() failed to set VAD state for AP module"},
    };
    // The first failing step ends Init() with its own code and text; the steps after it are not
    // run.
    for (const Step& step : kSteps) {
      if (!step.apply(apm)) {
        shared_->SetLastError(step.code, kTraceError, step.text);
        UndoInit(threadStarted, thread != nullptr);
        return -1;
      }
    }
  }
  AudioProcessing* apm = shared_->audio_processing();
  // Tells the device whether gain control is on, except in fixed digital mode, where the call is
  // skipped. With the defaults above this is SetAGC(true). A failure is recorded but does not stop
  // Init().
  if (apm->GainMode() != AudioProcessing::kFixedDigital && adm->SetAGC(apm->GainEnabled()) != 0) {
    shared_->SetLastError(VE_AUDIO_DEVICE_MODULE_ERROR, kTraceError, "Init() failed to set default AGC mode in ADM 0");
  }
  // Set last, so that calls which test the flag are refused with VE_NOT_INITED until everything
  // they use is in place.
  return shared_->statistics().SetInitialized();
}

// Holds the engine lock while TerminateInternal() deletes channels. DeleteChannel() takes the same
// lock again, so it must allow a thread that holds it to enter once more.
int32_t VoEBaseImpl::Terminate() {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "Terminate()");
  ScopedLock guard(shared_->crit_sec());
  return TerminateInternal();
}

// Undoes Init() in reverse: channels first, then thread, device and processing module. Failed
// steps are recorded and the teardown goes on, so the return value reflects just the final change
// of state.
int32_t VoEBaseImpl::TerminateInternal() {
  Trace::Write(kTraceInfo, kTraceVoice, API_ID, "VoEBaseImpl::TerminateInternal()");
  // The ids are copied before the first deletion, because deleting changes the list. The count
  // goes in as the capacity of the array and comes back as the number of ids filled in.
  int32_t ids[ChannelManagerBase::kMaxNumberOfItems];
  int32_t count = ChannelManagerBase::kMaxNumberOfItems;
  shared_->channel_manager().GetChannelIds(ids, count);
  // Has to happen while the engine still counts as initialized, since DeleteChannel() refuses to
  // work otherwise.
  for (int32_t i = 0; i < count; ++i) DeleteChannel(ids[i]);

  ProcessThread* thread = shared_->process_thread();
  AudioDeviceModule* adm = shared_->audio_device();
  if (thread) {
    // The device is taken off the thread before the thread stops and before the device itself is
    // shut down.
    if (adm && thread->DeRegisterModule(adm) != 0) {
      shared_->SetLastError(VE_THREAD_ERROR, kTraceError, "TerminateInternal() failed to deregister ADM");
    }
    if (thread->Stop() != 0) {
      shared_->SetLastError(VE_THREAD_ERROR, kTraceError, "TerminateInternal() failed to stop module process thread");
    }
  }
  if (adm) {
    // Playout and recording stop before the callbacks are removed, and the callbacks are removed
    // before the device is terminated. The shared data gives up the device last, because every
    // step here still uses it.
    if (adm->StopPlayout() != 0) {
      shared_->SetLastError(VE_SOUNDCARD_ERROR, kTraceWarning, "TerminateInternal() failed to stop playout");
    }
    if (adm->StopRecording() != 0) {
      shared_->SetLastError(VE_SOUNDCARD_ERROR, kTraceWarning, "TerminateInternal() failed to stop recording");
    }
    if (adm->RegisterEventObserver(nullptr) != 0) {
      shared_->SetLastError(VE_AUDIO_DEVICE_MODULE_ERROR, kTraceWarning,
                            "TerminateInternal() failed to de-register event observer for the ADM");
    }
    if (adm->RegisterAudioCallback(nullptr) != 0) {
      shared_->SetLastError(VE_AUDIO_DEVICE_MODULE_ERROR, kTraceWarning,
                            "TerminateInternal() failed to de-register audio callback for the ADM");
    }
    if (adm->Terminate() != 0) {
      shared_->SetLastError(VE_AUDIO_DEVICE_MODULE_ERROR, kTraceError, "TerminateInternal() failed to terminate the ADM");
    }
    shared_->SetAudioDevice(nullptr);
  }
  if (shared_->audio_processing()) {
    if (shared_->transmit_mixer()) shared_->transmit_mixer()->SetAudioProcessingModule(nullptr);
    if (shared_->output_mixer()) shared_->output_mixer()->SetAudioProcessingModule(nullptr);
    shared_->SetAudioProcessing(nullptr);
  }
  // Cleared at the very end, after the channel deletions that depend on it.
  return shared_->statistics().SetUnInitialized();
}

// Needs neither the lock nor an initialized engine.
int32_t VoEBaseImpl::MaxNumOfChannels() {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "MaxNumOfChannels()");
  const int32_t maxNumOfChannels = shared_->channel_manager().MaxNumOfChannels();
  Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "MaxNumOfChannels() => %d", maxNumOfChannels);
  return maxNumOfChannels;
}

// Returns the new channel's id, or -1. A channel that was allocated but can't be connected to the
// engine or initialized is destroyed again, so a failed call leaves none behind.
int32_t VoEBaseImpl::CreateChannel() {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "CreateChannel()");
  ScopedLock guard(shared_->crit_sec());
  if (!shared_->statistics().Initialized()) {
    shared_->SetLastError(VE_NOT_INITED, kTraceError);
    return -1;
  }
  int32_t channelId = -1;
  if (!shared_->channel_manager().CreateChannel(channelId)) {
    shared_->SetLastError(VE_CHANNEL_NOT_CREATED, kTraceError, "CreateChannel() failed to allocate memory for channel");
    return -1;
  }
  // Destruction is put off with a flag so that the ScopedChannel in the block below has let go of
  // the channel before the manager destroys it.
  bool destroyChannel = false;
  {
    ScopedChannel sc(shared_->channel_manager(), channelId);
    Channel* channel = sc.ChannelPtr();
    if (!channel) {
      shared_->SetLastError(VE_CHANNEL_NOT_CREATED, kTraceError, "CreateChannel() failed to allocate memory for channel");
      return -1;
    }
    // Gives the channel the engine parts it works with, the current observer, which may be null,
    // and the lock that guards it. This must come before the channel's own Init().
    if (channel->SetEngineInformation(shared_->statistics(), *shared_->output_mixer(), *shared_->transmit_mixer(),
                                      *shared_->process_thread(), *shared_->audio_device(), voiceEngineObserverPtr_,
                                      callbackCritSect_) != 0) {
      destroyChannel = true;
      shared_->SetLastError(VE_CHANNEL_NOT_CREATED, kTraceError,
                            "CreateChannel() failed to associate engine and channel. Destroying channel.");
    } else if (channel->Init() != 0) {
      destroyChannel = true;
      shared_->SetLastError(VE_CHANNEL_NOT_CREATED, kTraceError,
                            "CreateChannel() failed to initialize channel. Destroying channel.");
    }
  }
  if (destroyChannel) {
    shared_->channel_manager().DestroyChannel(channelId);
    return -1;
  }
  Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "CreateChannel() => %d", channelId);
  return channelId;
}

// Destroys the channel first and then looks at whether the device is still needed. The stop
// helpers look at the channels that remain, so calling them earlier would count the one being
// deleted.
int32_t VoEBaseImpl::DeleteChannel(int32_t channel) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "DeleteChannel(channel=%d)", channel);
  ScopedLock guard(shared_->crit_sec());
  if (!shared_->statistics().Initialized()) {
    shared_->SetLastError(VE_NOT_INITED, kTraceError);
    return -1;
  }
  {
    // Serves only to check that the channel exists. The block ends before DestroyChannel(), so no
    // reference is held at that point.
    ScopedChannel sc(shared_->channel_manager(), channel);
    if (!sc.ChannelPtr()) {
      shared_->SetLastError(VE_CHANNEL_NOT_VALID, kTraceError, "DeleteChannel() failed to locate channel");
      return -1;
    }
  }
  if (shared_->channel_manager().DestroyChannel(channel) != 0) {
    shared_->SetLastError(VE_CHANNEL_NOT_VALID, kTraceError, "DeleteChannel() failed to destroy channel");
    return -1;
  }
  // The channel is already gone here, so a -1 from these two lines means that the device failed to
  // stop, not that the channel is still there.
  if (StopSendInternal() != 0) return -1;
  if (StopPlayoutInternal() != 0) return -1;
  return 0;
}

// Sets the ports and addresses on which a channel receives. Both addresses may be null, and since
// %s needs a real string, the trace has one form for each combination.
int32_t VoEBaseImpl::SetLocalReceiver(int32_t channel, int32_t port, int32_t RTCPport, const char* ipAddr,
                                      const char* multiCastAddr) {
  if (ipAddr && multiCastAddr) {
    Trace::Write(kTraceApiCall, kTraceVoice, API_ID,
                 "SetLocalReceiver(channel=%d, port=%d, RTCPport=%d, ipAddr=%s, multiCastAddr=%s)", channel, port,
                 RTCPport, ipAddr, multiCastAddr);
  } else if (ipAddr) {
    Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetLocalReceiver(channel=%d, port=%d, RTCPport=%d, ipAddr=%s)",
                 channel, port, RTCPport, ipAddr);
  } else if (multiCastAddr) {
    Trace::Write(kTraceApiCall, kTraceVoice, API_ID,
                 "SetLocalReceiver(channel=%d, port=%d, RTCPport=%d, multiCastAddr=%s)", channel, port, RTCPport,
                 multiCastAddr);
  } else {
    Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetLocalReceiver(channel=%d, port=%d, RTCPport=%d)", channel,
                 port, RTCPport);
  }
  ScopedLock guard(shared_->crit_sec());
  if (!shared_->statistics().Initialized()) {
    shared_->SetLastError(VE_NOT_INITED, kTraceError);
    return -1;
  }
  // The cast checks both ends at once: -1 turns into 4294967295 and is rejected along with 65536.
  // Port 0 passes.
  if (static_cast<uint32_t>(port) > 65535) {
    shared_->SetLastError(VE_INVALID_PORT_NMBR, kTraceError, "SetLocalReceiver() invalid RTP port");
    return -1;
  }
  if (RTCPport != -1 && (RTCPport < 0 || RTCPport > 65535)) {
    shared_->SetLastError(VE_INVALID_PORT_NMBR, kTraceError, "SetLocalReceiver() invalid RTCP port");
    return -1;
  }
  ScopedChannel sc(shared_->channel_manager(), channel);
  Channel* channelPtr = sc.ChannelPtr();
  if (!channelPtr) {
    shared_->SetLastError(VE_CHANNEL_NOT_VALID, kTraceError, "SetLocalReceiver() failed to locate channel");
    return -1;
  }
  // -1 means that the caller names no RTCP port, and the channel sees this as 0. An explicit 0
  // therefore has the same effect.
  const uint16_t rtcpPortUW16 = RTCPport == -1 ? 0 : static_cast<uint16_t>(RTCPport);
  return channelPtr->SetLocalReceiver(static_cast<uint16_t>(port), rtcpPortUW16, ipAddr, multiCastAddr);
}

// Sets where a channel sends to. The channel is looked up before the ports are checked, the
// opposite of SetLocalReceiver(), so a call with both a bad channel and a bad port reports
// VE_CHANNEL_NOT_VALID here and VE_INVALID_PORT_NMBR there.
int32_t VoEBaseImpl::SetSendDestination(int32_t channel, int32_t port, const char* ipaddr, int32_t sourcePort,
                                        int32_t RTCPport) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID,
               "SetSendDestination(channel=%d, port=%d, ipaddr=%s,sourcePort=%d, RTCPport=%d)", channel, port,
               ipaddr ? ipaddr : "", sourcePort, RTCPport);
  ScopedLock guard(shared_->crit_sec());
  if (!shared_->statistics().Initialized()) {
    shared_->SetLastError(VE_NOT_INITED, kTraceError);
    return -1;
  }
  ScopedChannel sc(shared_->channel_manager(), channel);
  Channel* channelPtr = sc.ChannelPtr();
  if (!channelPtr) {
    shared_->SetLastError(VE_CHANNEL_NOT_VALID, kTraceError, "SetSendDestination() failed to locate channel");
    return -1;
  }
  if (static_cast<uint32_t>(port) > 65535) {
    shared_->SetLastError(VE_INVALID_PORT_NMBR, kTraceError, "SetSendDestination() invalid RTP port");
    return -1;
  }
  if (RTCPport != -1 && (RTCPport < 0 || RTCPport > 65535)) {
    shared_->SetLastError(VE_INVALID_PORT_NMBR, kTraceError, "SetSendDestination() invalid RTCP port");
    return -1;
  }
  // -1 is accepted as well and is handed to the channel unchanged, unlike the RTCP port, whose -1
  // is turned into 0 below.
  if (sourcePort != -1 && (sourcePort < 0 || sourcePort > 65535)) {
    shared_->SetLastError(VE_INVALID_PORT_NMBR, kTraceError, "SetSendDestination() invalid source port");
    return -1;
  }
  if (RTCPport != -1) {
    Trace::Write(kTraceInfo, kTraceVoice, VoEId(shared_->instance_id(), channel),
                 "SetSendDestination() non default RTCP port %u will be utilized", static_cast<uint32_t>(RTCPport));
  }
  const uint16_t rtcpPortUW16 = RTCPport == -1 ? 0 : static_cast<uint16_t>(RTCPport);
  return channelPtr->SetSendDestination(port, ipaddr, sourcePort, rtcpPortUW16);
}

// Common path of the channel calls: checks that the engine is initialized, finds the channel and
// returns what op returns for it. The ScopedChannel lasts until op is done, so op may use the
// channel but must not keep the reference. It takes no engine lock; callers that start or stop
// something take it first, while the getters and plain settings go without.
template <class Op>
int32_t VoEBaseImpl::ForwardToChannel(int32_t channel, const char* name, Op op) {
  if (!shared_->statistics().Initialized()) {
    shared_->SetLastError(VE_NOT_INITED, kTraceError);
    return -1;
  }
  ScopedChannel sc(shared_->channel_manager(), channel);
  Channel* channelPtr = sc.ChannelPtr();
  if (!channelPtr) {
    char text[128];
    // snprintf cuts the text to the buffer, so a long name shortens the message and can't overrun
    // it.
    std::snprintf(text, sizeof(text), "%s() failed to locate channel", name);
    shared_->SetLastError(VE_CHANNEL_NOT_VALID, kTraceError, text);
    return -1;
  }
  return op(*channelPtr);
}

// The outputs are traced only after success, since they may be unset otherwise. ipAddr may be null
// in the trace code, which then leaves it out.
int32_t VoEBaseImpl::GetLocalReceiver(int32_t channel, int32_t& port, int32_t& RTCPport, char ipAddr[64]) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetLocalReceiver(channel=%d, ipAddr[]=?)", channel);
  return ForwardToChannel(channel, "GetLocalReceiver", [&](Channel& ch) {
    const int32_t result = ch.GetLocalReceiver(port, RTCPport, ipAddr);
    if (result == 0 && ipAddr) {
      Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "GetLocalReceiver() => port=%d, RTCPport=%d, ipAddr=%s",
                   port, RTCPport, ipAddr);
    } else if (result == 0) {
      Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "GetLocalReceiver() => port=%d, RTCPport=%d", port,
                   RTCPport);
    }
    return result;
  });
}

int32_t VoEBaseImpl::GetSendDestination(int32_t channel, int32_t& port, char ipAddr[64], int32_t& sourcePort,
                                        int32_t& RTCPport) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID,
               "GetSendDestination(channel=%d, ipAddr[]=?, sourcePort=?,RTCPport=?)", channel);
  return ForwardToChannel(channel, "GetSendDestination", [&](Channel& ch) {
    const int32_t result = ch.GetSendDestination(port, ipAddr, sourcePort, RTCPport);
    if (result == 0) {
      Trace::Write(kTraceStateInfo, kTraceVoice, API_ID,
                   "GetSendDestination() => port=%d, RTCPport=%d, ipAddr=%s, sourcePort=%d, RTCPport=%d", port,
                   RTCPport, ipAddr ? ipAddr : "", sourcePort, RTCPport);
    }
    return result;
  });
}

int32_t VoEBaseImpl::StartReceive(int32_t channel) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "StartReceive(channel=%d)", channel);
  ScopedLock guard(shared_->crit_sec());
  return ForwardToChannel(channel, "StartReceive", [](Channel& ch) { return ch.StartReceiving(); });
}

int32_t VoEBaseImpl::StopReceive(int32_t channel) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "StopReceive(channel=%d)", channel);
  ScopedLock guard(shared_->crit_sec());
  return ForwardToChannel(channel, "StopReceive", [](Channel& ch) { return ch.StopReceiving(); });
}

// Starts the shared device if needed and then the channel. A channel that is already playing
// returns 0 without touching the device.
int32_t VoEBaseImpl::StartPlayout(int32_t channel) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "StartPlayout(channel=%d)", channel);
  ScopedLock guard(shared_->crit_sec());
  return ForwardToChannel(channel, "StartPlayout", [this](Channel& ch) {
    if (ch.Playing()) return 0;
    if (StartPlayoutInternal() != 0) {
      // StartPlayoutInternal() merely traces its failures, so the last error is set here.
      shared_->SetLastError(VE_AUDIO_DEVICE_MODULE_ERROR, kTraceError, "StartPlayout() failed to start playout");
      return -1;
    }
    return ch.StartPlayout();
  });
}

// Stops the channel, then the device if no other channel is playing. With channels 0 and 1
// playing, StopPlayout(0) leaves the device running and StopPlayout(1) stops it.
int32_t VoEBaseImpl::StopPlayout(int32_t channel) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "StopPlayout(channel=%d)", channel);
  ScopedLock guard(shared_->crit_sec());
  const int32_t result = ForwardToChannel(channel, "StopPlayout", [this, channel](Channel& ch) {
    if (ch.StopPlayout() != 0) {
      // A channel that fails to stop causes a warning and the lambda still returns 0, so the
      // device check below is reached. A nonzero result here thus means an uninitialized engine or
      // an unknown channel.
      Trace::Write(kTraceWarning, kTraceVoice, API_ID, "StopPlayout() failed to stop playout for channel %d", channel);
    }
    return 0;
  });
  if (result != 0) return result;
  return StopPlayoutInternal();
}

// Mirrors StartPlayout() on the recording side: the shared device starts first, then the channel.
int32_t VoEBaseImpl::StartSend(int32_t channel) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "StartSend(channel=%d)", channel);
  ScopedLock guard(shared_->crit_sec());
  return ForwardToChannel(channel, "StartSend", [this](Channel& ch) {
    if (ch.Sending()) return 0;
    // The channel needs a way out before recording starts: either an external transport or sockets
    // set up for sending.
    if (!ch.ExternalTransport() && !ch.SendSocketsInitialized()) {
      shared_->SetLastError(VE_DESTINATION_NOT_INITED, kTraceError, "StartSend() must set send destination first");
      return -1;
    }
    if (StartSendInternal() != 0) {
      shared_->SetLastError(VE_AUDIO_DEVICE_MODULE_ERROR, kTraceError, "StartSend() failed to start recording");
      return -1;
    }
    return ch.StartSend();
  });
}

// Like StopPlayout(), a channel failure is a warning and the device is still checked afterwards.
// Recording goes on while another channel sends or the transmit mixer records the microphone.
int32_t VoEBaseImpl::StopSend(int32_t channel) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "StopSend(channel=%d)", channel);
  ScopedLock guard(shared_->crit_sec());
  const int32_t result = ForwardToChannel(channel, "StopSend", [this, channel](Channel& ch) {
    if (ch.StopSend() != 0) {
      Trace::Write(kTraceWarning, kTraceVoice, API_ID, "StopSend() failed to stop sending for channel %d", channel);
    }
    return 0;
  });
  if (result != 0) return result;
  return StopSendInternal();
}

// Capturing by reference is fine here and in the calls below, because ForwardToChannel() runs the
// lambda before it returns.
int32_t VoEBaseImpl::SetOnHoldStatus(int32_t channel, bool enable, int32_t mode) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetOnHoldStatus(channel=%d, enable=%d, mode=%d)", channel,
               enable, mode);
  return ForwardToChannel(channel, "SetOnHoldStatus", [&](Channel& ch) { return ch.SetOnHoldStatus(enable, mode); });
}

int32_t VoEBaseImpl::GetOnHoldStatus(int32_t channel, bool& enabled, int32_t& mode) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetOnHoldStatus(channel=%d, enabled=?, mode=?)", channel);
  return ForwardToChannel(channel, "GetOnHoldStatus", [&](Channel& ch) { return ch.GetOnHoldStatus(enabled, mode); });
}

int32_t VoEBaseImpl::SetJbufPlayoutMode(int32_t channel, int32_t mode) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetJbufPlayoutMode(channel=%i, mode=%i)", channel, mode);
  return ForwardToChannel(channel, "SetJbufPlayoutMode", [&](Channel& ch) { return ch.SetJbufPlayoutMode(mode); });
}

int32_t VoEBaseImpl::GetJbufPlayoutMode(int32_t channel, int32_t& mode) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetJbufPlayoutMode(channel=%i, mode=?)", channel);
  return ForwardToChannel(channel, "GetJbufPlayoutMode", [&](Channel& ch) { return ch.GetJbufPlayoutMode(mode); });
}

int32_t VoEBaseImpl::SetJbufBGNMode(int32_t channel, int32_t mode) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetJbufBGNMode(channel=%i, mode=%i)", channel, mode);
  return ForwardToChannel(channel, "SetJbufBGNMode", [&](Channel& ch) { return ch.SetJbufBGNMode(mode); });
}

int32_t VoEBaseImpl::GetJbufBGNMode(int32_t channel, int32_t& mode) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetJbufBGNMode(channel=%i, mode=?)", channel);
  return ForwardToChannel(channel, "GetJbufBGNMode", [&](Channel& ch) { return ch.GetJbufBGNMode(mode); });
}

// Writes the version text, at most 1024 bytes with its terminator, into the caller's buffer, which
// must be that large. The build time is that of compiling this source file. It works before Init()
// too.
int32_t VoEBaseImpl::GetVersion(char version[1024]) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetVersion(version=?)");
  if (!version) {
    shared_->SetLastError(VE_INVALID_ARGUMENT, kTraceError);
    return -1;
  }
  std::snprintf(version, 1024, "VoiceEngine 4.1.0\nBuild: svn:%s %s\nExternal recording and playout build\n",
                "Unavailable(issue687)", __DATE__ " " __TIME__);
  Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "GetVersion() =>");
  const char* line = version;
  // Traces the text line by line, each newline staying with its line. Lines over 180 characters
  // are split: 200 characters plus a newline give pieces of 180 and 21.
  while (*line) {
    const char* end = std::strchr(line, '\n');
    size_t length = end ? static_cast<size_t>(end - line) + 1 : std::strlen(line);
    if (length > 180) length = 180;
    char piece[181];
    std::memcpy(piece, line, length);
    piece[length] = '\0';
    Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "%s", piece);
    line += length;
  }
  return 0;
}

// Works without an initialized engine, so the reason for a failed Init() can be read.
int32_t VoEBaseImpl::LastError() {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "LastError()");
  const int32_t error = shared_->statistics().LastError();
  Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "LastError() => %d", error);
  return error;
}

// Starts the device for playout unless it already runs or playout is external. The device pointer
// is used without a null check, which relies on ForwardToChannel() having refused the call before
// Init() set it.
int32_t VoEBaseImpl::StartPlayoutInternal() {
  Trace::Write(kTraceInfo, kTraceVoice, API_ID, "VoEBaseImpl::StartPlayout()");
  AudioDeviceModule* adm = shared_->audio_device();
  if (adm->Playing() || shared_->ext_playout()) return 0;
  if (adm->InitPlayout() != 0) {
    Trace::Write(kTraceError, kTraceVoice, API_ID, "StartPlayout() failed to initialize playout");
    return -1;
  }
  if (adm->StartPlayout() != 0) {
    Trace::Write(kTraceError, kTraceVoice, API_ID, "StartPlayout() failed to start playout");
    return -1;
  }
  return 0;
}

// Stops the device once no channel is playing; one that still plays makes this return 0 with the
// device left on. It copes with a missing device and with an id whose channel has gone since the
// list was read.
int32_t VoEBaseImpl::StopPlayoutInternal() {
  Trace::Write(kTraceInfo, kTraceVoice, API_ID, "VoEBaseImpl::StopPlayout()");
  int32_t ids[ChannelManagerBase::kMaxNumberOfItems];
  int32_t count = ChannelManagerBase::kMaxNumberOfItems;
  shared_->channel_manager().GetChannelIds(ids, count);
  for (int32_t i = 0; i < count; ++i) {
    ScopedChannel sc(shared_->channel_manager(), ids[i]);
    if (sc.ChannelPtr() && sc.ChannelPtr()->Playing()) return 0;
  }
  AudioDeviceModule* adm = shared_->audio_device();
  if (adm && adm->StopPlayout() != 0) {
    shared_->SetLastError(VE_CANNOT_STOP_PLAYOUT, kTraceError, "StopPlayout() failed to stop playout");
    return -1;
  }
  return 0;
}

// The recording counterpart of StartPlayoutInternal(), with the same reliance on an initialized
// engine. Recording must be initialized before it is started, and failures are only traced, so the
// caller sets the last error.
int32_t VoEBaseImpl::StartSendInternal() {
  Trace::Write(kTraceInfo, kTraceVoice, API_ID, "VoEBaseImpl::StartSend()");
  AudioDeviceModule* adm = shared_->audio_device();
  if (adm->Recording() || shared_->ext_recording()) return 0;
  if (adm->InitRecording() != 0) {
    Trace::Write(kTraceError, kTraceVoice, API_ID, "StartSend() failed to initialize recording");
    return -1;
  }
  if (adm->StartRecording() != 0) {
    Trace::Write(kTraceError, kTraceVoice, API_ID, "StartSend() failed to start recording");
    return -1;
  }
  return 0;
}

int32_t VoEBaseImpl::StopSendInternal() {
  Trace::Write(kTraceInfo, kTraceVoice, API_ID, "VoEBaseImpl::StopSend()");
  TransmitMixer* transmit = shared_->transmit_mixer();
  // Recording the microphone in the transmit mixer needs the device too, so it keeps running for
  // that even with no channel sending.
  if (shared_->NumOfSendingChannels() > 0 || (transmit && transmit->IsRecordingMic())) return 0;
  AudioDeviceModule* adm = shared_->audio_device();
  if (adm && adm->StopRecording() != 0) {
    shared_->SetLastError(VE_CANNOT_STOP_RECORDING, kTraceError, "StopSend() failed to stop recording");
    return -1;
  }
  // Reached only once the device has stopped or there is none; if stopping fails, the mixer is
  // left as it is.
  if (transmit) transmit->StopSend();
  return 0;
}

}  // namespace vox
