// The pattern of every per-channel operation of the sub-interfaces: refuse
// before Init (8026), look the channel up (8002 "<name>() failed to locate
// channel") and run the operation on it while the lookup holds it.
#pragma once
#include <cstdint>
#include <cstdio>

#include "engine/voice/channel.h"
#include "engine/voice/channel_manager.h"
#include "engine/voice/shared_data.h"
#include "engine/voice/voe_errors.h"

namespace vox {

// 8026 and false when the engine is not initialised.
inline bool CheckInitialized(SharedData* shared) {
  if (shared->statistics().Initialized()) return true;
  shared->SetLastError(VE_NOT_INITED, kTraceError);
  return false;
}

template <class Op>
int32_t CallOnChannel(SharedData* shared, int32_t channel, const char* name, Op op) {
  if (!CheckInitialized(shared)) return -1;
  ScopedChannel sc(shared->channel_manager(), channel);
  Channel* channelPtr = sc.ChannelPtr();
  if (!channelPtr) {
    char text[128];
    std::snprintf(text, sizeof(text), "%s() failed to locate channel", name);
    shared->SetLastError(VE_CHANNEL_NOT_VALID, kTraceError, text);
    return -1;
  }
  return op(*channelPtr);
}

}  // namespace vox
