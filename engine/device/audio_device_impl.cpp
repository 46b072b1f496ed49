/*
 * Forwards the voice engine's requests to one platform audio device, guarding them until the
 * module has been initialised. Create chooses and builds the device, then hands it the audio
 * buffer; Init brings the device up. Most queries read the device's answer into a local and copy
 * it out only on success. Channel counts, raw file recording and sample rate queries go to the
 * buffer instead. Process polls the device's trouble flags and passes them to the registered
 * observer, and the last Release stops the device and deletes the module.
 */
#include "engine/device/audio_device_impl.h"

#include <plat/clock.h>

#include "engine/coding/signal/signal_processing.h"
#include "engine/device/audio_device_core_win.h"
#include "engine/device/audio_device_dummy.h"
#include "engine/device/audio_device_generic.h"
#include "engine/device/audio_device_utility.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/trace.h"

// Leaves the calling method with -1 while the module is not initialised, so the device is not
// touched. The return is hidden in the macro: code above it, such as the entry trace in
// MicrophoneVolume, still runs, and code below it does not. The do/while (0) makes it a single
// statement that takes a semicolon.
#define CHECK_INITIALIZED() \
  do {                      \
    if (!initialized_) return -1; \
  } while (0)
// Bool methods need their own form: a returned -1 would convert to true, and Playing would then
// answer yes on an uninitialised module.
#define CHECK_INITIALIZED_BOOL() \
  do {                           \
    if (!initialized_) return false; \
  } while (0)

namespace vox {

// The two factories hand over ownership of the device. Their callers here treat null as failure.
AudioDeviceGeneric* CreateCoreAudioDevice(int32_t id);
AudioDeviceGeneric* CreateWaveDevice(int32_t id);

// A false answer sends CreatePlatformSpecificObjects to the Wave device, even when Core Audio was
// asked for by name.
bool AudioDeviceModuleImpl::CoreAudioIsSupported() { return AudioDeviceWindowsCore::CoreAudioIsSupported(); }

// Returns a module with its device chosen and the buffer attached, but not yet initialised; the
// caller still has to call Init. Returns null if the layer yields no device, as with
// kLinuxAlsaAudio, which is traced but has no branch that builds one.
AudioDeviceModule* AudioDeviceModuleImpl::Create(int32_t id, AudioLayer audioLayer) {
  auto* module = new RefCountedAudioDeviceModule(id, audioLayer);
  Trace::Write(kTraceDebug, kTraceAudioDevice, id, "%s", "vox::AudioDeviceModuleImpl::CheckPlatform");
  Trace::Write(kTraceDebug, kTraceAudioDevice, id, "current platform is WIN32");
  // The module is deleted directly instead of through Release, since nothing has been started that
  // would need stopping.
  if (module->CreatePlatformSpecificObjects() == -1) {
    delete module;
    return nullptr;
  }
  // Has to come after the device is created, because AttachAudioBuffer calls through device_
  // without a null check.
  module->AttachAudioBuffer();
  VoxSpl_Init();
  return module;
}

// Variant of Create for a device and utility the caller has already built. No platform check is
// made, and audioLayer is merely stored.
AudioDeviceModule* AudioDeviceModuleImpl::CreateWithDevice(int32_t id, AudioLayer audioLayer,
                                                           AudioDeviceGeneric* device, AudioDeviceUtility* utility) {
  auto* module = new RefCountedAudioDeviceModule(id, audioLayer);
  // Ownership passes to the module before the null check. If only one of the two is null, deleting
  // the module deletes the other as well, so the caller must not use or free either object after
  // this call, whatever it returns.
  module->device_ = device;
  module->utility_ = utility;
  if (!device || !utility) {
    delete module;
    return nullptr;
  }
  module->AttachAudioBuffer();
  VoxSpl_Init();
  return module;
}

// Leaves the choice of device to the two creation functions. The process timer starts at the
// current time, so the first Process call falls due 1000 ms after construction.
AudioDeviceModuleImpl::AudioDeviceModuleImpl(int32_t id, AudioLayer audioLayer)
    : critSectEventCb_(CriticalSection::Create()),
      critSectAudioCb_(CriticalSection::Create()),
      id_(id),
      platformAudioLayer_(audioLayer),
      lastProcessTime_(timeGetTime()) {
  Trace::Write(kTraceMemory, kTraceAudioDevice, id_, "%s created", "vox::AudioDeviceModuleImpl::AudioDeviceModuleImpl");
}

// Frees the device, the utility and both locks, all owned by the module. It does not stop a
// running device; Release does that through Shutdown before it deletes the object.
AudioDeviceModuleImpl::~AudioDeviceModuleImpl() {
  Trace::Write(kTraceMemory, kTraceAudioDevice, id_, "%s destroyed",
               "vox::AudioDeviceModuleImpl::~AudioDeviceModuleImpl");
  delete device_;
  delete utility_;
  delete critSectEventCb_;
  delete critSectAudioCb_;
}

// Brings the device to rest before the module is deleted. Does nothing if there is no device, if
// Init never succeeded, or if Terminate has already been called with success.
void AudioDeviceModuleImpl::Shutdown() {
  if (!device_ || !initialized_) return;
  // Each side is stopped only if it is running, and both come before Terminate, so the device is
  // not torn down with a stream still active.
  if (device_->Playing()) device_->StopPlayout();
  if (device_->Recording()) device_->StopRecording();
  // The flag follows the device: it is cleared only when the device reports 0.
  if (device_->Terminate() == 0) initialized_ = false;
}

// Gives up one reference and returns how many are left. After a return of 0 the object no longer
// exists and must not be used.
int32_t RefCountedAudioDeviceModule::Release() {
  // Kept in a local because count_ is gone once the object has deleted itself. With two
  // references, the first call returns 1 and leaves the module running, and the second returns 0
  // and destroys it.
  int32_t n = --count_;
  if (n == 0) {
    // The device's threads must not outlive the buffer they write to.
    Shutdown();
    delete this;
  }
  return n;
}

// Maps the requested layer to a device and a matching utility. Wave gives the Wave device, default
// and Core Audio give Core Audio or else Wave, and dummy gives the dummy pair; any other layer
// ends in -1. The members are assigned only at the end, when both objects exist, so a failure
// leaves them as they were.
int32_t AudioDeviceModuleImpl::CreatePlatformSpecificObjects() {
  Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "%s", "vox::AudioDeviceModuleImpl::CreatePlatformSpecificObjects");
  // Holds the layer as requested, since the fallback below overwrites platformAudioLayer_.
  const AudioLayer layer = platformAudioLayer_;
  // This switch only traces the request. An invalid value is not rejected here but further down,
  // where no device has been built for it.
  switch (layer) {
    case kPlatformDefaultAudio:
      Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: kPlatformDefaultAudio");
      break;
    case kWindowsWaveAudio:
      Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: kWindowsWaveAudio");
      break;
    case kWindowsCoreAudio:
      Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: kWindowsCoreAudio");
      break;
    case kLinuxAlsaAudio:
      Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: kLinuxAlsaAudio");
      break;
    case kDummyAudio:
      Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: kDummyAudio");
      break;
    default:
      Trace::Write(kTraceWarning, kTraceAudioDevice, id_, "output: INVALID");
      break;
  }
  AudioDeviceGeneric* device = nullptr;
  AudioDeviceUtility* utility = nullptr;
  if (layer == kWindowsWaveAudio) {
    device = CreateWaveDevice(id_);
    if (device) Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "Windows Wave APIs will be utilized");
  } else if (layer == kPlatformDefaultAudio || layer == kWindowsCoreAudio) {
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "attempting to use the Windows Core Audio APIs...");
    if (CoreAudioIsSupported()) {
      // The Wave fallback depends on the support test alone. If this factory returns null, Wave is
      // not tried and the method fails.
      device = CreateCoreAudioDevice(id_);
      if (device) Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "Windows Core Audio APIs will be utilized");
    } else {
      device = CreateWaveDevice(id_);
      // Records the layer really in use, so a request for kPlatformDefaultAudio or
      // kWindowsCoreAudio ends up stored as kWindowsWaveAudio.
      platformAudioLayer_ = kWindowsWaveAudio;
      Trace::Write(kTraceWarning, kTraceAudioDevice, id_,
                   "Windows Core Audio is *not* supported => Wave APIs will be utilized instead");
    }
  }
  // Made only when a Windows device exists, so the failure path for a null device has no utility
  // to free.
  if (device) utility = new AudioDeviceUtilityWindows(id_);
  // No earlier branch matches kDummyAudio, so device and utility are still null here and nothing
  // is overwritten.
  if (layer == kDummyAudio) {
    device = new AudioDeviceDummy();
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "Dummy Audio APIs will be utilized");
    utility = new AudioDeviceUtilityDummy();
  }
  if (!device) {
    Trace::Write(kTraceCritical, kTraceAudioDevice, id_,
                 "unable to create the platform specific audio device implementation");
    return -1;
  }
  if (!utility) {
    // The device is still held only by the local pointer, so the destructor would not free it.
    delete device;
    Trace::Write(kTraceCritical, kTraceAudioDevice, id_, "unable to create the platform specific audio device utility");
    return -1;
  }
  device_ = device;
  utility_ = utility;
  return 0;
}

