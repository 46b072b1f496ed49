// The built-in channel module factory: each channel gets the engine's own
// audio coding module and UDP transport. Channels use it unless a factory is
// installed with SetChannelModuleFactory.
#pragma once
#include "engine/voice/channel_modules.h"

namespace vox {

// The process-wide built-in factory (stateless, lives for the whole run).
ChannelModuleFactory& BuiltInChannelModuleFactory();

}  // namespace vox
