/*
 * Lets a client choose the audio layer, list, name and switch sound devices, read CPU load and
 * control the built-in echo canceller, mainly by forwarding to the audio device module held in the
 * shared data. The usual path through a method is to trace the call, check that the engine is
 * initialized, ask the module, then either record a last error and return -1 or fill the output
 * argument and return 0. The audio layer has to be chosen before initialization, while the device
 * calls need it done first. Switching a device is the one operation that takes the shared lock,
 * since it stops, reconfigures and restarts a running stream.
 */
#include "engine/voice/voe_hardware_impl.h"

#include <cstdio>
#include <cstring>

#include "engine/device/audio_device.h"
#include "engine/voice/cpu_windows.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/shared_data.h"
#include "engine/voice/trace.h"
#include "engine/voice/voe_channel_call.h"
#include "engine/voice/voe_errors.h"
#include "engine/voice/voice_engine_impl.h"

namespace vox {

// Expands to an expression that reads shared_, so it works only inside members of a class that has
// that field.
#define API_ID VoEId(shared_->instance_id(), -1)

namespace {

constexpr size_t kDeviceTextSize = 128;
// Gives layer number 4 a typed value, so SetAudioDeviceLayer() can store it and KnownLayer()
// accepts it on the way back.
constexpr AudioLayer kFurtherAudioLayer = static_cast<AudioLayer>(4);

// The range must stay in step with the switch in SetAudioDeviceLayer(): a layer added there but
// not here could be stored, yet GetAudioDeviceLayer() would treat it as unknown.
bool KnownLayer(int32_t layer) { return layer >= 0 && layer <= 4; }

}  // namespace

// The downcast is unchecked, so the pointer must really refer to a VoiceEngineImpl. That object
// itself implements the hardware interface, so no new object is made; each successful call adds
// one reference, which the caller has to balance. A null engine yields null and no reference.
VoEHardware* VoEHardware::GetInterface(VoiceEngine* voiceEngine) {
  if (!voiceEngine) return nullptr;
  VoiceEngineImpl* engine = static_cast<VoiceEngineImpl*>(voiceEngine);
  engine->AddRef();
  return engine;
}

// Keeps a plain pointer to the shared data, which this class does not delete. The CPU monitor from
// Create() is owned here and may be null; GetSystemCPULoad() tests for that.
VoEHardwareImpl::VoEHardwareImpl(SharedData* shared) : shared_(shared), cpu_(CpuWindows::Create()) {
  Trace::Write(kTraceMemory, kTraceVoice, API_ID, "VoEHardwareImpl() - ctor");
}

VoEHardwareImpl::~VoEHardwareImpl() {
  // The trace macro reads shared_, so the shared data must still be alive when this destructor
  // runs.
  Trace::Write(kTraceMemory, kTraceVoice, API_ID, "~VoEHardwareImpl() - dtor");
  delete cpu_;
}

// Stores the choice for later use; no device is touched here. Once the engine is initialized the
// call is refused with VE_ALREADY_INITED and the stored layer stays as it was.
int32_t VoEHardwareImpl::SetAudioDeviceLayer(int32_t audioLayer) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetAudioDeviceLayer(audioLayer=%d)", audioLayer);
  if (shared_->statistics().Initialized()) {
    shared_->SetLastError(VE_ALREADY_INITED, kTraceError);
    return -1;
  }
  AudioLayer layer = kPlatformDefaultAudio;
  switch (audioLayer) {
    case 1:
      layer = kWindowsWaveAudio;
      break;
    case 2:
      layer = kWindowsCoreAudio;
      break;
    case 3:
      layer = kLinuxAlsaAudio;
      break;
    case 4:
      layer = kFurtherAudioLayer;
      break;
    // Any number outside 1 to 4 falls back to the platform default instead of failing, so 0, -1
    // and 9 all give the same result and return 0.
    default:
      layer = kPlatformDefaultAudio;
      break;
  }
  shared_->set_audio_device_layer(layer);
  return 0;
}

