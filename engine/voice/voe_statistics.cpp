/*
 * Keeps the last error code and the initialised flag of one engine instance behind a single lock.
 * Each accessor takes that lock for its whole body, so threads can set and read both values
 * without further locking. The setters return 0 in every case.
 */
#include "engine/voice/voe_statistics.h"

#include <cstdio>

#include "engine/voice/critical_section.h"

namespace vox {

Statistics::Statistics(int32_t instanceId) : lock_(CriticalSection::Create()), instanceId_(instanceId) {}

Statistics::~Statistics() { delete lock_; }

int32_t Statistics::SetInitialized() {
  ScopedLock guard(lock_);
  initialized_ = true;
  return 0;
}

int32_t Statistics::SetUnInitialized() {
  ScopedLock guard(lock_);
  initialized_ = false;
  return 0;
}

bool Statistics::Initialized() const {
  ScopedLock guard(lock_);
  return initialized_;
}

int32_t Statistics::SetLastErrorCode(int32_t error) {
  ScopedLock guard(lock_);
  lastError_ = error;
  return 0;
}

int32_t Statistics::SetLastError(int32_t error, TraceLevel level) {
  ScopedLock guard(lock_);
  lastError_ = error;
  Trace::Write(level, kTraceVoice, VoEId(instanceId_, -1), "error code is set to %d", lastError_);
  return 0;
}

// The trace is written with the lock still held, so lines appear in the order the codes were
// stored. Null text becomes an empty string, and a line over 255 characters is cut.
int32_t Statistics::SetLastErrorWithText(int32_t error, TraceLevel level, const char* text) {
  ScopedLock guard(lock_);
  lastError_ = error;
  char line[256];
  snprintf(line, sizeof(line), "%s (error=%d)", text ? text : "", lastError_);
  Trace::Write(level, kTraceVoice, VoEId(instanceId_, -1), "%s", line);
  return 0;
}

int32_t Statistics::LastError() {
  ScopedLock guard(lock_);
  return lastError_;
}

}  // namespace vox
