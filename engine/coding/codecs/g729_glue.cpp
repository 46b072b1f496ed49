// G.729 binding: memory banks, open, frame loops.
#include "engine/coding/codecs/g729_glue.h"

#include <cstdlib>

#include "engine/voice/trace.h"
#include "speech/alloc.h"
#include "speech/cpu.h"
#include "speech/g729_frame.h"
#include "speech/primitive.h"

using namespace qorhs::speech;

namespace {

// Runs G.729 over a codec reached through a table of functions. A create call gives a zeroed
// instance with its table set; an init call asks the codec what memory it needs, allocates it and
// opens the codec in it. Encode and Decode then pass their buffers on one 80-sample frame at a
// time. The handle ties these steps together: it stays null until Open reaches the codec's open
// call, and both frame loops return -1 while it is null.
constexpr int32_t kPcmFrameBytes = 2 * kG729GlueFrameSamples;

// Releases what an earlier initialisation attached, keeping the instance.
void ReleaseBanks(G729GlueInstance* inst) {
  if (inst->banks != nullptr) {
    for (int32_t i = 0; i < inst->bankCount; ++i) FreeAligned32(inst->banks[i].pointer);
    FreeAligned32(inst->banks);
  }
  FreeAligned32(inst->info);
  inst->banks = nullptr;
  inst->info = nullptr;
  inst->bankCount = 0;
  // The codec was opened inside the banks just freed, so its handle must go with them.
  inst->handle = nullptr;
}

int16_t CreateInstance(G729GlueInstance** out) {
  if (out == nullptr) return -1;
  // Zeroed memory matters here: the first Open calls ReleaseBanks, which reads banks, bankCount
  // and info.
  auto* inst = static_cast<G729GlueInstance*>(std::calloc(1, sizeof(G729GlueInstance)));
  if (inst == nullptr) return -1;
  inst->table = &G729ACodecTable;
  *out = inst;
  return 0;
}

int16_t Open(G729GlueInstance* inst, int32_t direction) {
  if (inst == nullptr) return -1;
  ReleaseBanks(inst);
  int32_t size = 0;
  if (inst->table->infoSize(&size) != G729Ok) return -1;
  inst->info = static_cast<G729CodecInfo*>(MallocAligned32(size));
  // No codec is open yet, so the query takes a null handle. The options it returns are then
  // adjusted in place, o being a reference into inst->info.
  if (inst->info == nullptr || inst->table->info(nullptr, inst->info) != G729Ok) return -1;
  G729CodecOptions& o = inst->info->options;
  o.direction = direction;
  o.law = 0;
  o.modes.vad = 0;
  o.modes.bitRate = 8000;
  o.modes.reserved1 = o.modes.reserved2 = o.modes.reserved3 = 0;
  int32_t count = 0;
  if (inst->table->bankCount(&o, &count) != G729Ok || count <= 0) return -1;
  inst->banks = static_cast<G729MemoryBank*>(MallocAligned32(count * static_cast<int32_t>(sizeof(G729MemoryBank))));
  if (inst->banks == nullptr) return -1;
  // Pointers are nulled and the count stored before any bank is allocated, so that if a later step
  // fails, the next Open or Free can walk the array and release what was obtained.
  for (int32_t i = 0; i < count; ++i) inst->banks[i].pointer = nullptr;
  inst->bankCount = count;
  if (inst->table->banks(&o, inst->banks) != G729Ok) return -1;
  for (int32_t i = 0; i < count; ++i) {
    inst->banks[i].pointer = MallocAligned32(inst->banks[i].size);
    if (inst->banks[i].pointer == nullptr) return -1;
  }
  if (inst->table->open(&o, inst->banks, &inst->handle) != G729Ok) return -1;
  // Queried again with the open handle, since PcmSide and the frame loops read their PCM type and
  // bit rate from this block.
  if (inst->table->info(inst->handle, inst->info) != G729Ok) return -1;
  return 0;
}

G729PcmBuffer PcmSide(const G729GlueInstance* inst, int16_t* samples) {
  G729PcmBuffer pcm{};
  pcm.samples = samples;
  pcm.bytes = kPcmFrameBytes;
  pcm.pcmType = inst->info->options.pcmType;
  pcm.bitRate = inst->info->options.modes.bitRate;
  return pcm;
}

}  // namespace