int32_t VoEHardwareImpl::GetAudioDeviceLayer(int32_t& audioLayer) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetAudioDeviceLayer(devices=?)");
  AudioLayer activeLayer = kPlatformDefaultAudio;
  // With a module present, the layer it is actually using is reported. Before one exists, the
  // answer is the value last stored in the shared data.
  if (shared_->audio_device()) {
    if (shared_->audio_device()->ActiveAudioLayer(activeLayer) != 0) {
      shared_->SetLastError(VE_AUDIO_DEVICE_LAYER_ERROR, kTraceError, "  Audio Device error");
      return -1;
    }
  } else {
    activeLayer = shared_->audio_device_layer();
  }
  if (!KnownLayer(activeLayer)) {
    shared_->SetLastError(VE_AUDIO_DEVICE_LAYER_ERROR, kTraceError, "  unknown audio layer");
  } else {
    audioLayer = activeLayer;
  }
  Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "  Output: audioLayer=%d", audioLayer);
  return 0;
}

int32_t VoEHardwareImpl::GetNumOfRecordingDevices(int32_t& devices) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetNumOfRecordingDevices(devices=?)");
  // The lines after this check dereference audio_device() with no null test of their own, so the
  // check has to come first here and in the methods below.
  if (!CheckInitialized(shared_)) return -1;
  devices = shared_->audio_device()->RecordingDevices();
  Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "  Output: devices=%d", devices);
  return 0;
}

int32_t VoEHardwareImpl::GetNumOfPlayoutDevices(int32_t& devices) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetNumOfPlayoutDevices(devices=?)");
  if (!CheckInitialized(shared_)) return -1;
  devices = shared_->audio_device()->PlayoutDevices();
  Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "  Output: devices=%d", devices);
  return 0;
}

// Shared body of the two public name getters; the flag picks both the module call and the method
// name used in traces and errors. The name buffer is required and the GUID buffer is optional.
// Both caller buffers are left untouched on failure.
int32_t VoEHardwareImpl::GetDeviceName(bool recording, int32_t index, char strNameUTF8[128],
                                       char strGuidUTF8[128]) {
  const char* kind = recording ? "GetRecordingDeviceName" : "GetPlayoutDeviceName";
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "%s(index=%d)", kind, index);
  if (!CheckInitialized(shared_)) return -1;
  // The longest message is the 22-character "GetRecordingDeviceName" plus 28 more characters, 50
  // in all, so it fits; snprintf would cut off a longer one.
  char text[96];
  if (!strNameUTF8) {
    std::snprintf(text, sizeof(text), "%s() invalid argument", kind);
    shared_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, text);
    return -1;
  }
  // The module writes into buffers of its own; what reaches the caller is
  // always terminated within its 128 bytes.
  char name[kDeviceTextSize] = {};
  // Zero-filled so that if the module writes no GUID, the caller receives an empty string and not
  // stack contents.
  char guid[kDeviceTextSize] = {};
  const uint16_t deviceIndex = static_cast<uint16_t>(index);
  const int32_t result = recording ? shared_->audio_device()->RecordingDeviceName(deviceIndex, name, guid)
                                   : shared_->audio_device()->PlayoutDeviceName(deviceIndex, name, guid);
  // The sign is tested on the original index because the cast hides it: -1 becomes 65535 as a
  // uint16_t.
  if (index < 0 || result != 0) {
    std::snprintf(text, sizeof(text), "%s() failed to get device name", kind);
    shared_->SetLastError(VE_CANNOT_GET_DEVICE_NAME, kTraceError, text);
    return -1;
  }
  name[kDeviceTextSize - 1] = '\0';
  guid[kDeviceTextSize - 1] = '\0';
  // Copies only the text and its terminator, so bytes beyond that in the caller's buffer keep
  // their old values.
  std::memcpy(strNameUTF8, name, std::strlen(name) + 1);
  Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "  Output: strNameUTF8=%s", strNameUTF8);
  if (strGuidUTF8) {
    std::memcpy(strGuidUTF8, guid, std::strlen(guid) + 1);
    Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "  Output: strGuidUTF8=%s", strGuidUTF8);
  }
  return 0;
}

int32_t VoEHardwareImpl::GetRecordingDeviceName(int32_t index, char strNameUTF8[128], char strGuidUTF8[128]) {
  return GetDeviceName(true, index, strNameUTF8, strGuidUTF8);
}

