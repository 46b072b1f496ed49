// Interface of everything that the process thread drives.
#pragma once
#include <cstdint>

namespace vox {

class Module {
 public:
  // Sets the trace id that the module uses.
  virtual int32_t ChangeUniqueId(int32_t id) = 0;
  // Milliseconds until the next Process call; 0 or less means due now.
  virtual int32_t TimeUntilNextProcess() = 0;
  // The module's periodic work.
  virtual int32_t Process() = 0;
  virtual ~Module() = default;
};

}  // namespace vox