// Gives the buffer the module's id and then gives the device a pointer to the buffer. The device
// does not own it; the module must keep the buffer alive for as long as the device may use it.
void AudioDeviceModuleImpl::AttachAudioBuffer() {
  Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "%s", "vox::AudioDeviceModuleImpl::AttachAudioBuffer");
  audioDeviceBuffer_.SetId(id_);
  device_->AttachAudioBuffer(&audioDeviceBuffer_);
}

// Changes the id that this module puts in its later trace lines. It does not need Init.
int32_t AudioDeviceModuleImpl::ChangeUniqueId(int32_t id) {
  id_ = id;
  return 0;
}

// Milliseconds until Process is due, zero or negative when it is overdue. With the last run at
// 5000, a call at 5300 gives 700 and a call at 6200 gives -200.
int32_t AudioDeviceModuleImpl::TimeUntilNextProcess() {
  const uint32_t now = timeGetTime();
  // The subtraction is unsigned and the cast comes last, so the result survives a wrap of the
  // 32-bit clock. With the last run at 4294967000 and now at 200, the sum wraps to 704 and the
  // result is 504, which matches the 496 ms that have passed.
  return static_cast<int32_t>(lastProcessTime_ + 1000 - now);
}

// Checks the four trouble flags of the device in turn, reports each one that is set to the
// observer, and clears it. Meant to be called about once a second, as TimeUntilNextProcess
// indicates, and it runs whether or not the module is initialised.
int32_t AudioDeviceModuleImpl::Process() {
  // Taken on entry, so time spent in the observer's callbacks counts towards the next interval.
  lastProcessTime_ = timeGetTime();
  // One row for each flag: how to read it, how to clear it, and what to report.
  struct Condition {
    bool (AudioDeviceGeneric::*pending)();
    void (AudioDeviceGeneric::*clear)();
    // Selects the callback and the enum. The code alone is not enough, because the two enums share
    // values: kPlayoutWarning and kPlayoutError are both 1.
    bool warning;
    int32_t code;
    const char* text;
  };
  // The order of the rows is the order of the reports: playout before recording, and the warning
  // before the error on each side.
  static const Condition kConditions[] = {
      {&AudioDeviceGeneric::PlayoutWarning, &AudioDeviceGeneric::ClearPlayoutWarning, true, kPlayoutWarning,
       "=> OnWarningIsReported(kPlayoutWarning)"},
      {&AudioDeviceGeneric::PlayoutError, &AudioDeviceGeneric::ClearPlayoutError, false, kPlayoutError,
       "=> OnErrorIsReported(kPlayoutError)"},
      {&AudioDeviceGeneric::RecordingWarning, &AudioDeviceGeneric::ClearRecordingWarning, true, kRecordingWarning,
       "=> OnWarningIsReported(kRecordingWarning)"},
      {&AudioDeviceGeneric::RecordingError, &AudioDeviceGeneric::ClearRecordingError, false, kRecordingError,
       "=> OnErrorIsReported(kRecordingError)"},
  };
  for (const Condition& c : kConditions) {
    // Read before the lock is taken, so a pass with no trouble never waits for the lock.
    if (!(device_->*c.pending)()) continue;
    // Held during the callback, so another thread cannot swap the observer halfway through. A slow
    // observer therefore holds up RegisterEventObserver.
    ScopedLock lock(critSectEventCb_);
    // Without an observer the condition is dropped silently: the clear below runs either way, so
    // an observer registered later does not hear about old trouble.
    if (eventObserver_) {
      Trace::Write(c.warning ? kTraceWarning : kTraceError, kTraceAudioDevice, id_, "%s", c.text);
      if (c.warning)
        eventObserver_->OnWarningIsReported(static_cast<DeviceWarningCode>(c.code));
      else
        eventObserver_->OnErrorIsReported(static_cast<DeviceErrorCode>(c.code));
    }
    (device_->*c.clear)();
  }
  return 0;
}

