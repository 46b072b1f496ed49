// Volume interface of the engine: the device's speaker and microphone
// volumes on the engine's 0..255 scale, mutes, speech levels, and a
// channel's output scaling and pan.
#pragma once
#include <cstdint>

namespace vox {

class SharedData;
class VoiceEngine;

// A caller holds this interface as a counted reference to the whole engine, not as an object of
// its own. The pointer from GetInterface stays good until its matching Release, even if
// VoiceEngine::Delete runs in between.
class VoEVolumeControl {
 public:
  // Null for a null engine; otherwise adds one reference to the engine.
  static VoEVolumeControl* GetInterface(VoiceEngine* voiceEngine);

  // VoEVolumeControlImpl leaves this pure and so stays abstract; VoiceEngineImpl supplies the one
  // Release, which counts for the whole engine object.
  virtual int32_t Release() = 0;
  virtual int32_t SetSpeakerVolume(uint32_t volume) = 0;
  virtual int32_t GetSpeakerVolume(uint32_t& volume) = 0;
  virtual int32_t SetSystemOutputMute(bool enable) = 0;
  virtual int32_t GetSystemOutputMute(bool& enabled) = 0;
  virtual int32_t SetMicVolume(uint32_t volume) = 0;
  virtual int32_t GetMicVolume(uint32_t& volume) = 0;
  virtual int32_t SetInputMute(int32_t channel, bool enable) = 0;
  virtual int32_t GetInputMute(int32_t channel, bool& enabled) = 0;
  virtual int32_t SetSystemInputMute(bool enable) = 0;
  virtual int32_t GetSystemInputMute(bool& enabled) = 0;
  virtual int32_t GetSpeechInputLevel(uint32_t& level) = 0;
  virtual int32_t GetSpeechOutputLevel(int32_t channel, uint32_t& level) = 0;
  virtual int32_t GetSpeechInputLevelFullRange(uint32_t& level) = 0;
  virtual int32_t GetSpeechOutputLevelFullRange(int32_t channel, uint32_t& level) = 0;
  virtual int32_t SetChannelOutputVolumeScaling(int32_t channel, float scaling) = 0;
  virtual int32_t GetChannelOutputVolumeScaling(int32_t channel, float& scaling) = 0;
  virtual int32_t SetOutputVolumePan(int32_t channel, float left, float right) = 0;
  virtual int32_t GetOutputVolumePan(int32_t channel, float& left, float& right) = 0;

 protected:
  // Protected, so a caller cannot delete through the interface and bypass the reference count.
  virtual ~VoEVolumeControl() = default;
};

// Serves as a base of VoiceEngineImpl and keeps no volume state in itself: its one field leads to
// the SharedData that the engine object also inherits.
class VoEVolumeControlImpl : public VoEVolumeControl {
 public:
  int32_t SetSpeakerVolume(uint32_t volume) override;
  int32_t GetSpeakerVolume(uint32_t& volume) override;
  int32_t SetSystemOutputMute(bool enable) override;
  int32_t GetSystemOutputMute(bool& enabled) override;
  int32_t SetMicVolume(uint32_t volume) override;
  int32_t GetMicVolume(uint32_t& volume) override;
  int32_t SetInputMute(int32_t channel, bool enable) override;
  int32_t GetInputMute(int32_t channel, bool& enabled) override;
  int32_t SetSystemInputMute(bool enable) override;
  int32_t GetSystemInputMute(bool& enabled) override;
  int32_t GetSpeechInputLevel(uint32_t& level) override;
  int32_t GetSpeechOutputLevel(int32_t channel, uint32_t& level) override;
  int32_t GetSpeechInputLevelFullRange(uint32_t& level) override;
  int32_t GetSpeechOutputLevelFullRange(int32_t channel, uint32_t& level) override;
  int32_t SetChannelOutputVolumeScaling(int32_t channel, float scaling) override;
  int32_t GetChannelOutputVolumeScaling(int32_t channel, float& scaling) override;
  int32_t SetOutputVolumePan(int32_t channel, float left, float right) override;
  int32_t GetOutputVolumePan(int32_t channel, float& left, float& right) override;

  // The engine's 0..255 scale and a device range 0..maximum. A maximum of 0
  // has no conversion: both return false.
  static bool EngineToDevice(uint32_t engine, uint32_t maximum, uint32_t& device);
  // The opposite direction of EngineToDevice; it needs the same device maximum to undo a
  // conversion. Check the result before using engine.
  static bool DeviceToEngine(uint32_t device, uint32_t maximum, uint32_t& engine);

 protected:
  // Only stores the pointer. VoiceEngineImpl passes itself here while it is still under
  // construction.
  explicit VoEVolumeControlImpl(SharedData* shared) : shared_(shared) {}
  ~VoEVolumeControlImpl() override = default;

 private:
  // Not owned: it points into the same object as this part, so the destructor leaves it alone.
  SharedData* shared_;
};

}  // namespace vox