int16_t G729Glue_CreateEncoder(G729GlueInstance** out) {
  // The processor level is chosen anew at every encoder creation; its status
  // (another vendor, no cpuid) changes nothing here.
  InitCpuDispatch();
  const int32_t level = CpuDispatchLevel.load(std::memory_order_relaxed);
  vox::Trace::Write(vox::kTraceStateInfo, vox::kTraceAudioCoding, -1,
                    "G.729 encoder: speech primitives at processor level %d (%s)", level,
                    LevelSuffix(static_cast<Level>(level)));
  return CreateInstance(out);
}

int16_t G729Glue_CreateDecoder(G729GlueInstance** out) { return CreateInstance(out); }

int16_t G729Glue_InitEncoder(G729GlueInstance* inst, int16_t /*dtx*/) { return Open(inst, 0); }

int16_t G729Glue_InitDecoder(G729GlueInstance* inst) { return Open(inst, 1); }

int16_t G729Glue_Encode(G729GlueInstance* inst, const int16_t* pcm, int16_t length, uint8_t* out) {
  if (inst == nullptr || inst->handle == nullptr || pcm == nullptr || out == nullptr) return -1;
  int32_t total = 0;
  // A tail shorter than 80 samples is left out: 200 samples give frames at 0 and 80, and the last
  // 40 are not coded. Output is packed by the byte count reported for each frame.
  for (int32_t offset = 0, frame = 0; offset + kG729GlueFrameSamples <= length;
       offset += kG729GlueFrameSamples, ++frame) {
    G729PcmBuffer in = PcmSide(inst, const_cast<int16_t*>(pcm) + offset);
    G729FrameBuffer bits{};
    bits.bits = out + total;
    bits.bytes = 0;
    bits.frameType = G729Frame8000;
    bits.bitRate = inst->info->options.modes.bitRate;
    if (inst->table->encode(inst->handle, &in, &bits) != G729Ok) return -1;
    total += bits.bytes;
  }
  return static_cast<int16_t>(total);
}

int16_t G729Glue_Decode(G729GlueInstance* inst, const uint8_t* encoded, int16_t length, int16_t* decoded,
                        int16_t* /*speechType*/) {
  if (inst == nullptr || inst->handle == nullptr || decoded == nullptr || length < 0) return -1;
  if (length > 0 && encoded == nullptr) return -1;
  // 32 bytes give whole = 3 and rest = 2, thus four frames and 320 samples. The largest count that
  // passes the check below is 409 frames, or 32720 samples.
  const int32_t whole = length / kG729GlueFrameBytes;
  const int32_t rest = length % kG729GlueFrameBytes;
  // The sample count must fit the 16-bit result.
  if ((whole + (rest != 0 ? 1 : 0)) * kG729GlueFrameSamples > 32767) return -1;
  int32_t samples = 0;
  // Writes at decoded + samples and moves samples on by 80 after a success, so frames lie end to
  // end.
  auto decodeOne = [&](const uint8_t* bits, int32_t bytes, int32_t type) {
    G729FrameBuffer in{const_cast<uint8_t*>(bits), bytes, type, inst->info->options.modes.bitRate};
    G729PcmBuffer pcm = PcmSide(inst, decoded + samples);
    // A lost frame is passed as no frame at all: the codec conceals it.
    if (inst->table->decode(inst->handle, bits != nullptr ? &in : nullptr, &pcm) != G729Ok) return false;
    samples += kG729GlueFrameSamples;
    return true;
  };
  for (int32_t f = 0; f < whole; ++f)
    if (!decodeOne(encoded + f * kG729GlueFrameBytes, kG729GlueFrameBytes, G729Frame8000)) return -1;
  if (rest == kG729GlueSidBytes) {
    if (!decodeOne(encoded + whole * kG729GlueFrameBytes, kG729GlueSidBytes, G729FrameSid)) return -1;
  } else if (rest != 0) {
    // Null bits select concealment, so a 15-byte payload yields one decoded frame and one
    // concealed frame; the 5 tail bytes are not read.
    if (!decodeOne(nullptr, 0, G729FrameLost)) return -1;
  }
  return static_cast<int16_t>(samples);
}

int16_t G729Glue_Free(G729GlueInstance* inst) {
  if (inst != nullptr) {
    // Banks go first, since their pointers are held in the instance.
    ReleaseBanks(inst);
    std::free(inst);
  }
  return 0;
}

int16_t G729Glue_DecodeState(void* state, const uint8_t* encoded, int16_t length, int16_t* decoded,
                             int16_t* speechType) {
  return G729Glue_Decode(static_cast<G729GlueInstance*>(state), encoded, length, decoded, speechType);
}

int16_t G729Glue_InitDecoderState(void* state) {
  return G729Glue_InitDecoder(static_cast<G729GlueInstance*>(state));
}