int32_t VoEHardwareImpl::GetPlayoutDeviceName(int32_t index, char strNameUTF8[128], char strGuidUTF8[128]) {
  return GetDeviceName(false, index, strNameUTF8, strGuidUTF8);
}

int32_t VoEHardwareImpl::GetRecordingDeviceStatus(bool& isAvailable) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetRecordingDeviceStatus()");
  if (!CheckInitialized(shared_)) return -1;
  // The module fills a local, and the caller's variable is assigned only on success, so a failed
  // query leaves it unchanged. GetPlayoutDeviceStatus() works the same way.
  bool available = false;
  if (shared_->audio_device()->RecordingIsAvailable(available) != 0) {
    shared_->SetLastError(VE_REC_UNDEFINED_SC_ERR, kTraceError, "  Audio Device error");
    return -1;
  }
  isAvailable = available;
  Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "  Output: isAvailable = %d)", isAvailable);
  return 0;
}

int32_t VoEHardwareImpl::GetPlayoutDeviceStatus(bool& isAvailable) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetPlayoutDeviceStatus()");
  if (!CheckInitialized(shared_)) return -1;
  bool available = false;
  if (shared_->audio_device()->PlayoutIsAvailable(available) != 0) {
    shared_->SetLastError(VE_PLAY_UNDEFINED_SC_ERR, kTraceError, "  Audio Device error");
    return -1;
  }
  isAvailable = available;
  Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "  Output: isAvailable = %d)", isAvailable);
  return 0;
}

// Switches the capture device in a fixed order: stop if running, select the channel, select the
// device, open the microphone, set stereo or mono, then restart. Failing to stop, to select the
// device or to restart ends the call with -1; channel, microphone and stereo problems are only
// recorded as warnings.
int32_t VoEHardwareImpl::SetRecordingDevice(int32_t index, int32_t recordingChannel) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetRecordingDevice(index=%d, recordingChannel=%d)", index,
               recordingChannel);
  // Held until return, so other code taking the same lock cannot run between the stop and the
  // restart.
  ScopedLock guard(shared_->crit_sec());
  if (!CheckInitialized(shared_)) return -1;
  AudioDeviceModule* adm = shared_->audio_device();
  bool isRecording = false;
  if (adm->Recording()) {
    Trace::Write(kTraceInfo, kTraceVoice, API_ID,
                 "SetRecordingDevice() device is modified while recording is active...");
    // Remembered because Recording() can no longer tell, after the stop, whether capture has to be
    // restored at the end.
    isRecording = true;
    if (adm->StopRecording() == -1) {
      shared_->SetLastError(VE_AUDIO_DEVICE_MODULE_ERROR, kTraceError, "SetRecordingDevice() unable to stop recording");
      return -1;
    }
  }
  // 0 selects left, 1 selects right, and any other value, such as -1 or 2, selects both.
  const StereoChannelSelect channelSelect =
      recordingChannel == 0 ? kLeftChannel : (recordingChannel == 1 ? kRightChannel : kBothChannels);
  if (adm->SetRecordingChannel(channelSelect) != 0) {
    shared_->SetLastError(VE_AUDIO_DEVICE_MODULE_ERROR, kTraceWarning,
                          "SetRecordingChannel() unable to set the recording channel");
  }
  int32_t result = 0;
  // Two negative values are reserved: -1 asks for the default communication device and -2 for the
  // default device. Anything else is taken as a device number.
  if (index == -1) {
    result = adm->SetRecordingDeviceType(kDefaultCommunicationDevice);
  } else if (index == -2) {
    result = adm->SetRecordingDeviceType(kDefaultDevice);
  } else {
    // The range is checked before narrowing, since 70000 would otherwise wrap to 4464 and select a
    // different device. An index such as -3 also fails here without reaching the module.
    result = (index < 0 || index > 0xFFFF) ? -1 : adm->SetRecordingDevice(static_cast<uint16_t>(index));
  }
  if (result != 0) {
    shared_->SetLastError(VE_AUDIO_DEVICE_MODULE_ERROR, kTraceError,
                          "SetRecordingDevice() unable to set the recording device");
    return -1;
  }
  if (adm->InitMicrophone() == -1) {
    shared_->SetLastError(VE_CANNOT_ACCESS_MIC_VOL, kTraceWarning, "SetRecordingDevice() cannot access microphone");
  }
  // Starts as false so that mono is requested if the query fails without writing a value.
  bool available = false;
  if (adm->StereoRecordingIsAvailable(available) != 0) {
    shared_->SetLastError(VE_SOUNDCARD_ERROR, kTraceWarning,
                          "StereoRecordingIsAvailable() failed to query stereo recording");
  }
  if (adm->SetStereoRecording(available) != 0) {
    shared_->SetLastError(VE_SOUNDCARD_ERROR, kTraceWarning, "SetRecordingDevice() failed to set mono recording mode");
  }
  // Capture is restarted only if it was running on entry and external recording is not in use.
  // Initialization has to succeed before the start is attempted.
  if (isRecording && !shared_->ext_recording()) {
    Trace::Write(kTraceInfo, kTraceVoice, API_ID, "SetRecordingDevice() recording is now being restored...");
    if (adm->InitRecording() != 0) {
      Trace::Write(kTraceError, kTraceVoice, API_ID, "SetRecordingDevice() failed to initialize recording");
      return -1;
    }
    if (adm->StartRecording() != 0) {
      Trace::Write(kTraceError, kTraceVoice, API_ID, "SetRecordingDevice() failed to start recording");
      return -1;
    }
  }
  return 0;
}

