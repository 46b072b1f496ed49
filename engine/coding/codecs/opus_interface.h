// Opus through the Opus library: a 48 kHz voice-over-IP encoder, and a 48 kHz
// decoder whose output is brought to 32 kHz by a 3:2 polyphase stage that
// keeps its history between packets.
#pragma once
#include <cstdint>

struct OpusEncoder;
struct OpusDecoder;

struct OpusEncInst {
  OpusEncoder* encoder;
};

struct OpusDecInst {
  int16_t history[8];  // last 7 decoded 48 kHz samples of the previous packet
  OpusDecoder* decoder;
};

int16_t VoxOpus_EncoderCreate(OpusEncInst** inst, int32_t channels);
int16_t VoxOpus_EncoderFree(OpusEncInst* inst);
// Bytes written, or -1 (samples per channel above 960, or a library error).
int16_t VoxOpus_Encode(OpusEncInst* inst, const int16_t* audio_in, int16_t samples, int16_t length_encoded_buffer,
                       uint8_t* encoded);
// The library's result (0 on success).
int16_t VoxOpus_SetBitRate(OpusEncInst* inst, int32_t rate);
int16_t VoxOpus_DecoderCreate(OpusDecInst** inst, int channels);
int16_t VoxOpus_DecoderFree(OpusDecInst* inst);
// Library reset and a cleared history; -1 (nothing changed) on failure.
int16_t VoxOpus_DecoderInit(OpusDecInst* inst);
// 32 kHz samples written to decoded, or -1. decoded must hold 3840 samples
// (120 ms at 32 kHz) per channel.
int16_t VoxOpus_Decode(OpusDecInst* inst, const uint8_t* encoded, int16_t encoded_bytes, int16_t* decoded,
                       int16_t* audio_type);
// The jitter buffer's reset form of VoxOpus_DecoderInit.
int16_t VoxOpus_DecoderInitState(void* inst);
// The jitter buffer's decode form of VoxOpus_Decode.
int16_t VoxOpus_DecodeState(void* inst, const uint8_t* encoded, int16_t encoded_bytes, int16_t* decoded,
                            int16_t* audio_type);
