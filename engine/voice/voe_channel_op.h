// The common steps of a sub-interface operation on one channel whose result
// on failure is given (false for the bool operations): the engine
// must be initialised (8026) and the channel must exist (8002), then the
// operation runs on it.
#pragma once
#include <cstdint>
#include <cstdio>

#include "engine/voice/channel.h"
#include "engine/voice/channel_manager.h"
#include "engine/voice/shared_data.h"
#include "engine/voice/voe_errors.h"

namespace vox {

template <class Result, class Op>
Result OnChannel(SharedData* shared, int32_t channel, const char* name, Result failure, Op op) {
  if (!shared->statistics().Initialized()) {
    shared->SetLastError(VE_NOT_INITED, kTraceError);
    return failure;
  }
  ScopedChannel sc(shared->channel_manager(), channel);
  Channel* channelPtr = sc.ChannelPtr();
  if (!channelPtr) {
    char text[128];
    std::snprintf(text, sizeof(text), "%s() failed to locate channel", name);
    shared->SetLastError(VE_CHANNEL_NOT_VALID, kTraceError, text);
    return failure;
  }
  return op(*channelPtr);
}

}  // namespace vox