// Asks the device itself instead of using the stored platformAudioLayer_, and works before Init.
// The argument is written only if the device answers; the dummy device does not, so the call
// returns -1 there.
int32_t AudioDeviceModuleImpl::ActiveAudioLayer(AudioLayer& audioLayer) {
  AudioLayer layer = kPlatformDefaultAudio;
  if (device_->ActiveAudioLayer(layer) == -1) return -1;
  audioLayer = layer;
  switch (layer) {
    case kWindowsWaveAudio:
      Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: kWindowsWaveAudio");
      break;
    case kWindowsCoreAudio:
      Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: kWindowsCoreAudio");
      break;
    case kLinuxAlsaAudio:
      Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: kLinuxAlsaAudio");
      break;
    default:
      Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: NOT_SUPPORTED");
      break;
  }
  return 0;
}

// Holds 1 after a device name query was given a null name buffer. Later calls that succeed do not
// reset it.
int32_t AudioDeviceModuleImpl::LastError() { return lastError_; }

// Passing null unregisters. Because Process calls the observer under the same lock, a call from
// another thread waits for a running callback, and the old observer is not called again once this
// returns.
int32_t AudioDeviceModuleImpl::RegisterEventObserver(AudioDeviceObserver* eventCallback) {
  ScopedLock lock(critSectEventCb_);
  eventObserver_ = eventCallback;
  return 0;
}

// The lock keeps two registrations from overlapping. The transport is kept by the buffer, not by
// the module, and can be registered before Init.
int32_t AudioDeviceModuleImpl::RegisterAudioCallback(AudioTransport* audioCallback) {
  ScopedLock lock(critSectAudioCb_);
  audioDeviceBuffer_.RegisterAudioCallback(audioCallback);
  return 0;
}

// Brings up the utility and then the device. A repeated call returns 0 without touching either,
// and after a failure the flag stays false, so the call can be tried again.
int32_t AudioDeviceModuleImpl::Init() {
  if (initialized_) return 0;
  if (!utility_ || !device_) return -1;
  // The utility's result is not looked at; the device alone decides whether Init succeeds.
  utility_->Init();
  if (device_->Init() == -1) return -1;
  initialized_ = true;
  return 0;
}

// Returns 0 if there is nothing to terminate. If the device refuses, the module stays initialised
// and its calls keep working. Unlike Shutdown, this does not stop playout or recording first.
int32_t AudioDeviceModuleImpl::Terminate() {
  if (!initialized_) return 0;
  if (device_->Terminate() == -1) return -1;
  initialized_ = false;
  return 0;
}

// Reports the module's own flag, not the device's. The two can differ: the dummy device always
// says true, while its module says false until Init.
bool AudioDeviceModuleImpl::Initialized() {
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: %d", initialized_);
  return initialized_;
}

// A result of -1 means either that the module is not initialised or that the device failed, so
// callers must allow for a negative count.
int16_t AudioDeviceModuleImpl::PlayoutDevices() {
  CHECK_INITIALIZED();
  int16_t n = device_->PlayoutDevices();
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: #playout devices=%d", n);
  return n;
}

int16_t AudioDeviceModuleImpl::RecordingDevices() {
  CHECK_INITIALIZED();
  int16_t n = device_->RecordingDevices();
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: #recording devices=%d", n);
  return n;
}

