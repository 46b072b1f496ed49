/*
 * Controls and reports volume, mute, speech level, scaling and panning for the engine. Device
 * levels are translated between the engine's 0 to 255 scale and the device's own range by
 * EngineToDevice and DeviceToEngine, with the device maximum read afresh on each call. Requests
 * about one channel go through CallOnChannel, while in several methods channel -1 selects the
 * transmit or output mixer, which stands for the whole engine. Failures return -1, and those found
 * here are first recorded through SetLastError on the shared data that the methods work on.
 */
#include "engine/voice/voe_volume_control_impl.h"

#include "engine/device/audio_device.h"
#include "engine/voice/channel.h"
#include "engine/voice/output_mixer.h"
#include "engine/voice/shared_data.h"
#include "engine/voice/trace.h"
#include "engine/voice/transmit_mixer.h"
#include "engine/voice/voe_channel_call.h"
#include "engine/voice/voe_errors.h"
#include "engine/voice/voice_engine_impl.h"

namespace vox {

// Expands to an expression that needs shared_ in scope, so it works only inside the member
// functions. The -1 selects the no-channel id: instance 1 gives 65536 + 99 = 65635. Channel
// numbers appear in the message text instead.
#define API_ID VoEId(shared_->instance_id(), -1)

namespace {
// Top of the engine scale. EngineToDevice rounds with the constant 127, which is half of this
// value, so the two have to change together.
constexpr uint32_t kMaxVolumeLevel = 255;
}  // namespace

// Returns the engine itself, seen through its VoEVolumeControl base, rather than a separate
// object. Each successful call adds one engine reference that the caller has to give back.
VoEVolumeControl* VoEVolumeControl::GetInterface(VoiceEngine* voiceEngine) {
  if (!voiceEngine) return nullptr;
  VoiceEngineImpl* engine = static_cast<VoiceEngineImpl*>(voiceEngine);
  engine->AddRef();
  return engine;
}

bool VoEVolumeControlImpl::EngineToDevice(uint32_t engine, uint32_t maximum, uint32_t& device) {
  // A device with no range cannot be scaled, as every level would come out as 0; device is left
  // unwritten.
  if (maximum == 0) return false;
  // Adding 127 before dividing by 255 rounds to the nearest step. With a maximum of 100, level 128
  // gives 12927 / 255 = 50 and level 129 gives 13027 / 255 = 51, while 255 gives exactly 100. The
  // 64-bit product keeps large device maxima from overflowing.
  device = static_cast<uint32_t>((static_cast<uint64_t>(engine) * maximum + 127) / kMaxVolumeLevel);
  return true;
}

bool VoEVolumeControlImpl::DeviceToEngine(uint32_t device, uint32_t maximum, uint32_t& engine) {
  // Guards the division below; engine is left unwritten.
  if (maximum == 0) return false;
  // Rounds to nearest by adding half the divisor: device level 51 of 100 gives (13005 + 50) / 100
  // = 130. A round trip may therefore shift a level slightly, as 129 maps to 51 and comes back as
  // 130. The result stays within 255 only while device does not exceed maximum.
  engine = static_cast<uint32_t>((static_cast<uint64_t>(device) * kMaxVolumeLevel + maximum / 2) / maximum);
  return true;
}

int32_t VoEVolumeControlImpl::SetSpeakerVolume(uint32_t volume) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetSpeakerVolume(volume=%u)", volume);
  if (!CheckInitialized(shared_)) return -1;
  if (volume > kMaxVolumeLevel) {
    shared_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "SetSpeakerVolume() invalid argument");
    return -1;
  }
  uint32_t maxVolume = 0;
  uint32_t deviceVolume = 0;
  // The order matters: the conversion runs only once the maximum has been read. A failed read and
  // a maximum of 0 are reported as the same error.
  if (shared_->audio_device()->MaxSpeakerVolume(maxVolume) != 0 ||
      !EngineToDevice(volume, maxVolume, deviceVolume)) {
    shared_->SetLastError(VE_SPEAKER_VOL_ERROR, kTraceError, "SetSpeakerVolume() failed to get max volume");
    return -1;
  }
  if (shared_->audio_device()->SetSpeakerVolume(deviceVolume) != 0) {
    shared_->SetLastError(VE_SPEAKER_VOL_ERROR, kTraceError, "SetSpeakerVolume() failed to set speaker volume");
    return -1;
  }
  return 0;
}

