// The G.729 Annex A codec operation table, and the steps every codec
// operation table shares.
#include "speech/g729_interface.h"

#include "speech/g729_decoder.h"
#include "speech/g729_encoder.h"
#include "speech/g729_frame.h"
#include "speech/g729_table_core.h"

namespace qorhs::speech {

namespace {

constexpr G729PcmType kPcmType = {8000, 16, 1};
constexpr int32_t kRatesA[1] = {8000};
// Passed with G729FrameLost so that the decoder gets a valid pointer even when the caller has no
// frame.
constexpr uint8_t kLostFrame[G729MaxFrameBytes] = {};
// 80 samples of two bytes each.
constexpr int32_t kPcmFrameBytes = 160;
constexpr int32_t kHeaderBytes = 16;
// StateOf finds the codec state by adding this constant to the handle, so a header of another size
// would overlap the state or misplace it.
static_assert(sizeof(G729InstanceHeader) == kHeaderBytes);

G729InstanceHeader* Header(G729Handle h) { return static_cast<G729InstanceHeader*>(h); }
// The handle is the start of bank 0: the header comes first, and the encoder or decoder state
// directly after it. The header's direction tells which of the two casts below is valid.
uint8_t* StateOf(G729Handle h) { return static_cast<uint8_t*>(h) + kHeaderBytes; }
G729EncoderState* EncoderOf(G729Handle h) { return reinterpret_cast<G729EncoderState*>(StateOf(h)); }
G729DecoderState* DecoderOf(G729Handle h) { return reinterpret_cast<G729DecoderState*>(StateOf(h)); }

bool PcmTypeOk(const G729PcmType& t) { return t.bitsPerSample == 16 && t.sampleRate == 8000 && t.channels == 1; }

// Bytes a frame of this type occupies for the Annex A decoder (type 5 is a
// SID frame read by this decoder only; types it does not read need none).
int32_t BytesReadByA(int32_t frameType) {
  if (frameType == 5) return 2;
  // A need of 0 lets these types pass the length check in G729TableDecode, so the decoder is
  // called with their real type rather than with a lost frame.
  if (frameType == G729Frame6400 || frameType == G729Frame11800) return 0;
  return G729FrameTypeBytes(frameType);
}

// Any other direction returns -1 and leaves bytes as it was. G729TableBanks reports that as an
// error, while G729TableOpen goes on to its own direction branch.
int32_t StateBytesFor(int32_t codecMode, int32_t direction, int32_t* bytes) {
  if (direction == 0) return G729EncoderSizeForMode(codecMode, bytes);
  if (direction == 1) return G729DecoderSizeForMode(codecMode, bytes);
  return -1;
}

bool RateOk(const G729TableVariant& v, int32_t bitRate) { return v.rateMode(bitRate) >= 0; }

// Shared by restart and mode changes, and run before either writes to the header, so refused modes
// leave the instance as it was. The order of the tests decides which error wins when several
// apply.
int32_t CheckModes(const G729TableVariant& v, const G729CodecModes* modes, G729Handle handle) {
  if (modes == nullptr) return G729ErrNullArgument;
  if (handle == nullptr) return G729ErrNullHandle;
  if (modes->vad != 0 && modes->vad != 1) return G729ErrBadVad;
  if (!RateOk(v, modes->bitRate)) return G729ErrBadRate;
  return G729Ok;
}

// The Annex A encoder is given mode 1 for 8000 bit/s, not the 0 that G729RateToMode returns. A
// negative result marks the rate as unsupported, which is what RateOk tests.
int32_t RateModeA(int32_t bitRate) { return bitRate == 8000 ? 1 : -1; }

// Everything the shared G729Table functions need to know about this codec. The last value keeps
// the handle set when an open fails on its direction.
constexpr G729TableVariant kAnnexA = {"IPP_G729A", kRatesA, 1, 1, &RateModeA, &BytesReadByA, true};

}  // namespace

int32_t G729CodecInfoSize(int32_t* size) {
  if (size == nullptr) return G729ErrNullArgument;
  *size = static_cast<int32_t>(sizeof(G729CodecInfo));
  return G729Ok;
}

// Without a handle the options describe a default instance: decoding at 8000 bit/s with detection
// on. With one, direction, rate and detection come from its header, so the handle must come from
// an earlier open.
int32_t G729TableInfo(const G729TableVariant& v, G729Handle handle, G729CodecInfo* info) {
  if (info == nullptr) return G729ErrNullArgument;
  info->name = v.name;
  info->maxFrameBytes = G729MaxFrameBytes;
  info->pcmTypeCount = 1;
  // Points at a constant with static lifetime, so the caller may keep the pointer after the call.
  info->pcmTypes = &kPcmType;
  info->rateCount = v.rateCount;
  info->rates = v.rates;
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

// Bank 0 holds header and state, bank 1 the scratch area; callers need to provide both for an
// instance of either direction.
int32_t G729CodecBankCount(const G729CodecOptions* options, int32_t* count) {
  if (options == nullptr || count == nullptr) return G729ErrNullArgument;
  *count = 2;
  return G729Ok;
}

// Tells the caller what to allocate; the pointers come back null and have to be filled in before
// G729TableOpen. A refused rate or direction returns after part of bank 0 is written but before
// its size, so the banks count only on G729Ok.
int32_t G729TableBanks(const G729TableVariant& v, const G729CodecOptions* options, G729MemoryBank* banks) {
  if (options == nullptr || banks == nullptr) return G729ErrNullArgument;
  banks[0].pointer = nullptr;
  banks[0].alignment = 32;
  banks[0].kind = 0;
  banks[0].reserved = 0;
  if (!RateOk(v, options->modes.bitRate)) return G729ErrBadRate;
  int32_t stateBytes = 0;
  if (StateBytesFor(v.codecMode, options->direction, &stateBytes) != 0) return G729ErrNotDone;
  banks[0].size = kHeaderBytes + stateBytes;
  banks[1].pointer = nullptr;
  G729ScratchSize(&banks[1].size);
  banks[1].alignment = 32;
  banks[1].kind = 1;
  banks[1].reserved = 0;
  return G729Ok;
}

// Builds an instance inside the caller's banks and allocates nothing, so both must outlive the
// handle. Checks of pointers, modes, format and bank sizes all come before the first write.
int32_t G729TableOpen(const G729TableVariant& v, const G729CodecOptions* options, const G729MemoryBank* banks,
                      G729Handle* out) {
  if (options == nullptr || banks == nullptr) return G729ErrNullArgument;
  if (out == nullptr) return G729ErrNullHandle;
  if (banks[0].pointer == nullptr) return G729ErrNullArgument;
  if (banks[0].size <= 0) return G729ErrBadBankSize;
  if (banks[1].pointer == nullptr) return G729ErrNullArgument;
  if (banks[1].size <= 0) return G729ErrBadBankSize;
  if (options->modes.vad != 0 && options->modes.vad != 1) return G729ErrBadVad;
  if (!PcmTypeOk(options->pcmType)) return G729ErrBadPcmType;
  if (!RateOk(v, options->modes.bitRate)) return G729ErrBadRate;
  // Banks smaller than the codec needs are refused: the state and the
  // scratch area would otherwise be written past their ends.
  int32_t stateBytes = 0;
  const int32_t direction = options->direction;
  // An unknown direction has no state size to compare with, so it passes this test and is refused
  // in the last branch below.
  if (StateBytesFor(v.codecMode, direction, &stateBytes) == 0 && banks[0].size < kHeaderBytes + stateBytes) {
    return G729ErrBadBankSize;
  }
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
    // The bank's contents are unknown at this point, so the field gets a defined value before the
    // scratch area is attached. Attaching comes before initialisation, which is handed the state
    // with its scratch in place.
    s->scratchStart = nullptr;
    G729AttachScratch(s, scratch);
    G729EncoderInit(s, v.codecMode, options->modes.vad);
  } else if (direction == 1) {
    G729DecoderState* s = DecoderOf(*out);
    s->scratchStart = nullptr;
    G729AttachDecoderScratch(s, scratch);
    G729DecoderInit(s, v.codecMode);
  } else {
    // The handle was already stored before the direction was examined, so this branch decides
    // whether it survives. Where the variant keeps it, callers have to go by the status, not by a
    // non-null handle.
    if (!v.keepsHandleOnBadDirection) *out = nullptr;
    return G729ErrNotDone;
  }
  return G729Ok;
}

// Reinitialises the state in place, with the scratch area attached at open and the direction
// chosen there. Detection reaches the encoder's initialisation only; for a decoder it is just
// recorded in the header.
int32_t G729TableRestart(const G729TableVariant& v, const G729CodecModes* modes, G729Handle handle) {
  const int32_t status = CheckModes(v, modes, handle);
  if (status != G729Ok) return status;
  G729InstanceHeader* header = Header(handle);
  header->vad = modes->vad;
  header->bitRate = modes->bitRate;
  if (header->direction == 0) {
    G729EncoderInit(EncoderOf(handle), v.codecMode, modes->vad);
  } else if (header->direction == 1) {
    G729DecoderInit(DecoderOf(handle), v.codecMode);
  } else {
    return G729ErrNotDone;
  }
  return G729Ok;
}

// Changes modes without resetting the codec history, unlike G729TableRestart. The rate stored here
// lasts until the next buffer, whose own bitRate replaces it in the header.
int32_t G729TableSetModes(const G729TableVariant& v, const G729CodecModes* modes, G729Handle handle) {
  const int32_t status = CheckModes(v, modes, handle);
  if (status != G729Ok) return status;
  G729InstanceHeader* header = Header(handle);
  header->vad = modes->vad;
  header->bitRate = modes->bitRate;
  if (header->direction == 0) G729EncoderSetVad(EncoderOf(handle), modes->vad);
  return G729Ok;
}

// Encodes one frame per call, at the rate named by the input buffer rather than the one set at
// open.
int32_t G729TableEncode(const G729TableVariant& v, G729Handle handle, G729PcmBuffer* in, G729FrameBuffer* out) {
  if (in == nullptr || out == nullptr) return G729ErrNullArgument;
  if (handle == nullptr) return G729ErrNullHandle;
  if (!PcmTypeOk(in->pcmType)) return G729ErrBadPcmType;
  if (static_cast<uint32_t>(in->bytes) < static_cast<uint32_t>(kPcmFrameBytes)) return G729ErrNotDone;
  G729InstanceHeader* header = Header(handle);
  if (header->direction != 0) return G729ErrNullArgument;
  const int32_t rateMode = v.rateMode(in->bitRate);
  if (rateMode < 0) return G729ErrBadRate;
  header->bitRate = in->bitRate;
  int32_t frameType = 0;
  if (G729EncodeFrame(EncoderOf(handle), in->samples, out->bits, rateMode, &frameType) != 0) return G729ErrNotDone;
  out->frameType = frameType;
  // With detection on, this may be 2 for a SID frame or 0 when nothing is to be sent, so a length
  // of 0 together with G729Ok is a normal result.
  out->bytes = G729FrameTypeBytes(frameType);
  out->bitRate = in->bitRate;
  // Reports the bytes consumed, so a caller can step through a longer buffer: of 480 bytes, one
  // call takes 160 and leaves two frames for further calls.
  in->bytes = kPcmFrameBytes;
  return G729Ok;
}

// Produces one 160-byte output frame per successful call, even without input: a null buffer or
// null bits is decoded as a lost frame.
int32_t G729TableDecode(const G729TableVariant& v, G729Handle handle, G729FrameBuffer* in, G729PcmBuffer* out) {
  if (out == nullptr) return G729ErrNullArgument;
  if (handle == nullptr) return G729ErrNullHandle;
  G729InstanceHeader* header = Header(handle);
  if (header->direction != 1) return G729ErrNotDone;
  G729DecoderState* state = DecoderOf(handle);
  int32_t status;
  if (in == nullptr || in->bits == nullptr) {
    // No rate accompanies a missing frame, so the header keeps the last one and it is reported in
    // out->bitRate below.
    status = G729DecodeFrame(state, kLostFrame, G729FrameLost, out->samples);
  } else {
    if (!RateOk(v, in->bitRate)) return G729ErrBadRate;
    header->bitRate = in->bitRate;
    const int32_t frameType = in->frameType;
    // A frame shorter than its type needs is never read: it counts as lost.
    if (in->bytes < v.bytesRead(frameType)) {
      status = G729DecodeFrame(state, kLostFrame, G729FrameLost, out->samples);
    } else {
      status = G729DecodeFrame(state, in->bits, frameType, out->samples);
    }
    in->bytes = G729FrameTypeBytes(frameType);
  }
  // The output's size, format and rate are filled in only after success; on failure these fields
  // keep what the caller had there.
  if (status != 0) return G729ErrNotDone;
  out->bytes = kPcmFrameBytes;
  out->pcmType = kPcmType;
  out->bitRate = header->bitRate;
  return G729Ok;
}

// These wrappers bind kAnnexA to the shared functions, giving them the variant-free signatures
// that the function table stores.
int32_t G729ACodecInfo(G729Handle handle, G729CodecInfo* info) { return G729TableInfo(kAnnexA, handle, info); }
int32_t G729ACodecBanks(const G729CodecOptions* options, G729MemoryBank* banks) {
  return G729TableBanks(kAnnexA, options, banks);
}
int32_t G729ACodecOpen(const G729CodecOptions* options, const G729MemoryBank* banks, G729Handle* out) {
  return G729TableOpen(kAnnexA, options, banks, out);
}
int32_t G729ACodecRestart(const G729CodecModes* modes, G729Handle handle) {
  return G729TableRestart(kAnnexA, modes, handle);
}
int32_t G729ACodecSetModes(const G729CodecModes* modes, G729Handle handle) {
  return G729TableSetModes(kAnnexA, modes, handle);
}
int32_t G729ACodecEncode(G729Handle handle, G729PcmBuffer* in, G729FrameBuffer* out) {
  return G729TableEncode(kAnnexA, handle, in, out);
}
int32_t G729ACodecDecode(G729Handle handle, G729FrameBuffer* in, G729PcmBuffer* out) {
  return G729TableDecode(kAnnexA, handle, in, out);
}

// Sizes an output buffer for a whole stream. It dereferences options and divides by frameBytes
// without checks, so the caller must pass valid pointers and a nonzero frame size.
int32_t G729StreamSize(const G729CodecOptions* options, int32_t frameBytes, int32_t inputBytes, int32_t* outputBytes) {
  const int32_t vad = options->modes.vad;
  int64_t n;
  int64_t bytes;
  switch (options->direction) {
    case 0:
    case 2: {
      if (options->direction == 0 && vad > 1) return G729ErrBadVad;
      const int32_t samples = inputBytes / 2;
      // At least one full frame is required, and a partial one at the end then counts as a frame.
      // 500 input bytes are 250 samples, hence 4 frames: 40 bytes when encoding with 10-byte
      // frames, 640 for direction 2.
      n = samples / 80;
      if (n == 0) return G729ErrNotDone;
      if (samples % 80 != 0) ++n;
      bytes = options->direction == 0 ? n * frameBytes : n * kPcmFrameBytes;
      break;
    }
    case 1:
      if (vad == 0) {
        // Without detection each frame has the full size, and a trailing partial frame is dropped:
        // 25 bytes at 10 per frame give 2 frames, or 320 bytes.
        n = inputBytes / frameBytes;
      } else if (vad == 1) {
        // Frames may be as short as a 2-byte SID, so three output frames are allowed per two input
        // bytes: 20 bytes give 30 frames, or 4800 bytes. The cast comes before the multiplication
        // because the product can exceed 32 bits.
        n = static_cast<int64_t>(inputBytes / 2) * 3;
      } else {
        return G729ErrBadVad;
      }
      if (n == 0) return G729ErrNotDone;
      bytes = n * kPcmFrameBytes;
      break;
    default:
      return G729ErrNotDone;
  }
  // A size that does not fit the 32-bit result is refused, not wrapped.
  if (bytes > INT32_MAX) return G729ErrNotDone;
  *outputBytes = static_cast<int32_t>(bytes);
  return G729Ok;
}

// Makes the pointer checks that G729StreamSize relies on, and passes 10, the byte count of an 8
// kbit/s frame.
int32_t G729ACodecOutputSize(const G729CodecOptions* options, int32_t bitRate, int32_t inputBytes, int32_t* outputBytes) {
  if (options == nullptr || outputBytes == nullptr) return G729ErrNullArgument;
  if (inputBytes <= 0) return G729ErrNotDone;
  if (bitRate != 8000) return G729ErrBadRate;
  return G729StreamSize(options, 10, inputBytes, outputBytes);
}

// The frame size cannot be changed, so no call succeeds: a positive size gives G729ErrNotDone, and
// zero or less G729ErrBadFrameSize.
int32_t G729CodecSetFrameSize(const G729CodecOptions* options, G729Handle handle, int32_t frameBytes) {
  if (options == nullptr) return G729ErrNullArgument;
  if (handle == nullptr) return G729ErrNullHandle;
  return frameBytes > 0 ? G729ErrNotDone : G729ErrBadFrameSize;
}

// Entries are matched by position, so their order must follow the members of G729CodecTable. The
// entries without an A in their prefix do not depend on the variant and can serve other tables
// unchanged.
const G729CodecTable G729ACodecTable = {
    0,
    &G729CodecInfoSize,
    &G729ACodecInfo,
    &G729CodecBankCount,
    &G729ACodecBanks,
    &G729ACodecOpen,
    &G729ACodecRestart,
    &G729ACodecSetModes,
    &G729ACodecEncode,
    &G729ACodecDecode,
    &G729ACodecOutputSize,
    &G729CodecSetFrameSize,
};

}  // namespace qorhs::speech