// Both buffers must have room for 128 characters. The name is required, while guid may be null and
// is then passed on as null and left out of the trace.
int32_t AudioDeviceModuleImpl::PlayoutDeviceName(uint16_t index, char name[128], char guid[128]) {
  CHECK_INITIALIZED();
  if (!name) {
    // Only this kind of failure sets the error code; a device failure below returns -1 and leaves
    // it alone.
    lastError_ = 1;
    return -1;
  }
  if (device_->PlayoutDeviceName(index, name, guid) == -1) return -1;
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: name=%s", name);
  if (guid) Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: guid=%s", guid);
  return 0;
}

// Recording counterpart of PlayoutDeviceName, with the same rules for null buffers.
int32_t AudioDeviceModuleImpl::RecordingDeviceName(uint16_t index, char name[128], char guid[128]) {
  CHECK_INITIALIZED();
  if (!name) {
    lastError_ = 1;
    return -1;
  }
  if (device_->RecordingDeviceName(index, name, guid) == -1) return -1;
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: name=%s", name);
  if (guid) Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: guid=%s", guid);
  return 0;
}

// Prepares the buffer first and the device second. Only the device's result is returned.
int32_t AudioDeviceModuleImpl::InitPlayout() {
  CHECK_INITIALIZED();
  audioDeviceBuffer_.InitPlayout();
  return device_->InitPlayout();
}

// Same order as InitPlayout, for the capture side.
int32_t AudioDeviceModuleImpl::InitRecording() {
  CHECK_INITIALIZED();
  audioDeviceBuffer_.InitRecording();
  return device_->InitRecording();
}

// Reads into locals so that the caller's two values change together or not at all: on -1 both keep
// what they held before.
int32_t AudioDeviceModuleImpl::WaveOutVolume(uint16_t& volumeLeft, uint16_t& volumeRight) {
  CHECK_INITIALIZED();
  uint16_t left = 0, right = 0;
  if (device_->WaveOutVolume(left, right) == -1) return -1;
  volumeLeft = left;
  volumeRight = right;
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "outputs: volumeLeft=%u, volumeRight=%u", unsigned{left},
               unsigned{right});
  return 0;
}

// The trace comes before the initialisation check, so even a refused call is logged. The same
// holds for MaxMicrophoneVolume and the two delay queries.
int32_t AudioDeviceModuleImpl::MicrophoneVolume(uint32_t& volume) {
  Trace::Write(kTraceStream, kTraceAudioDevice, id_, "%s", "vox::AudioDeviceModuleImpl::MicrophoneVolume");
  CHECK_INITIALIZED();
  uint32_t value = 0;
  if (device_->MicrophoneVolume(value) == -1) return -1;
  volume = value;
  Trace::Write(kTraceStream, kTraceAudioDevice, id_, "output: volume=%u", value);
  return 0;
}

int32_t AudioDeviceModuleImpl::MaxMicrophoneVolume(uint32_t& maxVolume) {
  Trace::Write(kTraceStream, kTraceAudioDevice, id_, "%s", "vox::AudioDeviceModuleImpl::MaxMicrophoneVolume");
  CHECK_INITIALIZED();
  uint32_t value = 0;
  if (device_->MaxMicrophoneVolume(value) == -1) return -1;
  maxVolume = value;
  Trace::Write(kTraceStream, kTraceAudioDevice, id_, "output: maxVolume=%d", static_cast<int>(value));
  return 0;
}

// Switches the device first and the buffer second, so the buffer's channel count changes only once
// the device has accepted the mode.
int32_t AudioDeviceModuleImpl::SetStereoPlayout(bool enable) {
  CHECK_INITIALIZED();
  // The mode has to be chosen before InitPlayout; switching back to mono is refused as well once
  // playout is initialised.
  if (device_->PlayoutIsInitialized()) {
    Trace::Write(kTraceError, kTraceAudioDevice, id_, "unable to set stereo mode while playing side is initialized");
    return -1;
  }
  if (device_->SetStereoPlayout(enable) != 0) {
    Trace::Write(kTraceError, kTraceAudioDevice, id_, "stereo playout is not supported");
    return -1;
  }
  // True gives 2 channels and false gives 1.
  audioDeviceBuffer_.SetPlayoutChannels(enable ? 2 : 1);
  return 0;
}

// Must be called before InitRecording, for mono as well as stereo.
int32_t AudioDeviceModuleImpl::SetStereoRecording(bool enable) {
  CHECK_INITIALIZED();
  if (device_->RecordingIsInitialized()) {
    Trace::Write(kTraceError, kTraceAudioDevice, id_, "recording in stereo is not supported");
    return -1;
  }
  if (device_->SetStereoRecording(enable) == -1) {
    Trace::Write(kTraceError, kTraceAudioDevice, id_, "failed to enable stereo recording");
    return -1;
  }
  // Reached only after the device has accepted the mode, so a refusal leaves the buffer's channel
  // count unchanged.
  audioDeviceBuffer_.SetRecordingChannels(enable ? 2 : 1);
  return 0;
}

// The selection is stored in the buffer, not in the device. The device only has to be able to
// answer the stereo query; one that returns -1, like the dummy, makes the call fail.
int32_t AudioDeviceModuleImpl::SetRecordingChannel(StereoChannelSelect channel) {
  CHECK_INITIALIZED();
  bool stereo = false;
  if (device_->StereoRecording(stereo) == -1) {
    Trace::Write(kTraceError, kTraceAudioDevice, id_, "recording in stereo is not supported");
    return -1;
  }
  return audioDeviceBuffer_.SetRecordingChannel(channel);
}

// Reads the selection back from the buffer, so it needs no stereo support from the device.
int32_t AudioDeviceModuleImpl::RecordingChannel(StereoChannelSelect& channel) {
  CHECK_INITIALIZED();
  StereoChannelSelect value = kBothChannels;
  audioDeviceBuffer_.RecordingChannel(value);
  channel = value;
  return 0;
}

