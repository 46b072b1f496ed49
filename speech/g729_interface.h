// The G.729 codec operation table: codec information, memory banks, open,
// restart, mode changes, one-frame encode and decode, stream sizes. The
// caller owns all memory; the codec never allocates.
#pragma once
#include <cstdint>

namespace qorhs::speech {

inline constexpr int32_t G729Ok = 0;
inline constexpr int32_t G729ErrNullArgument = -1;
inline constexpr int32_t G729ErrBadVad = -2;
inline constexpr int32_t G729ErrBadRate = -4;
inline constexpr int32_t G729ErrBadPcmType = -5;
inline constexpr int32_t G729ErrNotDone = -6;
inline constexpr int32_t G729ErrNullHandle = -7;
inline constexpr int32_t G729ErrBadBankSize = -8;
inline constexpr int32_t G729ErrBadFrameSize = -10;

struct G729PcmType {
  int32_t sampleRate;
  int32_t bitsPerSample;
  int32_t channels;
};

struct G729CodecModes {
  int32_t bitRate;
  int32_t truncation;
  int32_t vad;
  int32_t reserved1;
  int32_t reserved2;
  int32_t reserved3;
};

struct G729CodecOptions {
  int32_t direction;  // 0 encoder, 1 decoder
  int32_t law;
  int32_t frameSize;
  G729PcmType pcmType;
  int32_t modeCount;
  G729CodecModes modes;
};

struct G729CodecInfo {
  const char* name;
  int32_t maxFrameBytes;
  int32_t pcmTypeCount;
  const G729PcmType* pcmTypes;
  int32_t rateCount;
  const int32_t* rates;
  G729CodecOptions options;
};

struct G729MemoryBank {
  void* pointer;
  int32_t size;
  int32_t alignment;
  int32_t kind;  // 0 instance memory, 1 scratch
  int32_t reserved;
};

struct G729PcmBuffer {
  int16_t* samples;
  int32_t bytes;
  G729PcmType pcmType;
  int32_t bitRate;
};

struct G729FrameBuffer {
  uint8_t* bits;
  int32_t bytes;
  int32_t frameType;
  int32_t bitRate;
};

// Head of bank 0; the encoder or decoder state follows 16 bytes after it.
struct G729InstanceHeader {
  int32_t direction;
  int32_t bitRate;
  int32_t vad;
  int32_t reserved;
};

using G729Handle = void*;

struct G729CodecTable {
  int32_t kind;  // always 0
  int32_t (*infoSize)(int32_t* size);
  int32_t (*info)(G729Handle handle, G729CodecInfo* info);
  int32_t (*bankCount)(const G729CodecOptions* options, int32_t* count);
  int32_t (*banks)(const G729CodecOptions* options, G729MemoryBank* banks);
  int32_t (*open)(const G729CodecOptions* options, const G729MemoryBank* banks, G729Handle* out);
  int32_t (*restart)(const G729CodecModes* modes, G729Handle handle);
  int32_t (*setModes)(const G729CodecModes* modes, G729Handle handle);
  int32_t (*encode)(G729Handle handle, G729PcmBuffer* in, G729FrameBuffer* out);
  int32_t (*decode)(G729Handle handle, G729FrameBuffer* in, G729PcmBuffer* out);
  int32_t (*outputSize)(const G729CodecOptions* options, int32_t bitRate, int32_t inputBytes, int32_t* outputBytes);
  int32_t (*setFrameSize)(const G729CodecOptions* options, G729Handle handle, int32_t frameBytes);
};

// The 8 kbit/s Annex A codec, "IPP_G729A".
extern const G729CodecTable G729ACodecTable;

int32_t G729CodecInfoSize(int32_t* size);
int32_t G729ACodecInfo(G729Handle handle, G729CodecInfo* info);
int32_t G729CodecBankCount(const G729CodecOptions* options, int32_t* count);
int32_t G729ACodecBanks(const G729CodecOptions* options, G729MemoryBank* banks);
int32_t G729ACodecOpen(const G729CodecOptions* options, const G729MemoryBank* banks, G729Handle* out);
int32_t G729ACodecRestart(const G729CodecModes* modes, G729Handle handle);
int32_t G729ACodecSetModes(const G729CodecModes* modes, G729Handle handle);
int32_t G729ACodecEncode(G729Handle handle, G729PcmBuffer* in, G729FrameBuffer* out);
int32_t G729ACodecDecode(G729Handle handle, G729FrameBuffer* in, G729PcmBuffer* out);
int32_t G729ACodecOutputSize(const G729CodecOptions* options, int32_t bitRate, int32_t inputBytes, int32_t* outputBytes);
int32_t G729CodecSetFrameSize(const G729CodecOptions* options, G729Handle handle, int32_t frameBytes);
int32_t G729StreamSize(const G729CodecOptions* options, int32_t frameBytes, int32_t inputBytes, int32_t* outputBytes);

// The multi-rate codec, "IPP_G729I" (codec mode 4): each frame at the bit rate
// it asks for, 6400 or 8000 (11800 passes the rate checks, but its frames are
// refused by the frame encoder and decoder: -6). A frame shorter than its
// type needs is decoded as lost.
extern const G729CodecTable G729ICodecTable;

int32_t G729ICodecInfo(G729Handle handle, G729CodecInfo* info);
int32_t G729ICodecBanks(const G729CodecOptions* options, G729MemoryBank* banks);
int32_t G729ICodecOpen(const G729CodecOptions* options, const G729MemoryBank* banks, G729Handle* out);
int32_t G729ICodecRestart(const G729CodecModes* modes, G729Handle handle);
int32_t G729ICodecSetModes(const G729CodecModes* modes, G729Handle handle);
int32_t G729ICodecEncode(G729Handle handle, G729PcmBuffer* in, G729FrameBuffer* out);
int32_t G729ICodecDecode(G729Handle handle, G729FrameBuffer* in, G729PcmBuffer* out);
int32_t G729ICodecOutputSize(const G729CodecOptions* options, int32_t bitRate, int32_t inputBytes, int32_t* outputBytes);

}  // namespace qorhs::speech
