// Opus encoder and decoder records over the Opus library's published
// interface, with the decoder's 48 to 32 kHz conversion.
#include "engine/coding/codecs/opus_interface.h"

#include <opus/opus.h>

#include <cstdlib>
#include <cstring>

#include "engine/coding/signal/signal_processing.h"

namespace {
// Wraps Opus at 48 kHz for callers with 16-bit samples. A create call pairs a heap record with a
// library object and hands it over once both exist; the matching free call releases both. Encoding
// passes straight to the library, while decoding also resamples each packet to 32 kHz. The last 7
// samples stay in the record so that the filter runs on across packets, and DecoderInit clears
// them along with the library state.
constexpr int kMaxEncodeSamples = 960;   // 20 ms at 48 kHz
constexpr int kMaxDecodeSamples = 5760;  // 120 ms at 48 kHz
constexpr int kHistory = 7;
}  // namespace

int16_t VoxOpus_EncoderCreate(OpusEncInst** inst, int32_t channels) {
  if (inst == nullptr) return -1;
  auto* state = static_cast<OpusEncInst*>(std::calloc(1, sizeof(OpusEncInst)));
  if (state == nullptr) return -1;
  int error = OPUS_OK;
  state->encoder = opus_encoder_create(48000, channels, OPUS_APPLICATION_VOIP, &error);
  // On failure the record is freed and *inst is left unwritten, so the caller does not receive a
  // record without an encoder.
  if (error != OPUS_OK || state->encoder == nullptr) {
    if (state->encoder != nullptr) opus_encoder_destroy(state->encoder);
    std::free(state);
    return -1;
  }
  *inst = state;
  return 0;
}

int16_t VoxOpus_EncoderFree(OpusEncInst* inst) {
  if (inst != nullptr) {
    opus_encoder_destroy(inst->encoder);
    std::free(inst);
  }
  return 0;
}

int16_t VoxOpus_Encode(OpusEncInst* inst, const int16_t* audio_in, int16_t samples, int16_t length_encoded_buffer,
                       uint8_t* encoded) {
  if (inst == nullptr || audio_in == nullptr || encoded == nullptr) return -1;
  if (samples > kMaxEncodeSamples) return -1;
  // A result of 0 or below becomes -1. A positive one is bounded by the 16-bit buffer length, so
  // the cast loses nothing.
  const opus_int32 n = opus_encode(inst->encoder, audio_in, samples, encoded, length_encoded_buffer);
  return n > 0 ? static_cast<int16_t>(n) : -1;
}

int16_t VoxOpus_SetBitRate(OpusEncInst* inst, int32_t rate) {
  if (inst == nullptr) return -1;
  return static_cast<int16_t>(opus_encoder_ctl(inst->encoder, OPUS_SET_BITRATE(rate)));
}

int16_t VoxOpus_DecoderCreate(OpusDecInst** inst, int channels) {
  if (inst == nullptr) return -1;
  auto* state = static_cast<OpusDecInst*>(std::calloc(1, sizeof(OpusDecInst)));
  if (state == nullptr) return -1;
  int error = OPUS_OK;
  state->decoder = opus_decoder_create(48000, channels, &error);
  if (error != OPUS_OK || state->decoder == nullptr) {
    if (state->decoder != nullptr) opus_decoder_destroy(state->decoder);
    std::free(state);
    return -1;
  }
  *inst = state;
  return 0;
}

int16_t VoxOpus_DecoderFree(OpusDecInst* inst) {
  if (inst != nullptr) {
    opus_decoder_destroy(inst->decoder);
    std::free(inst);
  }
  return 0;
}

int16_t VoxOpus_DecoderInit(OpusDecInst* inst) {
  if (inst == nullptr) return -1;
  if (opus_decoder_ctl(inst->decoder, OPUS_RESET_STATE) != OPUS_OK) return -1;
  std::memset(inst->history, 0, sizeof(inst->history));
  return 0;
}

int16_t VoxOpus_Decode(OpusDecInst* inst, const uint8_t* encoded, int16_t encoded_bytes, int16_t* decoded,
                       int16_t* audio_type) {
  if (inst == nullptr || decoded == nullptr || encoded_bytes < 0) return -1;
  // Room for two channels: the library writes every channel of a frame.
  int16_t buffer[2 * kMaxDecodeSamples];
  // With no bytes Opus gets a null packet, which it takes as a loss and conceals.
  const int n = opus_decode(inst->decoder, encoded_bytes > 0 ? encoded : nullptr, encoded_bytes, buffer,
                            kMaxDecodeSamples, 0);
  if (audio_type != nullptr) *audio_type = 0;
  // Catches the library's negative error codes before n is used as an index, and ensures 7 new
  // samples for the history.
  if (n < kHistory) return -1;
  // History first, then the new samples; the stage looks back 7 samples.
  int32_t work[kHistory + kMaxDecodeSamples];
  // The old history must be copied out before the next loop overwrites it with the tail of this
  // packet: for n = 960, buffer[953] to buffer[959].
  for (int i = 0; i < kHistory; ++i) work[i] = inst->history[i];
  for (int i = 0; i < kHistory; ++i) inst->history[i] = buffer[n - kHistory + i];
  for (int i = 0; i < n; ++i) work[kHistory + i] = buffer[i];
  // Each block turns 3 samples into 2: n = 960 gives 320 blocks and 640 samples out, and the 120
  // ms limit gives 1920 blocks and 3840 samples.
  const int blocks = n / 3;
  VoxSpl_Resample48khzTo32khz(work, work, blocks);
  const int m = 2 * blocks;
  VoxSpl_VectorBitShiftW32ToW16(decoded, m, work, 15);
  return static_cast<int16_t>(m);
}

int16_t VoxOpus_DecoderInitState(void* inst) { return VoxOpus_DecoderInit(static_cast<OpusDecInst*>(inst)); }

int16_t VoxOpus_DecodeState(void* inst, const uint8_t* encoded, int16_t encoded_bytes, int16_t* decoded,
                            int16_t* audio_type) {
  return VoxOpus_Decode(static_cast<OpusDecInst*>(inst), encoded, encoded_bytes, decoded, audio_type);
}