// Must be called before InitPlayout. The device's return value is passed on unchanged.
int32_t AudioDeviceModuleImpl::SetPlayoutBuffer(PlayoutBufferMode type, uint16_t sizeMS) {
  CHECK_INITIALIZED();
  if (device_->PlayoutIsInitialized()) {
    Trace::Write(kTraceError, kTraceAudioDevice, id_,
                 "unable to modify the playout buffer while playing side is initialized");
    return -1;
  }
  // Both ends of the range are allowed: 10 and 250 pass, 9 and 251 are refused. For any other mode
  // sizeMS is not checked and goes to the device as it is.
  if (type == kFixedPlayoutBuffer && (sizeMS < 10 || sizeMS > 250)) {
    Trace::Write(kTraceError, kTraceAudioDevice, id_, "size parameter is out of range");
    return -1;
  }
  int32_t ret = device_->SetPlayoutBuffer(type, sizeMS);
  if (ret == -1)
    Trace::Write(kTraceError, kTraceAudioDevice, id_, "failed to set the playout buffer (error: %d)", LastError());
  return ret;
}

// Mode and size are handed out as a pair; on failure neither argument is changed.
int32_t AudioDeviceModuleImpl::PlayoutBuffer(PlayoutBufferMode& type, uint16_t& sizeMS) {
  CHECK_INITIALIZED();
  PlayoutBufferMode t = kFixedPlayoutBuffer;
  uint16_t size = 0;
  if (device_->PlayoutBuffer(t, size) == -1) {
    Trace::Write(kTraceError, kTraceAudioDevice, id_, "failed to retrieve the buffer type and size");
    return -1;
  }
  type = t;
  sizeMS = size;
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: type=%u, sizeMS=%u", static_cast<unsigned>(t),
               unsigned{size});
  return 0;
}

// Delay in milliseconds as reported by the device. delayMS keeps its old value if the device
// cannot tell.
int32_t AudioDeviceModuleImpl::PlayoutDelay(uint16_t& delayMS) {
  Trace::Write(kTraceStream, kTraceAudioDevice, id_, "%s", "vox::AudioDeviceModuleImpl::PlayoutDelay");
  CHECK_INITIALIZED();
  uint16_t delay = 0;
  if (device_->PlayoutDelay(delay) == -1) {
    Trace::Write(kTraceError, kTraceAudioDevice, id_, "failed to retrieve the playout delay");
    return -1;
  }
  delayMS = delay;
  Trace::Write(kTraceStream, kTraceAudioDevice, id_, "output: delayMS=%u", unsigned{delay});
  return 0;
}

int32_t AudioDeviceModuleImpl::RecordingDelay(uint16_t& delayMS) {
  Trace::Write(kTraceStream, kTraceAudioDevice, id_, "%s", "vox::AudioDeviceModuleImpl::RecordingDelay");
  CHECK_INITIALIZED();
  uint16_t delay = 0;
  if (device_->RecordingDelay(delay) == -1) {
    Trace::Write(kTraceError, kTraceAudioDevice, id_, "failed to retrieve the recording delay");
    return -1;
  }
  delayMS = delay;
  Trace::Write(kTraceStream, kTraceAudioDevice, id_, "output: delayMS=%u", unsigned{delay});
  return 0;
}

// The buffer does the recording, so the device is not involved. A null file name is refused here
// and does not set the error code.
int32_t AudioDeviceModuleImpl::StartRawOutputFileRecording(const char* fileName) {
  CHECK_INITIALIZED();
  if (!fileName) return -1;
  return audioDeviceBuffer_.StartOutputFileRecording(fileName);
}

int32_t AudioDeviceModuleImpl::StopRawOutputFileRecording() {
  CHECK_INITIALIZED();
  return audioDeviceBuffer_.StopOutputFileRecording();
}

// Input counterpart of StartRawOutputFileRecording; the two are started and stopped separately.
int32_t AudioDeviceModuleImpl::StartRawInputFileRecording(const char* fileName) {
  CHECK_INITIALIZED();
  if (!fileName) return -1;
  return audioDeviceBuffer_.StartInputFileRecording(fileName);
}

int32_t AudioDeviceModuleImpl::StopRawInputFileRecording() {
  CHECK_INITIALIZED();
  return audioDeviceBuffer_.StopInputFileRecording();
}

// The rate comes from the buffer, not from the device.
int32_t AudioDeviceModuleImpl::RecordingSampleRate(uint32_t& samplesPerSec) {
  CHECK_INITIALIZED();
  uint32_t rate = audioDeviceBuffer_.RecordingSampleRate();
  // The buffer returns its rate as an unsigned number, so its failure value of -1 shows up as
  // 4294967295 and must be compared in that type. A rate of 0 would be passed on as valid.
  if (rate == static_cast<uint32_t>(-1)) {
    Trace::Write(kTraceError, kTraceAudioDevice, id_, "failed to retrieve the sample rate");
    return -1;
  }
  samplesPerSec = rate;
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: samplesPerSec=%u", rate);
  return 0;
}

// Treats the buffer's unsigned -1 as failure, as RecordingSampleRate does.
int32_t AudioDeviceModuleImpl::PlayoutSampleRate(uint32_t& samplesPerSec) {
  CHECK_INITIALIZED();
  uint32_t rate = audioDeviceBuffer_.PlayoutSampleRate();
  if (rate == static_cast<uint32_t>(-1)) {
    Trace::Write(kTraceError, kTraceAudioDevice, id_, "failed to retrieve the sample rate");
    return -1;
  }
  samplesPerSec = rate;
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: samplesPerSec=%u", rate);
  return 0;
}

