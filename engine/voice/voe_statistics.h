// The engine's last-error holder and initialised flag.
#pragma once
#include <cstdint>

#include "engine/voice/trace.h"

namespace vox {

class CriticalSection;

class Statistics {
 public:
  explicit Statistics(int32_t instanceId);
  ~Statistics();

  int32_t SetInitialized();
  int32_t SetUnInitialized();
  bool Initialized() const;
  // Stores the code without a trace line.
  int32_t SetLastErrorCode(int32_t error);
  // Stores the code and traces "error code is set to %d".
  int32_t SetLastError(int32_t error, TraceLevel level = kTraceError);
  // Stores the code and traces "<text> (error=<code>)".
  int32_t SetLastErrorWithText(int32_t error, TraceLevel level, const char* text);
  int32_t LastError();

 private:
  Statistics(const Statistics&) = delete;
  Statistics& operator=(const Statistics&) = delete;

  CriticalSection* lock_;
  const int32_t instanceId_;
  int32_t lastError_ = 0;
  bool initialized_ = false;
};

// Trace id of a line of this engine instance: (instance << 16) + channel,
// with 99 for a line that concerns no channel.
inline int32_t VoEId(int32_t instanceId, int32_t channelId) {
  return channelId == -1 ? (instanceId << 16) + 99 : (instanceId << 16) + channelId;
}

}  // namespace vox