// Playout counterpart of SetRecordingDevice(), with the same lock, the same meaning for -1 and -2
// and the same stop-then-restore pattern, but without a channel choice.
int32_t VoEHardwareImpl::SetPlayoutDevice(int32_t index) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetPlayoutDevice(index=%d)", index);
  ScopedLock guard(shared_->crit_sec());
  if (!CheckInitialized(shared_)) return -1;
  AudioDeviceModule* adm = shared_->audio_device();
  bool isPlaying = false;
  if (adm->Playing()) {
    Trace::Write(kTraceInfo, kTraceVoice, API_ID, "SetPlayoutDevice() device is modified while playout is active...");
    isPlaying = true;
    if (adm->StopPlayout() == -1) {
      shared_->SetLastError(VE_AUDIO_DEVICE_MODULE_ERROR, kTraceError, "SetPlayoutDevice() unable to stop playout");
      return -1;
    }
  }
  int32_t result = 0;
  if (index == -1) {
    result = adm->SetPlayoutDeviceType(kDefaultCommunicationDevice);
  } else if (index == -2) {
    result = adm->SetPlayoutDeviceType(kDefaultDevice);
  } else {
    // Same range rule as for recording: only 0 to 65535 is passed on as a device number.
    result = (index < 0 || index > 0xFFFF) ? -1 : adm->SetPlayoutDevice(static_cast<uint16_t>(index));
  }
  if (result != 0) {
    shared_->SetLastError(VE_SOUNDCARD_ERROR, kTraceError, "SetPlayoutDevice() unable to set the playout device");
    return -1;
  }
  if (adm->InitSpeaker() == -1) {
    shared_->SetLastError(VE_CANNOT_ACCESS_SPEAKER_VOL, kTraceWarning, "SetPlayoutDevice() cannot access speaker");
  }
  bool available = false;
  adm->StereoPlayoutIsAvailable(available);
  if (adm->SetStereoPlayout(available) != 0) {
    shared_->SetLastError(VE_SOUNDCARD_ERROR, kTraceWarning, "SetPlayoutDevice() failed to set stereo playout mode");
  }
  // Playout that was idle on entry stays idle, and with external playout enabled the device is not
  // restarted.
  if (isPlaying && !shared_->ext_playout()) {
    Trace::Write(kTraceInfo, kTraceVoice, API_ID, "SetPlayoutDevice() playout is now being restored...");
    if (adm->InitPlayout() != 0) {
      Trace::Write(kTraceError, kTraceVoice, API_ID, "SetPlayoutDevice() failed to initialize playout");
      return -1;
    }
    if (adm->StartPlayout() != 0) {
      Trace::Write(kTraceError, kTraceVoice, API_ID, "SetPlayoutDevice() failed to start playout");
      return -1;
    }
  }
  return 0;
}