// From here down to EnableBuiltInAEC the methods add only the initialisation check and return the
// device's own code unchanged.
int32_t AudioDeviceModuleImpl::SetPlayoutDeviceType(DefaultDeviceKind device) {
  CHECK_INITIALIZED();
  return device_->SetPlayoutDeviceType(device);
}

// The index is not compared with PlayoutDevices here; rejecting a bad one is up to the device.
int32_t AudioDeviceModuleImpl::SetPlayoutDevice(uint16_t index) {
  CHECK_INITIALIZED();
  return device_->SetPlayoutDevice(index);
}

int32_t AudioDeviceModuleImpl::SetRecordingDeviceType(DefaultDeviceKind device) {
  CHECK_INITIALIZED();
  return device_->SetRecordingDeviceType(device);
}

int32_t AudioDeviceModuleImpl::SetRecordingDevice(uint16_t index) {
  CHECK_INITIALIZED();
  return device_->SetRecordingDevice(index);
}

// Does not call InitPlayout by itself, so the caller has to do that first.
int32_t AudioDeviceModuleImpl::StartPlayout() {
  CHECK_INITIALIZED();
  return device_->StartPlayout();
}

int32_t AudioDeviceModuleImpl::StopPlayout() {
  CHECK_INITIALIZED();
  return device_->StopPlayout();
}

// Does not call InitRecording by itself, just as StartPlayout leaves InitPlayout to the caller.
int32_t AudioDeviceModuleImpl::StartRecording() {
  CHECK_INITIALIZED();
  return device_->StartRecording();
}

int32_t AudioDeviceModuleImpl::StopRecording() {
  CHECK_INITIALIZED();
  return device_->StopRecording();
}

int32_t AudioDeviceModuleImpl::SetAGC(bool enable) {
  CHECK_INITIALIZED();
  return device_->SetAGC(enable);
}

int32_t AudioDeviceModuleImpl::SetWaveOutVolume(uint16_t volumeLeft, uint16_t volumeRight) {
  CHECK_INITIALIZED();
  return device_->SetWaveOutVolume(volumeLeft, volumeRight);
}

int32_t AudioDeviceModuleImpl::InitSpeaker() {
  CHECK_INITIALIZED();
  return device_->InitSpeaker();
}

int32_t AudioDeviceModuleImpl::InitMicrophone() {
  CHECK_INITIALIZED();
  return device_->InitMicrophone();
}

// The volume is not clamped here. MinSpeakerVolume and MaxSpeakerVolume give the limits the device
// reports.
int32_t AudioDeviceModuleImpl::SetSpeakerVolume(uint32_t volume) {
  CHECK_INITIALIZED();
  return device_->SetSpeakerVolume(volume);
}

int32_t AudioDeviceModuleImpl::SetMicrophoneVolume(uint32_t volume) {
  CHECK_INITIALIZED();
  return device_->SetMicrophoneVolume(volume);
}

int32_t AudioDeviceModuleImpl::SetSpeakerMute(bool enable) {
  CHECK_INITIALIZED();
  return device_->SetSpeakerMute(enable);
}

int32_t AudioDeviceModuleImpl::SetMicrophoneMute(bool enable) {
  CHECK_INITIALIZED();
  return device_->SetMicrophoneMute(enable);
}

int32_t AudioDeviceModuleImpl::SetMicrophoneBoost(bool enable) {
  CHECK_INITIALIZED();
  return device_->SetMicrophoneBoost(enable);
}

// A device without its own version uses the one in AudioDeviceGeneric, which traces an error and
// returns -1.
int32_t AudioDeviceModuleImpl::EnableBuiltInAEC(bool enable) {
  CHECK_INITIALIZED();
  return device_->EnableBuiltInAEC(enable);
}

// In this group of bool queries false can also mean that the module is not initialised; callers
// who must tell the two apart should ask Initialized first.
bool AudioDeviceModuleImpl::PlayoutIsInitialized() {
  CHECK_INITIALIZED_BOOL();
  bool v = device_->PlayoutIsInitialized();
  return v;
}

bool AudioDeviceModuleImpl::RecordingIsInitialized() {
  CHECK_INITIALIZED_BOOL();
  bool v = device_->RecordingIsInitialized();
  return v;
}

bool AudioDeviceModuleImpl::Playing() {
  CHECK_INITIALIZED_BOOL();
  bool v = device_->Playing();
  return v;
}

bool AudioDeviceModuleImpl::Recording() {
  CHECK_INITIALIZED_BOOL();
  bool v = device_->Recording();
  return v;
}

bool AudioDeviceModuleImpl::AGC() {
  CHECK_INITIALIZED_BOOL();
  bool v = device_->AGC();
  return v;
}

// On a device that does not override this query, each call also writes an error to the trace.
bool AudioDeviceModuleImpl::BuiltInAECIsEnabled() {
  CHECK_INITIALIZED_BOOL();
  bool v = device_->BuiltInAECIsEnabled();
  return v;
}

bool AudioDeviceModuleImpl::SpeakerIsInitialized() {
  CHECK_INITIALIZED_BOOL();
  bool v = device_->SpeakerIsInitialized();
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: %d", v);
  return v;
}

bool AudioDeviceModuleImpl::MicrophoneIsInitialized() {
  CHECK_INITIALIZED_BOOL();
  bool v = device_->MicrophoneIsInitialized();
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: %d", v);
  return v;
}

