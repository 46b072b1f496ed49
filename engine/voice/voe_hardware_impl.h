// Hardware interface of the engine: the audio layer, the recording and
// playout devices, their names and states, and processor load.
#pragma once
#include <cstdint>

#include "engine/device/audio_device_types.h"

namespace vox {

// Forward declarations are enough here because the classes below hold only pointers to these
// types; a source file that dereferences them needs the full definitions.
class CpuWindows;
class SharedData;
class VoiceEngine;

// Abstract interface whose methods report through an int32_t result and hand values back through
// reference or buffer parameters; BuiltInAECIsEnabled() is the exception and returns its answer
// directly.
class VoEHardware {
 public:
  // Null for a null engine; otherwise adds one reference to the engine.
  static VoEHardware* GetInterface(VoiceEngine* voiceEngine);

  virtual int32_t Release() = 0;
  virtual int32_t GetNumOfRecordingDevices(int32_t& devices) = 0;
  virtual int32_t GetNumOfPlayoutDevices(int32_t& devices) = 0;
  // An array parameter is really a pointer, so the 128 is not checked by the compiler: the caller
  // must supply two buffers of that size.
  virtual int32_t GetRecordingDeviceName(int32_t index, char strNameUTF8[128], char strGuidUTF8[128]) = 0;
  virtual int32_t GetPlayoutDeviceName(int32_t index, char strNameUTF8[128], char strGuidUTF8[128]) = 0;
  virtual int32_t GetRecordingDeviceStatus(bool& isAvailable) = 0;
  virtual int32_t GetPlayoutDeviceStatus(bool& isAvailable) = 0;
  // Default arguments of a virtual method come from the static type of the caller's pointer, so
  // this 2 and the one in VoEHardwareImpl must stay equal.
  virtual int32_t SetRecordingDevice(int32_t index, int32_t recordingChannel = 2) = 0;
  virtual int32_t SetPlayoutDevice(int32_t index) = 0;
  virtual int32_t SetAudioDeviceLayer(int32_t audioLayer) = 0;
  virtual int32_t GetAudioDeviceLayer(int32_t& audioLayer) = 0;
  virtual int32_t GetCPULoad(int32_t& loadPercent) = 0;
  virtual int32_t GetSystemCPULoad(int32_t& loadPercent) = 0;
  virtual int32_t ResetAudioDevice() = 0;
  virtual int32_t AudioDeviceControl(int32_t par1, int32_t par2, int32_t par3) = 0;
  virtual int32_t SetLoudspeakerStatus(bool enable) = 0;
  virtual int32_t GetLoudspeakerStatus(bool& enabled) = 0;
  virtual int32_t EnableBuiltInAEC(bool enable) = 0;
  virtual bool BuiltInAECIsEnabled() = 0;

 protected:
  // Protected, so a holder of the interface cannot delete it and has to let go of it through
  // Release().
  virtual ~VoEHardware() = default;
};

// Does not override Release(), so this class stays abstract; the class that derives from it has to
// supply the reference counting.
class VoEHardwareImpl : public VoEHardware {
 public:
  int32_t GetNumOfRecordingDevices(int32_t& devices) override;
  int32_t GetNumOfPlayoutDevices(int32_t& devices) override;
  int32_t GetRecordingDeviceName(int32_t index, char strNameUTF8[128], char strGuidUTF8[128]) override;
  int32_t GetPlayoutDeviceName(int32_t index, char strNameUTF8[128], char strGuidUTF8[128]) override;
  int32_t GetRecordingDeviceStatus(bool& isAvailable) override;
  int32_t GetPlayoutDeviceStatus(bool& isAvailable) override;
  int32_t SetRecordingDevice(int32_t index, int32_t recordingChannel = 2) override;
  int32_t SetPlayoutDevice(int32_t index) override;
  int32_t SetAudioDeviceLayer(int32_t audioLayer) override;
  int32_t GetAudioDeviceLayer(int32_t& audioLayer) override;
  int32_t GetCPULoad(int32_t& loadPercent) override;
  int32_t GetSystemCPULoad(int32_t& loadPercent) override;
  int32_t ResetAudioDevice() override;
  int32_t AudioDeviceControl(int32_t par1, int32_t par2, int32_t par3) override;
  int32_t SetLoudspeakerStatus(bool enable) override;
  int32_t GetLoudspeakerStatus(bool& enabled) override;
  int32_t EnableBuiltInAEC(bool enable) override;
  bool BuiltInAECIsEnabled() override;

 protected:
  // Protected as well: an object of this class exists only as a base part of a derived one, which
  // passes in the shared state.
  explicit VoEHardwareImpl(SharedData* shared);
  ~VoEHardwareImpl() override;

 private:
  int32_t GetDeviceName(bool recording, int32_t index, char strNameUTF8[128], char strGuidUTF8[128]);

  SharedData* shared_;
  // The processor-load sampler; null when it could not be made.
  CpuWindows* cpu_;
};

}  // namespace vox
