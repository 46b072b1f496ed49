// G.729 (Annex A, 8 kbit/s) encoder and decoder instances over the speech
// codec's operation table and its memory-bank protocol: the binding asks the
// codec for its information block and banks, allocates them 32-byte aligned
// and opens the codec in them.
#pragma once
#include <cstdint>

#include "speech/g729_interface.h"

struct G729GlueInstance {
  const qorhs::speech::G729CodecTable* table;
  int32_t bankCount;
  qorhs::speech::G729CodecInfo* info;     // null until the first initialisation
  qorhs::speech::G729MemoryBank* banks;
  qorhs::speech::G729Handle handle;
};

constexpr int kG729GlueFrameSamples = 80;
constexpr int kG729GlueFrameBytes = 10;
constexpr int kG729GlueSidBytes = 2;

// 0, or -1 when the heap is exhausted. The encoder form first selects the
// primitives' processor level.
int16_t G729Glue_CreateEncoder(G729GlueInstance** out);
int16_t G729Glue_CreateDecoder(G729GlueInstance** out);
// (Re)opens the codec; dtx is not used (the encoder never sends SID frames).
int16_t G729Glue_InitEncoder(G729GlueInstance* inst, int16_t dtx);
int16_t G729Glue_InitDecoder(G729GlueInstance* inst);
// Encodes length samples (whole 80-sample frames) into 10 bytes per frame;
// the byte count, or -1.
int16_t G729Glue_Encode(G729GlueInstance* inst, const int16_t* pcm, int16_t length, uint8_t* out);
// Decodes the whole 10-byte frames of a payload, then its remainder: two bytes
// as a SID (comfort-noise) frame, any other remainder as a lost frame. Never
// reads past length bytes; writes 80 samples per frame. Samples, or -1
// (also when the count would not fit 16 bits).
// speechType is not written.
int16_t G729Glue_Decode(G729GlueInstance* inst, const uint8_t* encoded, int16_t length, int16_t* decoded,
                        int16_t* speechType);
// Frees the banks, the bank array, the information block and the instance.
int16_t G729Glue_Free(G729GlueInstance* inst);

// Jitter-buffer forms (state is the decoder instance).
int16_t G729Glue_DecodeState(void* state, const uint8_t* encoded, int16_t length, int16_t* decoded,
                             int16_t* speechType);
int16_t G729Glue_InitDecoderState(void* state);