// Reads the current level first and the maximum second, then converts. The caller's volume is
// written only when both reads and the conversion succeed.
int32_t VoEVolumeControlImpl::GetSpeakerVolume(uint32_t& volume) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetSpeakerVolume()");
  if (!CheckInitialized(shared_)) return -1;
  uint32_t deviceVolume = 0;
  if (shared_->audio_device()->SpeakerVolume(deviceVolume) != 0) {
    shared_->SetLastError(VE_GET_MIC_VOL_ERROR, kTraceError, "GetSpeakerVolume() unable to get speaker volume");
    return -1;
  }
  uint32_t maxVolume = 0;
  uint32_t engineVolume = 0;
  if (shared_->audio_device()->MaxSpeakerVolume(maxVolume) != 0 ||
      !DeviceToEngine(deviceVolume, maxVolume, engineVolume)) {
    shared_->SetLastError(VE_GET_MIC_VOL_ERROR, kTraceError, "GetSpeakerVolume() unable to get max speaker volume");
    return -1;
  }
  volume = engineVolume;
  Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "GetSpeakerVolume() => volume=%d", volume);
  return 0;
}

// Mutes at the audio device and leaves the stored speaker volume and the channels' own settings
// alone as far as this method goes.
int32_t VoEVolumeControlImpl::SetSystemOutputMute(bool enable) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetSystemOutputMute(enabled=%d)", enable);
  if (!CheckInitialized(shared_)) return -1;
  if (shared_->audio_device()->SetSpeakerMute(enable) != 0) {
    shared_->SetLastError(VE_GET_MIC_VOL_ERROR, kTraceError, "SpeakerMute() unable to Set speaker mute");
    return -1;
  }
  return 0;
}

int32_t VoEVolumeControlImpl::GetSystemOutputMute(bool& enabled) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetSystemOutputMute(enabled=?)");
  if (!CheckInitialized(shared_)) return -1;
  if (shared_->audio_device()->SpeakerMute(enabled) != 0) {
    shared_->SetLastError(VE_GET_MIC_VOL_ERROR, kTraceError, "SpeakerMute() unable to get speaker mute state");
    return -1;
  }
  Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "GetSystemOutputMute() => %d", enabled);
  return 0;
}

// Works like SetSpeakerVolume, with one special case for the full level.
int32_t VoEVolumeControlImpl::SetMicVolume(uint32_t volume) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetMicVolume(volume=%u)", volume);
  if (!CheckInitialized(shared_)) return -1;
  if (volume > kMaxVolumeLevel) {
    shared_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "SetMicVolume() invalid argument");
    return -1;
  }
  AudioDeviceModule* adm = shared_->audio_device();
  uint32_t maxVolume = 0;
  uint32_t deviceVolume = 0;
  if (adm->MaxMicrophoneVolume(maxVolume) != 0 || !EngineToDevice(volume, maxVolume, deviceVolume)) {
    shared_->SetLastError(VE_SPEAKER_VOL_ERROR, kTraceError, "SetMicVolume() failed to get max volume");
    return -1;
  }
  // At 255 the converted level equals maxVolume exactly, so writing it could lower a microphone
  // that already stands higher: 120 on a device with a maximum of 100 would drop to 100. Lower
  // levels skip this read and are written directly.
  if (volume == kMaxVolumeLevel) {
    // A level already at or above the maximum (set outside the engine) stays.
    uint32_t currentVolume = 0;
    if (adm->MicrophoneVolume(currentVolume) != 0) {
      shared_->SetLastError(VE_GET_MIC_VOL_ERROR, kTraceError, "SetMicVolume() unable to get microphone volume");
      return -1;
    }
    if (currentVolume >= maxVolume) return 0;
  }
  if (adm->SetMicrophoneVolume(deviceVolume) != 0) {
    shared_->SetLastError(VE_SPEAKER_VOL_ERROR, kTraceError, "SetMicVolume() failed to set mic volume");
    return -1;
  }
  return 0;
}

