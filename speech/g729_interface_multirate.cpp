// The multi-rate G.729 codec operation table: each frame at the bit rate it
// asks for (6.4 or 8 kbit/s; 11.8 kbit/s frames are refused by the frame
// encoder and decoder), with the same detection option as the Annex A table.
#include "speech/g729_decoder.h"
#include "speech/g729_encoder.h"
#include "speech/g729_frame.h"
#include "speech/g729_interface.h"

namespace qorhs::speech {

namespace {

constexpr G729PcmType kPcmType = {8000, 16, 1};
constexpr int32_t kRatesI[3] = {11800, 8000, 6400};
constexpr uint8_t kLostFrame[G729MaxFrameBytes] = {};
constexpr int32_t kPcmFrameBytes = 160;
constexpr int32_t kHeaderBytes = 16;
constexpr int32_t kMultiRateMode = 4;

G729InstanceHeader* Header(G729Handle h) { return static_cast<G729InstanceHeader*>(h); }
uint8_t* StateOf(G729Handle h) { return static_cast<uint8_t*>(h) + kHeaderBytes; }
G729EncoderState* EncoderOf(G729Handle h) { return reinterpret_cast<G729EncoderState*>(StateOf(h)); }
G729DecoderState* DecoderOf(G729Handle h) { return reinterpret_cast<G729DecoderState*>(StateOf(h)); }
bool PcmTypeOk(const G729PcmType& t) { return t.bitsPerSample == 16 && t.sampleRate == 8000 && t.channels == 1; }
bool RateOk(int32_t bitRate) { return G729RateToMode(bitRate) >= 0; }

int32_t StateBytesFor(int32_t direction, int32_t* bytes) {
  if (direction == 0) return G729EncoderSizeForMode(kMultiRateMode, bytes);
  if (direction == 1) return G729DecoderSizeForMode(kMultiRateMode, bytes);
  return -1;
}

int32_t CheckModes(const G729CodecModes* modes, G729Handle handle) {
  if (modes == nullptr) return G729ErrNullArgument;
  if (handle == nullptr) return G729ErrNullHandle;
  if (modes->vad != 0 && modes->vad != 1) return G729ErrBadVad;
  if (!RateOk(modes->bitRate)) return G729ErrBadRate;
  return G729Ok;
}

}  // namespace

int32_t G729ICodecInfo(G729Handle handle, G729CodecInfo* info) {
  if (info == nullptr) return G729ErrNullArgument;
  info->name = "IPP_G729I";
  info->maxFrameBytes = G729MaxFrameBytes;
  info->pcmTypeCount = 1;
  info->pcmTypes = &kPcmType;
  info->rateCount = 3;
  info->rates = kRatesI;
  G729CodecOptions& o = info->options;
  o.law = 0;
  o.frameSize = kPcmFrameBytes;
  o.pcmType = kPcmType;
  o.modeCount = 6;
  o.modes.truncation = 0;
  o.modes.reserved1 = 0;
  o.modes.reserved2 = 0;
  o.modes.reserved3 = 0;
  if (handle != nullptr) {
    o.direction = Header(handle)->direction;
    o.modes.bitRate = Header(handle)->bitRate;
    o.modes.vad = Header(handle)->vad;
  } else {
    o.direction = 1;
    o.modes.bitRate = 8000;
    o.modes.vad = 1;
  }
  return G729Ok;
}

int32_t G729ICodecBanks(const G729CodecOptions* options, G729MemoryBank* banks) {
  if (options == nullptr || banks == nullptr) return G729ErrNullArgument;
  banks[0].pointer = nullptr;
  banks[0].alignment = 32;
  banks[0].kind = 0;
  banks[0].reserved = 0;
  if (!RateOk(options->modes.bitRate)) return G729ErrBadRate;
  int32_t stateBytes = 0;
  if (StateBytesFor(options->direction, &stateBytes) != 0) return G729ErrNotDone;
  banks[0].size = kHeaderBytes + stateBytes;
  banks[1].pointer = nullptr;
  G729ScratchSize(&banks[1].size);
  banks[1].alignment = 32;
  banks[1].kind = 1;
  banks[1].reserved = 0;
  return G729Ok;
}

int32_t G729ICodecOpen(const G729CodecOptions* options, const G729MemoryBank* banks, G729Handle* out) {
  if (options == nullptr || banks == nullptr) return G729ErrNullArgument;
  if (out == nullptr) return G729ErrNullHandle;
  if (banks[0].pointer == nullptr) return G729ErrNullArgument;
  if (banks[0].size <= 0) return G729ErrBadBankSize;
  if (banks[1].pointer == nullptr) return G729ErrNullArgument;
  if (banks[1].size <= 0) return G729ErrBadBankSize;
  if (options->modes.vad != 0 && options->modes.vad != 1) return G729ErrBadVad;
  if (!PcmTypeOk(options->pcmType)) return G729ErrBadPcmType;
  if (!RateOk(options->modes.bitRate)) return G729ErrBadRate;
  // Banks smaller than the codec needs are refused: the state and the
  // scratch area would otherwise be written past their ends.
  int32_t stateBytes = 0;
  const int32_t direction = options->direction;
  if (StateBytesFor(direction, &stateBytes) == 0 && banks[0].size < kHeaderBytes + stateBytes) return G729ErrBadBankSize;
  if (banks[1].size < G729ScratchBytes) return G729ErrBadBankSize;
  *out = banks[0].pointer;
  G729InstanceHeader* header = Header(*out);
  header->vad = options->modes.vad;
  header->bitRate = options->modes.bitRate;
  header->direction = direction;
  header->reserved = 0;
  uint8_t* const scratch = static_cast<uint8_t*>(banks[1].pointer);
  if (direction == 0) {
    G729EncoderState* s = EncoderOf(*out);
    s->scratchStart = nullptr;
    G729AttachScratch(s, scratch);
    G729EncoderInit(s, kMultiRateMode, options->modes.vad);
  } else if (direction == 1) {
    G729DecoderState* s = DecoderOf(*out);
    s->scratchStart = nullptr;
    G729AttachDecoderScratch(s, scratch);
    G729DecoderInit(s, kMultiRateMode);
  } else {
    *out = nullptr;
    return G729ErrNotDone;
  }
  return G729Ok;
}

int32_t G729ICodecRestart(const G729CodecModes* modes, G729Handle handle) {
  const int32_t status = CheckModes(modes, handle);
  if (status != G729Ok) return status;
  G729InstanceHeader* header = Header(handle);
  header->vad = modes->vad;
  header->bitRate = modes->bitRate;
  if (header->direction == 0) {
    G729EncoderInit(EncoderOf(handle), kMultiRateMode, modes->vad);
  } else if (header->direction == 1) {
    G729DecoderInit(DecoderOf(handle), kMultiRateMode);
  } else {
    return G729ErrNotDone;
  }
  return G729Ok;
}

int32_t G729ICodecSetModes(const G729CodecModes* modes, G729Handle handle) {
  const int32_t status = CheckModes(modes, handle);
  if (status != G729Ok) return status;
  G729InstanceHeader* header = Header(handle);
  header->vad = modes->vad;
  header->bitRate = modes->bitRate;
  if (header->direction == 0) G729EncoderSetVad(EncoderOf(handle), modes->vad);
  return G729Ok;
}

int32_t G729ICodecEncode(G729Handle handle, G729PcmBuffer* in, G729FrameBuffer* out) {
  if (in == nullptr || out == nullptr) return G729ErrNullArgument;
  if (handle == nullptr) return G729ErrNullHandle;
  if (!PcmTypeOk(in->pcmType)) return G729ErrBadPcmType;
  if (static_cast<uint32_t>(in->bytes) < static_cast<uint32_t>(kPcmFrameBytes)) return G729ErrNotDone;
  G729InstanceHeader* header = Header(handle);
  if (header->direction != 0) return G729ErrNullArgument;
  const int32_t rateMode = G729RateToMode(in->bitRate);
  if (rateMode < 0) return G729ErrBadRate;
  header->bitRate = in->bitRate;
  int32_t frameType = 0;
  if (G729EncodeFrame(EncoderOf(handle), in->samples, out->bits, rateMode, &frameType) != 0) return G729ErrNotDone;
  out->frameType = frameType;
  out->bytes = G729FrameTypeBytes(frameType);
  out->bitRate = in->bitRate;
  in->bytes = kPcmFrameBytes;
  return G729Ok;
}

int32_t G729ICodecDecode(G729Handle handle, G729FrameBuffer* in, G729PcmBuffer* out) {
  if (out == nullptr) return G729ErrNullArgument;
  if (handle == nullptr) return G729ErrNullHandle;
  G729InstanceHeader* header = Header(handle);
  if (header->direction != 1) return G729ErrNotDone;
  G729DecoderState* state = DecoderOf(handle);
  int32_t status;
  if (in == nullptr || in->bits == nullptr) {
    status = G729DecodeFrame(state, kLostFrame, G729FrameLost, out->samples);
  } else {
    if (!RateOk(in->bitRate)) return G729ErrBadRate;
    header->bitRate = in->bitRate;
    const int32_t frameType = in->frameType;
    // A frame shorter than its type needs is never read: it counts as lost.
    if (in->bytes < G729FrameTypeBytes(frameType)) {
      status = G729DecodeFrame(state, kLostFrame, G729FrameLost, out->samples);
    } else {
      status = G729DecodeFrame(state, in->bits, frameType, out->samples);
    }
    in->bytes = G729FrameTypeBytes(frameType);
  }
  if (status != 0) return G729ErrNotDone;
  out->bytes = kPcmFrameBytes;
  out->pcmType = kPcmType;
  out->bitRate = header->bitRate;
  return G729Ok;
}

int32_t G729ICodecOutputSize(const G729CodecOptions* options, int32_t bitRate, int32_t inputBytes, int32_t* outputBytes) {
  if (options == nullptr || outputBytes == nullptr) return G729ErrNullArgument;
  if (inputBytes <= 0) return G729ErrNotDone;
  int32_t frameBytes;
  switch (bitRate) {
    case 11800: frameBytes = 15; break;
    case 8000: frameBytes = 10; break;
    case 6400: frameBytes = 8; break;
    default: return G729ErrBadRate;
  }
  return G729StreamSize(options, frameBytes, inputBytes, outputBytes);
}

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
