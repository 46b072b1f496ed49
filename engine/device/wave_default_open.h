// Opening the default communication wave device, shared by the wave device
// and its mixer manager.
#pragma once
#include <plat/types.h>
#include <plat/wave.h>

#include <cstdint>

#include "engine/voice/trace.h"

namespace vox {

// Opens the default communication device through `open(handle, device,
// flags)` where the system has one, else the default device, and says which
// in the trace.
template <class Open>
MMRESULT OpenDefaultCommunicationDevice(Open open, HANDLE* handle, int32_t id) {
  if (open(nullptr, WAVE_MAPPER, WAVE_FORMAT_QUERY | WAVE_MAPPED_DEFAULT_COMMUNICATION_DEVICE) == MMSYSERR_NOERROR) {
    const MMRESULT res = open(handle, WAVE_MAPPER, WAVE_MAPPED_DEFAULT_COMMUNICATION_DEVICE);
    Trace::Write(kTraceInfo, kTraceAudioDevice, id, "opening default communication device");
    return res;
  }
  const MMRESULT res = open(handle, WAVE_MAPPER, 0);
  Trace::Write(kTraceInfo, kTraceAudioDevice, id, "unable to open default communication device => using default instead");
  return res;
}

}  // namespace vox
