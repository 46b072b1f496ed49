// The platform utility that accompanies each audio device.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vox {

class AudioDeviceUtility {
 public:
  virtual int32_t Init() = 0;
  virtual ~AudioDeviceUtility() = default;
};

class AudioDeviceUtilityDummy : public AudioDeviceUtility {
 public:
  int32_t Init() override { return 0; }
};

// Traces a description of the operating system at Init.
class AudioDeviceUtilityWindows : public AudioDeviceUtility {
 public:
  explicit AudioDeviceUtilityWindows(int32_t id);
  ~AudioDeviceUtilityWindows() override;
  int32_t Init() override;

  // The description that Init traces; false when none can be built.
  static bool OsDescription(char* out, size_t size);

 private:
  int32_t id_;
};

}  // namespace vox