// Two answers are kept apart: 0 with available false means the device cannot play, while -1 means
// the question could not be answered and available was not touched. The other availability queries
// below work in the same way.
int32_t AudioDeviceModuleImpl::PlayoutIsAvailable(bool& available) {
  CHECK_INITIALIZED();
  bool value = false;
  if (device_->PlayoutIsAvailable(value) == -1) {
    return -1;
  }
  available = value;
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: available=%d", static_cast<int>(value));
  return 0;
}

int32_t AudioDeviceModuleImpl::RecordingIsAvailable(bool& available) {
  CHECK_INITIALIZED();
  bool value = false;
  if (device_->RecordingIsAvailable(value) == -1) {
    return -1;
  }
  available = value;
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: available=%d", static_cast<int>(value));
  return 0;
}

int32_t AudioDeviceModuleImpl::SpeakerIsAvailable(bool& available) {
  CHECK_INITIALIZED();
  bool value = false;
  if (device_->SpeakerIsAvailable(value) == -1) {
    return -1;
  }
  available = value;
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: available=%d", static_cast<int>(value));
  return 0;
}

int32_t AudioDeviceModuleImpl::MicrophoneIsAvailable(bool& available) {
  CHECK_INITIALIZED();
  bool value = false;
  if (device_->MicrophoneIsAvailable(value) == -1) {
    return -1;
  }
  available = value;
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: available=%d", static_cast<int>(value));
  return 0;
}

// Concerns the volume control, which the device is asked about separately from the speaker itself
// in SpeakerIsAvailable.
int32_t AudioDeviceModuleImpl::SpeakerVolumeIsAvailable(bool& available) {
  CHECK_INITIALIZED();
  bool value = false;
  if (device_->SpeakerVolumeIsAvailable(value) == -1) {
    return -1;
  }
  available = value;
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: available=%d", static_cast<int>(value));
  return 0;
}

int32_t AudioDeviceModuleImpl::MicrophoneVolumeIsAvailable(bool& available) {
  CHECK_INITIALIZED();
  bool value = false;
  if (device_->MicrophoneVolumeIsAvailable(value) == -1) {
    return -1;
  }
  available = value;
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: available=%d", static_cast<int>(value));
  return 0;
}

int32_t AudioDeviceModuleImpl::SpeakerMuteIsAvailable(bool& available) {
  CHECK_INITIALIZED();
  bool value = false;
  if (device_->SpeakerMuteIsAvailable(value) == -1) {
    return -1;
  }
  available = value;
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: available=%d", static_cast<int>(value));
  return 0;
}

int32_t AudioDeviceModuleImpl::MicrophoneMuteIsAvailable(bool& available) {
  CHECK_INITIALIZED();
  bool value = false;
  if (device_->MicrophoneMuteIsAvailable(value) == -1) {
    return -1;
  }
  available = value;
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: available=%d", static_cast<int>(value));
  return 0;
}

int32_t AudioDeviceModuleImpl::MicrophoneBoostIsAvailable(bool& available) {
  CHECK_INITIALIZED();
  bool value = false;
  if (device_->MicrophoneBoostIsAvailable(value) == -1) {
    return -1;
  }
  available = value;
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: available=%d", static_cast<int>(value));
  return 0;
}

// Only asks the device; the current mode and the buffer's channel count stay as they are.
int32_t AudioDeviceModuleImpl::StereoPlayoutIsAvailable(bool& available) {
  CHECK_INITIALIZED();
  bool value = false;
  if (device_->StereoPlayoutIsAvailable(value) == -1) {
    return -1;
  }
  available = value;
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: available=%d", static_cast<int>(value));
  return 0;
}

int32_t AudioDeviceModuleImpl::StereoRecordingIsAvailable(bool& available) {
  CHECK_INITIALIZED();
  bool value = false;
  if (device_->StereoRecordingIsAvailable(value) == -1) {
    return -1;
  }
  available = value;
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: available=%d", static_cast<int>(value));
  return 0;
}

// The mute, boost and stereo state queries follow the same rule as the availability ones: enabled
// is written only when the device answers.
int32_t AudioDeviceModuleImpl::SpeakerMute(bool& enabled) {
  CHECK_INITIALIZED();
  bool value = false;
  if (device_->SpeakerMute(value) == -1) {
    return -1;
  }
  enabled = value;
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: enabled=%u", static_cast<unsigned>(value));
  return 0;
}

int32_t AudioDeviceModuleImpl::MicrophoneMute(bool& enabled) {
  CHECK_INITIALIZED();
  bool value = false;
  if (device_->MicrophoneMute(value) == -1) {
    return -1;
  }
  enabled = value;
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: enabled=%u", static_cast<unsigned>(value));
  return 0;
}

int32_t AudioDeviceModuleImpl::MicrophoneBoost(bool& enabled) {
  CHECK_INITIALIZED();
  bool value = false;
  if (device_->MicrophoneBoost(value) == -1) {
    return -1;
  }
  enabled = value;
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: enabled=%u", static_cast<unsigned>(value));
  return 0;
}

// Reports the device's mode, not the channel count that SetStereoPlayout stored in the buffer.
int32_t AudioDeviceModuleImpl::StereoPlayout(bool& enabled) {
  CHECK_INITIALIZED();
  bool value = false;
  if (device_->StereoPlayout(value) == -1) {
    return -1;
  }
  enabled = value;
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: enabled=%u", static_cast<unsigned>(value));
  return 0;
}