// Takes its figure from the audio device module, whereas GetSystemCPULoad() asks the CPU monitor
// owned by this object.
int32_t VoEHardwareImpl::GetCPULoad(int32_t& loadPercent) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetCPULoad()");
  if (!CheckInitialized(shared_)) return -1;
  uint16_t load = 0;
  if (shared_->audio_device()->CPULoad(load) != 0) {
    shared_->SetLastError(VE_CPU_INFO_ERROR, kTraceError, "  error getting system CPU load");
    return -1;
  }
  loadPercent = static_cast<int32_t>(load);
  Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "  Output: loadPercent = %d", loadPercent);
  return 0;
}

int32_t VoEHardwareImpl::GetSystemCPULoad(int32_t& loadPercent) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetSystemCPULoad(loadPercent=?)");
  if (!CheckInitialized(shared_)) return -1;
  // Without a monitor the feature is reported as unsupported, which keeps it apart from a reading
  // that failed.
  if (!cpu_) {
    shared_->SetLastError(VE_FUNC_NOT_SUPPORTED, kTraceError, "  no support for getting system CPU load");
    return -1;
  }
  const int32_t load = cpu_->CpuUsage();
  // A negative reading signals failure, so loadPercent is written only with values of zero or
  // more.
  if (load < 0) {
    shared_->SetLastError(VE_CPU_INFO_ERROR, kTraceError, "  error getting system CPU load");
    return -1;
  }
  loadPercent = load;
  Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "  Output: loadPercent = %d", loadPercent);
  return 0;
}

// Never succeeds: an initialized engine gets VE_FUNC_NOT_SUPPORTED as its last error, and the
// result is -1 either way. AudioDeviceControl() and SetLoudspeakerStatus() follow the same
// pattern.
int32_t VoEHardwareImpl::ResetAudioDevice() {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "ResetAudioDevice()");
  if (!CheckInitialized(shared_)) return -1;
  shared_->SetLastError(VE_FUNC_NOT_SUPPORTED, kTraceError, "  no support for resetting sound device");
  return -1;
}

int32_t VoEHardwareImpl::AudioDeviceControl(int32_t par1, int32_t par2, int32_t par3) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "AudioDeviceControl(%i, %i, %i)", par1, par2, par3);
  if (!CheckInitialized(shared_)) return -1;
  shared_->SetLastError(VE_FUNC_NOT_SUPPORTED, kTraceError, "  no support for resetting sound device");
  return -1;
}

int32_t VoEHardwareImpl::SetLoudspeakerStatus(bool enable) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetLoudspeakerStatus(enable=%i)", enable);
  if (!CheckInitialized(shared_)) return -1;
  shared_->SetLastError(VE_FUNC_NOT_SUPPORTED, kTraceError, "  no support for setting loudspeaker status");
  return -1;
}

// Fails whether or not the engine is initialized, and the unnamed reference is never written, so
// callers must not read a status from it.
int32_t VoEHardwareImpl::GetLoudspeakerStatus(bool&) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetLoudspeakerStatus()");
  shared_->SetLastError(VE_FUNC_NOT_SUPPORTED, kTraceError, "  no support for setting loudspeaker status");
  return -1;
}

int32_t VoEHardwareImpl::EnableBuiltInAEC(bool enable) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "vox::VoEHardwareImpl::EnableBuiltInAEC");
  if (!CheckInitialized(shared_)) return -1;
  // The module's result goes straight back to the caller, and no last error is recorded here if it
  // fails.
  return shared_->audio_device()->EnableBuiltInAEC(enable);
}

bool VoEHardwareImpl::BuiltInAECIsEnabled() {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "vox::VoEHardwareImpl::BuiltInAECIsEnabled");
  // False can mean either that the engine is not initialized or that the canceller is off; the
  // return value alone does not tell them apart.
  if (!CheckInitialized(shared_)) return false;
  return shared_->audio_device()->BuiltInAECIsEnabled();
}

}  // namespace vox