int32_t VoEVolumeControlImpl::GetMicVolume(uint32_t& volume) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetMicVolume()");
  if (!CheckInitialized(shared_)) return -1;
  AudioDeviceModule* adm = shared_->audio_device();
  uint32_t deviceVolume = 0;
  if (adm->MicrophoneVolume(deviceVolume) != 0) {
    shared_->SetLastError(VE_GET_MIC_VOL_ERROR, kTraceError, "GetMicVolume() unable to get microphone volume");
    return -1;
  }
  uint32_t maxVolume = 0;
  uint32_t engineVolume = 0;
  // The zero test has to come before the comparison below, since any level is >= 0 and would be
  // reported as 255. It also means the DeviceToEngine call further down cannot fail, so its result
  // needs no check.
  if (adm->MaxMicrophoneVolume(maxVolume) != 0 || maxVolume == 0) {
    shared_->SetLastError(VE_GET_MIC_VOL_ERROR, kTraceError, "GetMicVolume() unable to get max microphone volume");
    return -1;
  }
  // Caps levels above the device maximum, the case SetMicVolume leaves in place. Level 120 of 100
  // would otherwise convert to (30600 + 50) / 100 = 306, outside the engine scale.
  if (deviceVolume >= maxVolume) {
    engineVolume = kMaxVolumeLevel;
  } else {
    // Level 40 of 100 gives (10200 + 50) / 100 = 102.
    DeviceToEngine(deviceVolume, maxVolume, engineVolume);
  }
  volume = engineVolume;
  Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "GetMicVolume() => volume=%d", volume);
  return 0;
}

// Mutes inside the engine, in the transmit mixer or one channel; SetSystemInputMute acts on the
// microphone device instead, and the two states are set separately.
int32_t VoEVolumeControlImpl::SetInputMute(int32_t channel, bool enable) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetInputMute(channel=%d, enable=%d)", channel, enable);
  if (!CheckInitialized(shared_)) return -1;
  // Has to be handled before CallOnChannel, because -1 here means the input as a whole and not a
  // channel number.
  if (channel == -1) {
    shared_->transmit_mixer()->SetMute(enable);
    return 0;
  }
  return CallOnChannel(shared_, channel, "SetInputMute", [&](Channel& ch) { return ch.SetMute(enable); });
}

int32_t VoEVolumeControlImpl::GetInputMute(int32_t channel, bool& enabled) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetInputMute(channel=%d)", channel);
  if (!CheckInitialized(shared_)) return -1;
  if (channel == -1) {
    enabled = shared_->transmit_mixer()->Mute();
  } else if (CallOnChannel(shared_, channel, "GetInputMute", [&](Channel& ch) {
               // Mute() returns the flag itself, so the lambda stores it and returns 0 to signal
               // success. Returning the flag directly would make a muted channel look like a
               // failure.
               enabled = ch.Mute();
               return 0;
             }) != 0) {
    return -1;
  }
  Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "GetInputMute() => enabled = %d", enabled);
  return 0;
}

int32_t VoEVolumeControlImpl::SetSystemInputMute(bool enable) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetSystemInputMute(enabled=%d)", enable);
  if (!CheckInitialized(shared_)) return -1;
  if (shared_->audio_device()->SetMicrophoneMute(enable) != 0) {
    shared_->SetLastError(VE_GET_MIC_VOL_ERROR, kTraceError, "MicrophoneMute() unable to set microphone mute state");
    return -1;
  }
  return 0;
}

// Reads the microphone device's own mute state; a mute set through SetInputMute is read back with
// GetInputMute.
int32_t VoEVolumeControlImpl::GetSystemInputMute(bool& enabled) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetSystemInputMute(enabled=?)");
  if (!CheckInitialized(shared_)) return -1;
  if (shared_->audio_device()->MicrophoneMute(enabled) != 0) {
    shared_->SetLastError(VE_GET_MIC_VOL_ERROR, kTraceError, "MicrophoneMute() unable to get microphone mute state");
    return -1;
  }
  Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "GetSystemInputMute() => %d", enabled);
  return 0;
}

int32_t VoEVolumeControlImpl::GetSpeechInputLevel(uint32_t& level) {
  if (!CheckInitialized(shared_)) return -1;
  level = static_cast<uint32_t>(shared_->transmit_mixer()->SpeechInputLevel());
  Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "GetSpeechInputLevel() => %d", level);
  return 0;
}

// Channel -1 reads the level from the output mixer and passes its result on. For a single channel
// the lambda returns 0, as the Channel call's result is not used.
int32_t VoEVolumeControlImpl::GetSpeechOutputLevel(int32_t channel, uint32_t& level) {
  if (!CheckInitialized(shared_)) return -1;
  if (channel == -1) return shared_->output_mixer()->GetSpeechOutputLevel(level);
  return CallOnChannel(shared_, channel, "GetSpeechOutputLevel", [&](Channel& ch) {
    ch.GetSpeechOutputLevel(level);
    return 0;
  });
}

int32_t VoEVolumeControlImpl::GetSpeechInputLevelFullRange(uint32_t& level) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetSpeechInputLevelFullRange(level=?)");
  if (!CheckInitialized(shared_)) return -1;
  level = static_cast<uint32_t>(shared_->transmit_mixer()->SpeechInputLevelFullRange());
  Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "GetSpeechInputLevelFullRange() => %d", level);
  return 0;
}