int32_t AudioDeviceModuleImpl::StereoRecording(bool& enabled) {
  CHECK_INITIALIZED();
  bool value = false;
  if (device_->StereoRecording(value) == -1) {
    return -1;
  }
  enabled = value;
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: enabled=%u", static_cast<unsigned>(value));
  return 0;
}

// The value is in the device's own units, to be read against the limits from MinSpeakerVolume and
// MaxSpeakerVolume.
int32_t AudioDeviceModuleImpl::SpeakerVolume(uint32_t& volume) {
  CHECK_INITIALIZED();
  uint32_t value = 0;
  if (device_->SpeakerVolume(value) == -1) {
    return -1;
  }
  volume = value;
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: volume=%u", static_cast<unsigned>(value));
  return 0;
}

int32_t AudioDeviceModuleImpl::MaxSpeakerVolume(uint32_t& maxVolume) {
  CHECK_INITIALIZED();
  uint32_t value = 0;
  if (device_->MaxSpeakerVolume(value) == -1) {
    return -1;
  }
  maxVolume = value;
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: maxVolume=%d", static_cast<int>(value));
  return 0;
}

int32_t AudioDeviceModuleImpl::MinSpeakerVolume(uint32_t& minVolume) {
  CHECK_INITIALIZED();
  uint32_t value = 0;
  if (device_->MinSpeakerVolume(value) == -1) {
    return -1;
  }
  minVolume = value;
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: minVolume=%u", static_cast<unsigned>(value));
  return 0;
}

int32_t AudioDeviceModuleImpl::MinMicrophoneVolume(uint32_t& minVolume) {
  CHECK_INITIALIZED();
  uint32_t value = 0;
  if (device_->MinMicrophoneVolume(value) == -1) {
    return -1;
  }
  minVolume = value;
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: minVolume=%u", static_cast<unsigned>(value));
  return 0;
}

// On failure stepSize keeps its old value, so a caller must not use it as an increment without
// testing the result.
int32_t AudioDeviceModuleImpl::SpeakerVolumeStepSize(uint16_t& stepSize) {
  CHECK_INITIALIZED();
  uint16_t value = 0;
  if (device_->SpeakerVolumeStepSize(value) == -1) {
    Trace::Write(kTraceError, kTraceAudioDevice, id_, "failed to retrieve the speaker-volume step size");
    return -1;
  }
  stepSize = value;
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: stepSize=%u", static_cast<unsigned>(value));
  return 0;
}

int32_t AudioDeviceModuleImpl::MicrophoneVolumeStepSize(uint16_t& stepSize) {
  CHECK_INITIALIZED();
  uint16_t value = 0;
  if (device_->MicrophoneVolumeStepSize(value) == -1) {
    return -1;
  }
  stepSize = value;
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: stepSize=%u", static_cast<unsigned>(value));
  return 0;
}

// Number of render underruns counted in the buffer, available only while the device reports Core
// Audio as its active layer.
int32_t AudioDeviceModuleImpl::RenderUnderruns(uint32_t& count) {
  CHECK_INITIALIZED();
  // Unlike in the other getters, the output is changed before the outcome is known: on any layer
  // but Core Audio the caller gets -1 and a count of 0. An uninitialised module returns earlier
  // and leaves count alone.
  count = 0;
  // Only the Core Audio render thread counts them.
  AudioLayer layer = kPlatformDefaultAudio;
  // Asks the device, so a module that fell back to Wave is judged by what it really uses.
  if (device_->ActiveAudioLayer(layer) == -1 || layer != kWindowsCoreAudio) return -1;
  count = audioDeviceBuffer_.RenderUnderruns();
  return 0;
}

// A device that cannot measure its load, such as the dummy, gives -1 and leaves load unchanged.
int32_t AudioDeviceModuleImpl::CPULoad(uint16_t& load) {
  CHECK_INITIALIZED();
  uint16_t value = 0;
  if (device_->CPULoad(value) == -1) {
    Trace::Write(kTraceError, kTraceAudioDevice, id_, "failed to retrieve the CPU load");
    return -1;
  }
  load = value;
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "output: load=%u", static_cast<unsigned>(value));
  return 0;
}

// Reduces the device's result to 0 or -1, so a nonzero code such as 3 reaches the caller as -1.
// The four methods below do the same.
int32_t AudioDeviceModuleImpl::SetRecordingSampleRate(uint32_t samplesPerSec) {
  CHECK_INITIALIZED();
  return device_->SetRecordingSampleRate(samplesPerSec) == 0 ? 0 : -1;
}

int32_t AudioDeviceModuleImpl::SetPlayoutSampleRate(uint32_t samplesPerSec) {
  CHECK_INITIALIZED();
  return device_->SetPlayoutSampleRate(samplesPerSec) == 0 ? 0 : -1;
}

int32_t AudioDeviceModuleImpl::SetLoudspeakerStatus(bool enable) {
  CHECK_INITIALIZED();
  return device_->SetLoudspeakerStatus(enable) == 0 ? 0 : -1;
}

// Hands the caller's variable straight to the device instead of going through a local, so after a
// failure its value depends on the device. The AudioDeviceGeneric version leaves it alone.
int32_t AudioDeviceModuleImpl::GetLoudspeakerStatus(bool& enabled) {
  CHECK_INITIALIZED();
  return device_->GetLoudspeakerStatus(enabled) == 0 ? 0 : -1;
}

// Changes no module state itself: the initialised flag, the observer and the buffer settings are
// not reset here.
int32_t AudioDeviceModuleImpl::ResetAudioDevice() {
  CHECK_INITIALIZED();
  return device_->ResetAudioDevice() == 0 ? 0 : -1;
}
}  // namespace vox
