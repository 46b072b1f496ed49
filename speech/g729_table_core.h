// What the G.729 codec operation tables share: every table runs the same
// steps over its own name, rates, codec mode and frame reading.
#pragma once
#include <cstdint>

#include "speech/g729_interface.h"

namespace qorhs::speech {

struct G729TableVariant {
  const char* name;
  const int32_t* rates;
  int32_t rateCount;
  int32_t codecMode;                        // of the encoder and decoder states
  int32_t (*rateMode)(int32_t bitRate);     // the frame encoder's rate mode; -1: a rate the table refuses
  int32_t (*bytesRead)(int32_t frameType);  // bytes the decoder reads of a frame of this type
  // An open with a direction other than 0 or 1 fails with -6; the handle
  // then stays at bank 0 (the Annex A table) or is cleared.
  bool keepsHandleOnBadDirection;
};

int32_t G729TableInfo(const G729TableVariant& v, G729Handle handle, G729CodecInfo* info);
int32_t G729TableBanks(const G729TableVariant& v, const G729CodecOptions* options, G729MemoryBank* banks);
int32_t G729TableOpen(const G729TableVariant& v, const G729CodecOptions* options, const G729MemoryBank* banks,
                      G729Handle* out);
int32_t G729TableRestart(const G729TableVariant& v, const G729CodecModes* modes, G729Handle handle);
int32_t G729TableSetModes(const G729TableVariant& v, const G729CodecModes* modes, G729Handle handle);
int32_t G729TableEncode(const G729TableVariant& v, G729Handle handle, G729PcmBuffer* in, G729FrameBuffer* out);
int32_t G729TableDecode(const G729TableVariant& v, G729Handle handle, G729FrameBuffer* in, G729PcmBuffer* out);

}  // namespace qorhs::speech