// Picks its source as GetSpeechOutputLevel does, from the output mixer for -1 and from one channel
// otherwise, but asks for the full-range value.
int32_t VoEVolumeControlImpl::GetSpeechOutputLevelFullRange(int32_t channel, uint32_t& level) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetSpeechOutputLevelFullRange(channel=%d, level=?)", channel);
  if (!CheckInitialized(shared_)) return -1;
  if (channel == -1) return shared_->output_mixer()->GetSpeechOutputLevelFullRange(level);
  return CallOnChannel(shared_, channel, "GetSpeechOutputLevelFullRange", [&](Channel& ch) {
    ch.GetSpeechOutputLevelFullRange(level);
    return 0;
  });
}

// Accepts 0 to 10 with both ends included. There is no mixer branch here, so -1 is passed to
// CallOnChannel like any other number.
int32_t VoEVolumeControlImpl::SetChannelOutputVolumeScaling(int32_t channel, float scaling) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetChannelOutputVolumeScaling(channel=%d, scaling=%3.2f)",
               channel, static_cast<double>(scaling));
  if (!CheckInitialized(shared_)) return -1;
  // Written so that NaN fails too.
  if (!(scaling >= 0.0f && scaling <= 10.0f)) {
    shared_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "SetChannelOutputVolumeScaling() invalid parameter");
    return -1;
  }
  return CallOnChannel(shared_, channel, "SetChannelOutputVolumeScaling",
                       [&](Channel& ch) { return ch.SetChannelOutputVolumeScaling(scaling); });
}

int32_t VoEVolumeControlImpl::GetChannelOutputVolumeScaling(int32_t channel, float& scaling) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetChannelOutputVolumeScaling(channel=%d, scaling=?)", channel);
  return CallOnChannel(shared_, channel, "GetChannelOutputVolumeScaling",
                       [&](Channel& ch) { return ch.GetChannelOutputVolumeScaling(scaling); });
}

// Checks run in a fixed order: initialisation, stereo support, then the ranges. Without stereo
// playout even an out-of-range pan reports VE_STEREO_NOT_COMPATIBLE.
int32_t VoEVolumeControlImpl::SetOutputVolumePan(int32_t channel, float left, float right) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetOutputVolumePan(channel=%d, left=%2.1f, right=%2.1f)", channel,
               static_cast<double>(left), static_cast<double>(right));
  if (!CheckInitialized(shared_)) return -1;
  bool available = false;
  // The call's result is not looked at; available starts as false, so a device that leaves it
  // unwritten counts as having no stereo.
  shared_->audio_device()->StereoPlayoutIsAvailable(available);
  if (!available) {
    shared_->SetLastError(VE_STEREO_NOT_COMPATIBLE, kTraceError, "SetOutputVolumePan() stereo playout not supported");
    return -1;
  }
  // Each side is a separate gain from 0 to 1, and the two need not add up to 1. The negated form
  // rejects NaN as well, because every comparison with NaN is false.
  if (!(left >= 0.0f && left <= 1.0f) || !(right >= 0.0f && right <= 1.0f)) {
    shared_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "SetOutputVolumePan() invalid parameter");
    return -1;
  }
  // For -1 the pan is applied in the output mixer, otherwise in the one channel.
  if (channel == -1) return shared_->output_mixer()->SetOutputVolumePan(left, right);
  return CallOnChannel(shared_, channel, "SetOutputVolumePan",
                       [&](Channel& ch) { return ch.SetOutputVolumePan(left, right); });
}

// Needs stereo playout just as the setter does, so a pan set earlier cannot be read while the
// device reports no stereo. On that error left and right stay unwritten.
int32_t VoEVolumeControlImpl::GetOutputVolumePan(int32_t channel, float& left, float& right) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetOutputVolumePan(channel=%d, left=?, right=?)", channel);
  if (!CheckInitialized(shared_)) return -1;
  bool available = false;
  shared_->audio_device()->StereoPlayoutIsAvailable(available);
  if (!available) {
    shared_->SetLastError(VE_STEREO_NOT_COMPATIBLE, kTraceError, "GetOutputVolumePan() stereo playout not supported");
    return -1;
  }
  if (channel == -1) return shared_->output_mixer()->GetOutputVolumePan(left, right);
  return CallOnChannel(shared_, channel, "GetOutputVolumePan",
                       [&](Channel& ch) { return ch.GetOutputVolumePan(left, right); });
}

}  // namespace vox
