// The multi-rate G.729 codec operation table: each frame at the bit rate it
// asks for (6.4, 8 or 11.8 kbit/s), with the same detection option as the
// Annex A table.
#include "speech/g729_decoder.h"
#include "speech/g729_encoder.h"
#include "speech/g729_frame.h"
#include "speech/g729_interface.h"
#include "speech/g729_table_core.h"

namespace qorhs::speech {

namespace {

// Highest rate first; the count 3 given in kMultiRate must follow this array's length.
constexpr int32_t kRatesI[3] = {11800, 8000, 6400};
constexpr int32_t kMultiRateMode = 4;

// G729RateToMode decides which rates the shared steps accept, returning -1 for a refused one. The
// closing false makes an open with a direction other than 0 or 1 clear the handle instead of
// leaving it at bank 0.
constexpr G729TableVariant kMultiRate = {"IPP_G729I", kRatesI, 3, kMultiRateMode, &G729RateToMode, &G729FrameTypeBytes,
                                         false};

}  // namespace

int32_t G729ICodecInfo(G729Handle handle, G729CodecInfo* info) { return G729TableInfo(kMultiRate, handle, info); }
int32_t G729ICodecBanks(const G729CodecOptions* options, G729MemoryBank* banks) {
  return G729TableBanks(kMultiRate, options, banks);
}
int32_t G729ICodecOpen(const G729CodecOptions* options, const G729MemoryBank* banks, G729Handle* out) {
  return G729TableOpen(kMultiRate, options, banks, out);
}
int32_t G729ICodecRestart(const G729CodecModes* modes, G729Handle handle) {
  return G729TableRestart(kMultiRate, modes, handle);
}
int32_t G729ICodecSetModes(const G729CodecModes* modes, G729Handle handle) {
  return G729TableSetModes(kMultiRate, modes, handle);
}
int32_t G729ICodecEncode(G729Handle handle, G729PcmBuffer* in, G729FrameBuffer* out) {
  return G729TableEncode(kMultiRate, handle, in, out);
}
int32_t G729ICodecDecode(G729Handle handle, G729FrameBuffer* in, G729PcmBuffer* out) {
  return G729TableDecode(kMultiRate, handle, in, out);
}

// Pointers are checked first, then the input size, then the rate, so a call with several bad
// arguments reports the first of these, and *outputBytes stays unwritten.
int32_t G729ICodecOutputSize(const G729CodecOptions* options, int32_t bitRate, int32_t inputBytes,
                             int32_t* outputBytes) {
  if (options == nullptr || outputBytes == nullptr) return G729ErrNullArgument;
  if (inputBytes <= 0) return G729ErrNotDone;
  int32_t frameBytes;
  // A frame lasts 10 ms, so 8000 bit/s gives 80 bits or 10 bytes, and 11800 gives 118 bits, 14.75
  // bytes, rounded up to 15.
  switch (bitRate) {
    case 11800: frameBytes = 15; break;
    case 8000: frameBytes = 10; break;
    case 6400: frameBytes = 8; break;
    default: return G729ErrBadRate;
  }
  return G729StreamSize(options, frameBytes, inputBytes, outputBytes);
}

// Entries are positional and must keep the field order of G729CodecTable.
const G729CodecTable G729ICodecTable = {
    0,
    &G729CodecInfoSize,
    &G729ICodecInfo,
    &G729CodecBankCount,
    &G729ICodecBanks,
    &G729ICodecOpen,
    &G729ICodecRestart,
    &G729ICodecSetModes,
    &G729ICodecEncode,
    &G729ICodecDecode,
    &G729ICodecOutputSize,
    &G729CodecSetFrameSize,
};

}  // namespace qorhs::speech
