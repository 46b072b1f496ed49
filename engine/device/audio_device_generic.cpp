/*
 * Supplies the fallback for optional device features: each one logs an error and reports failure,
 * so a platform device overrides only what it can do.
 */
#include "engine/device/audio_device_generic.h"

#include "engine/voice/trace.h"

namespace vox {

namespace {
// A free function with no device object to ask for an id, so it traces with -1.
int32_t NotSupported(const char* what) {
  Trace::Write(kTraceError, kTraceAudioDevice, -1, "%s not supported on this platform", what);
  return -1;
}
}  // namespace

int32_t AudioDeviceGeneric::SetRecordingSampleRate(uint32_t) { return NotSupported("Set recording sample rate"); }
int32_t AudioDeviceGeneric::SetPlayoutSampleRate(uint32_t) { return NotSupported("Set playout sample rate"); }
int32_t AudioDeviceGeneric::SetLoudspeakerStatus(bool) { return NotSupported("Set loudspeaker status"); }
int32_t AudioDeviceGeneric::GetLoudspeakerStatus(bool&) { return NotSupported("Get loudspeaker status"); }
int32_t AudioDeviceGeneric::ResetAudioDevice() { return NotSupported("Reset audio device"); }
int32_t AudioDeviceGeneric::SoundDeviceControl(uint32_t, uint32_t, uint32_t, uint32_t) {
  return NotSupported("Sound device control");
}
int32_t AudioDeviceGeneric::EnableBuiltInAEC(bool) { return NotSupported("Windows AEC"); }
// Returns false explicitly, because the -1 from NotSupported would convert to true.
bool AudioDeviceGeneric::BuiltInAECIsEnabled() {
  NotSupported("Windows AEC");
  return false;
}

}  // namespace vox
