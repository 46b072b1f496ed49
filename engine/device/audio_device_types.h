// Enumerations shared by the audio device module, its devices and its buffer.
#pragma once
#include <cstdint>

namespace vox {

enum AudioLayer : int32_t {
  kPlatformDefaultAudio = 0,
  kWindowsWaveAudio = 1,
  kWindowsCoreAudio = 2,
  kLinuxAlsaAudio = 3,
  kDummyAudio = 5,
};

enum DefaultDeviceKind : int32_t {
  kDefaultCommunicationDevice = -1,
  kDefaultDevice = -2,
};

enum StereoChannelSelect : int32_t { kLeftChannel = 0, kRightChannel = 1, kBothChannels = 2 };

enum PlayoutBufferMode : int32_t { kFixedPlayoutBuffer = 0, kAdaptivePlayoutBuffer = 1 };

}  // namespace vox
