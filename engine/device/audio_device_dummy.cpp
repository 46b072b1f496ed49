#include "engine/device/audio_device_dummy.h"

namespace vox {

// The failure also makes the module's RenderUnderruns return -1, since that method asks for the
// active layer first.
int32_t AudioDeviceDummy::ActiveAudioLayer(AudioLayer&) { return -1; }
// Must be 0: the module sets its own initialised flag only if this does not return -1.
int32_t AudioDeviceDummy::Init() { return 0; }
// 0 lets the module clear its initialised flag in both Terminate and Shutdown.
int32_t AudioDeviceDummy::Terminate() { return 0; }
// True even before Init, because no state is tracked here.
bool AudioDeviceDummy::Initialized() { return true; }
// A caller sees -1, not 0, so a loop that counts up to this value runs no iterations.
int16_t AudioDeviceDummy::PlayoutDevices() { return -1; }
int16_t AudioDeviceDummy::RecordingDevices() { return -1; }
// Neither buffer is filled, so the caller must not read them after the -1.
int32_t AudioDeviceDummy::PlayoutDeviceName(uint16_t, char*, char*) { return -1; }
int32_t AudioDeviceDummy::RecordingDeviceName(uint16_t, char*, char*) { return -1; }
int32_t AudioDeviceDummy::SetPlayoutDeviceType(DefaultDeviceKind) { return -1; }
int32_t AudioDeviceDummy::SetPlayoutDevice(uint16_t) { return -1; }
int32_t AudioDeviceDummy::SetRecordingDeviceType(DefaultDeviceKind) { return -1; }
int32_t AudioDeviceDummy::SetRecordingDevice(uint16_t) { return -1; }
// The flag is not set to false; the answer lies in the return value alone.
int32_t AudioDeviceDummy::PlayoutIsAvailable(bool&) { return -1; }
int32_t AudioDeviceDummy::InitPlayout() { return -1; }
// Being false, it lets the module's SetStereoPlayout and SetPlayoutBuffer get past their "already
// initialised" tests and fail at the device call instead.
bool AudioDeviceDummy::PlayoutIsInitialized() { return false; }
int32_t AudioDeviceDummy::RecordingIsAvailable(bool&) { return -1; }
int32_t AudioDeviceDummy::InitRecording() { return -1; }
bool AudioDeviceDummy::RecordingIsInitialized() { return false; }
int32_t AudioDeviceDummy::StartPlayout() { return -1; }
int32_t AudioDeviceDummy::StopPlayout() { return -1; }
// Keeps Shutdown from calling StopPlayout, which would return -1.
bool AudioDeviceDummy::Playing() { return false; }
int32_t AudioDeviceDummy::StartRecording() { return -1; }
int32_t AudioDeviceDummy::StopRecording() { return -1; }
bool AudioDeviceDummy::Recording() { return false; }
int32_t AudioDeviceDummy::SetAGC(bool) { return -1; }
bool AudioDeviceDummy::AGC() { return false; }
int32_t AudioDeviceDummy::SetWaveOutVolume(uint16_t, uint16_t) { return -1; }
int32_t AudioDeviceDummy::WaveOutVolume(uint16_t&, uint16_t&) { return -1; }
int32_t AudioDeviceDummy::SpeakerIsAvailable(bool&) { return -1; }
int32_t AudioDeviceDummy::InitSpeaker() { return -1; }
bool AudioDeviceDummy::SpeakerIsInitialized() { return false; }
int32_t AudioDeviceDummy::MicrophoneIsAvailable(bool&) { return -1; }
int32_t AudioDeviceDummy::InitMicrophone() { return -1; }
bool AudioDeviceDummy::MicrophoneIsInitialized() { return false; }
int32_t AudioDeviceDummy::SpeakerVolumeIsAvailable(bool&) { return -1; }
int32_t AudioDeviceDummy::SetSpeakerVolume(uint32_t) { return -1; }
int32_t AudioDeviceDummy::SpeakerVolume(uint32_t&) { return -1; }
int32_t AudioDeviceDummy::MaxSpeakerVolume(uint32_t&) { return -1; }
int32_t AudioDeviceDummy::MinSpeakerVolume(uint32_t&) { return -1; }
int32_t AudioDeviceDummy::SpeakerVolumeStepSize(uint16_t&) { return -1; }
int32_t AudioDeviceDummy::MicrophoneVolumeIsAvailable(bool&) { return -1; }
int32_t AudioDeviceDummy::SetMicrophoneVolume(uint32_t) { return -1; }
int32_t AudioDeviceDummy::MicrophoneVolume(uint32_t&) { return -1; }
int32_t AudioDeviceDummy::MaxMicrophoneVolume(uint32_t&) { return -1; }
int32_t AudioDeviceDummy::MinMicrophoneVolume(uint32_t&) { return -1; }
int32_t AudioDeviceDummy::MicrophoneVolumeStepSize(uint16_t&) { return -1; }
int32_t AudioDeviceDummy::SpeakerMuteIsAvailable(bool&) { return -1; }
int32_t AudioDeviceDummy::SetSpeakerMute(bool) { return -1; }
int32_t AudioDeviceDummy::SpeakerMute(bool&) { return -1; }
int32_t AudioDeviceDummy::MicrophoneMuteIsAvailable(bool&) { return -1; }
int32_t AudioDeviceDummy::SetMicrophoneMute(bool) { return -1; }
int32_t AudioDeviceDummy::MicrophoneMute(bool&) { return -1; }
int32_t AudioDeviceDummy::MicrophoneBoostIsAvailable(bool&) { return -1; }
int32_t AudioDeviceDummy::SetMicrophoneBoost(bool) { return -1; }
int32_t AudioDeviceDummy::MicrophoneBoost(bool&) { return -1; }
int32_t AudioDeviceDummy::StereoPlayoutIsAvailable(bool&) { return -1; }
int32_t AudioDeviceDummy::SetStereoPlayout(bool) { return -1; }
int32_t AudioDeviceDummy::StereoPlayout(bool&) { return -1; }
int32_t AudioDeviceDummy::StereoRecordingIsAvailable(bool&) { return -1; }
int32_t AudioDeviceDummy::SetStereoRecording(bool) { return -1; }
// The -1 makes the module's SetRecordingChannel fail before it reaches the buffer.
int32_t AudioDeviceDummy::StereoRecording(bool&) { return -1; }
int32_t AudioDeviceDummy::SetPlayoutBuffer(PlayoutBufferMode, uint16_t) { return -1; }
int32_t AudioDeviceDummy::PlayoutBuffer(PlayoutBufferMode&, uint16_t&) { return -1; }
int32_t AudioDeviceDummy::PlayoutDelay(uint16_t&) { return -1; }
int32_t AudioDeviceDummy::RecordingDelay(uint16_t&) { return -1; }
int32_t AudioDeviceDummy::CPULoad(uint16_t&) { return -1; }
// With these four flags fixed at false, the module's Process finds nothing to report and never
// calls the clear methods below.
bool AudioDeviceDummy::PlayoutWarning() { return false; }
bool AudioDeviceDummy::PlayoutError() { return false; }
bool AudioDeviceDummy::RecordingWarning() { return false; }
bool AudioDeviceDummy::RecordingError() { return false; }
void AudioDeviceDummy::ClearPlayoutWarning() {}
void AudioDeviceDummy::ClearPlayoutError() {}
void AudioDeviceDummy::ClearRecordingWarning() {}
void AudioDeviceDummy::ClearRecordingError() {}
// The pointer is not kept, so this object has no way to reach the buffer later.
void AudioDeviceDummy::AttachAudioBuffer(AudioDeviceBuffer*) {}

}  // namespace vox
