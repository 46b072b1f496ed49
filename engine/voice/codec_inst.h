// Audio codec description, copied by value between the engine's layers.
#pragma once
#include <cstdint>

namespace vox {

struct CodecInst {
  int32_t pltype;     // payload type
  char plname[32];    // NUL-terminated name, e.g. "PCMU"
  int32_t plfreq;     // sampling frequency in Hz
  int32_t pacsize;    // samples per channel in one packet
  int32_t channels;
  int32_t rate;       // bit/s
};

}  // namespace vox
