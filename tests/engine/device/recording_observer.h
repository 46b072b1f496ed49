// An observer that keeps every error and warning the device module reports,
// as "error<code>" and "warning<code>".
#pragma once
#include <string>
#include <vector>

#include "engine/device/audio_device_defines.h"

namespace vox::testing {

class RecordingObserver : public AudioDeviceObserver {
 public:
  std::vector<std::string> events;
  void OnErrorIsReported(DeviceErrorCode e) override { events.push_back("error" + std::to_string(e)); }
  void OnWarningIsReported(DeviceWarningCode w) override { events.push_back("warning" + std::to_string(w)); }
};

}  // namespace vox::testing
