// iSAC upper band (8-12 or 8-16 kHz of a 32 kHz input): the frame encoders,
// their payload-limit loop, the re-coders of the saved frame and the decoders.
#include <cmath>
#include <cstring>

#include "engine/coding/isac/isac.h"
#include "engine/coding/isac/lattice.h"
#include "engine/coding/isac/lpc_coding.h"
#include "engine/coding/isac/lpc_masking.h"
#include "engine/coding/isac/lpc_tables.h"

namespace {

// Codes and decodes the upper band in frames of 480 input samples. The encoders gather blocks of
// 160, return 0 until a frame is full, and then write jitter, bandwidth, LPC shape, gains and
// spectrum in that order. Each stage also leaves its result in enc->saved, from which the two
// re-coders build another payload without the samples. A payload over the limit is rewound to the
// point before the gains and coded again at a lower level. The decoders start at the LPC data,
// rebuild the spectrum and run the synthesis filters, whose memory carries over from frame to
// frame.
constexpr int kHalf = 240;
constexpr int kSet = 5;  // gain + 4 coefficients
constexpr int kOrder = 4;

// Adds a half and drops the fraction towards zero, so 2.5 gives 3 and -2.5 gives -2.
int16_t Rounded(double v) { return static_cast<int16_t>(std::trunc(v + 0.5)); }

// Codes six gains per group and stops at the first error. The callers pass a copy, because they
// filter with the values this leaves behind and still need the unquantised gains.
int EncodeGainGroups(double* gains, int groups, IsacBitstream* stream, int32_t* indices) {
  for (int g = 0; g < groups; ++g) {
    const int r = VoxIsac_EncodeLpcGainUb(gains + 6 * g, stream, indices + 6 * g);
    if (r < 0) return r;
  }
  return 0;
}

// Re-quantises until the stream fits the limit; 0, or the coder's error, or
// -6450 after five tries.
int VoxIsac_LimitPayloadUb(IsacUpperBandEncoder* enc, int limit, int bytes_left, const IsacCoderMark& mark,
                           double* gains, const double* original_gains, int16_t* real, int16_t* imag, int16_t band,
                           int last) {
  const int groups = band == kIsacSpectrumUpper16 ? 2 : 1;
  IsacBitstream* stream = &enc->stream;
  for (int i = 0; i < 5; ++i) {
    double s;
    // After a full buffer the bytes used say nothing about the real size, so the factor comes from
    // a fixed reference: 300 bytes left give 0.25.
    if (last == kIsacErrBufferFull) {
      s = bytes_left / 600.0 * 0.5;
    } else {
      const int used = stream->index - mark.index;
      // The factor is the ratio of room to use: 200 bytes left and 250 used since the mark give
      // 0.8.
      s = used > 0 ? static_cast<double>(bytes_left) / used : 0.0;
    }
    // Later tries shrink harder than the ratio asks: the extra factor is 1 on the first, 0.82 on
    // the second and 0.28 on the fifth.
    s *= 1.0 - 0.9 * i / 5.0;
    // Gains and spectrum shrink together, and each try starts from the values of the one before.
    // The decoder receives the scaled gains, so it needs no separate correction.
    for (int k = 0; k < 6 * groups; ++k) gains[k] *= s;
    for (int k = 0; k < kHalf; ++k) {
      real[k] = Rounded(s * real[k]);
      imag[k] = Rounded(s * imag[k]);
    }
    std::memcpy(enc->saved.fftReal, real, sizeof(enc->saved.fftReal));
    std::memcpy(enc->saved.fftImag, imag, sizeof(enc->saved.fftImag));
    // Rewinding drops the gains and spectrum of the last try but keeps jitter, bandwidth and
    // shape, which were written before the mark.
    VoxIsac_RestoreCoder(mark, stream);
    std::memcpy(enc->saved.lpcGain, original_gains, sizeof(double) * 6 * groups);
    double coded[12];
    std::memcpy(coded, gains, sizeof(double) * 6 * groups);
    int r = EncodeGainGroups(coded, groups, stream, enc->saved.lpcGainIndex);
    if (r < 0) return r;
    // The scaled gains may take a different number of bytes, so the room left is measured anew for
    // the next ratio.
    bytes_left = limit - stream->index;
    // The copy belongs exactly between gains and spectrum, because VoxIsac_GetRedPayloadUb appends
    // a new spectrum to it.
    enc->saved.streamBeforeSpectrum = *stream;
    last = VoxIsac_EncodeSpec(real, imag, 0, band, stream);
    if (last < 0 && last != kIsacErrBufferFull) return last;
    if (stream->index <= limit && last != kIsacErrBufferFull) return 0;
  }
  return -kIsacErrPayloadLimit;
}

}  // namespace

// These are the values of kMean16 in ub_lpc.cpp, so the previous vector of a freshly reset encoder
// becomes zero once the mean is removed.
const double kIsacMeanLarUb16[4] = {0.454978, 0.364747, 0.102999, 0.104523};

void VoxIsac_ResetUpperBandEncoder(IsacUpperBandEncoder* enc, int32_t bandwidth_khz) {
  std::memset(enc->stream.buffer, 0, 400);
  VoxIsac_ResetBitstream(&enc->stream);
  VoxIsac_InitMasking(&enc->masking);
  VoxIsac_InitPreFilterbank(&enc->splitBands);
  std::memset(&enc->saved, 0, sizeof(enc->saved));
  // At 16 the first 48 places are history carried between frames, so new samples start behind
  // them; at 12 the buffer starts empty.
  enc->bufferIndex = bandwidth_khz == 16 ? 48 : 0;
  enc->bottleneck = 32000.0;
  enc->maxPayloadSizeBytes = 400;
  enc->bytesUsed = 0;
  std::memset(enc->dataBuffer, 0, sizeof(enc->dataBuffer));
  std::memcpy(enc->lastLpcVector, kIsacMeanLarUb16, sizeof(enc->lastLpcVector));
}

void VoxIsac_ResetUpperBandDecoder(IsacUpperBandDecoder* dec) {
  std::memset(dec->stream.buffer, 0, 400);
  VoxIsac_ResetBitstream(&dec->stream);
  VoxIsac_InitMasking(&dec->masking);
  VoxIsac_InitPostFilterbank(&dec->mergeBands);
}

// Returns 0 while blocks are being gathered, a negative error, or the result of ending the stream.
// The write position runs 48, 208, 368, and the third block completes the 528 samples that a frame
// needs.
int VoxIsac_EncodeUb16(const float* samples, IsacUpperBandEncoder* enc, int32_t jitter) {
  if (enc->bufferIndex < 0 || enc->bufferIndex + 160 > kIsacUbBuffer) enc->bufferIndex = 48;
  std::memcpy(enc->dataBuffer + enc->bufferIndex, samples, sizeof(float) * 160);
  if (enc->bufferIndex + 160 < 480) {
    enc->bufferIndex += 160;
    return 0;
  }
  IsacBitstream* stream = &enc->stream;
  VoxIsac_ResetBitstream(stream);
  int r = VoxIsac_EncodeJitterInfo(jitter, stream);
  if (r < 0) return r;
  r = VoxIsac_EncodeBandwidth(16, stream);
  if (r < 0) return r;
  const double snr = VoxIsac_GetSnr(enc->bottleneck, 480);

  double input[480];
  // The analysis sees samples 24 to 503 while the filters below run over 0 to 479, so it looks 24
  // samples ahead.
  for (int k = 0; k < 480; ++k) input[k] = enc->dataBuffer[24 + k];
  double c[12], corr[12][kIsacUbCorrLags], scales[2];
  VoxIsac_LpcAnalysisUb(input, &enc->masking, c, corr, scales, 16);
  double v[16];
  // The last vector of the previous frame goes in front of the three new ones, and the newest is
  // kept for the next frame, so that the shape can be interpolated across the frame border.
  std::memcpy(v, enc->lastLpcVector, sizeof(double) * 4);
  std::memcpy(v + 4, c, sizeof(double) * 12);
  std::memcpy(enc->lastLpcVector, c + 8, sizeof(double) * 4);
  // Set 0 belongs to the start of the frame, and sets 1 to 12 serve the twelve subframes, hence
  // the offsets of kSet below.
  double sets[13 * kSet] = {};
  r = VoxIsac_EncodeLpcUb(v, stream, sets, 16, enc->saved.lpcShapeIndex);
  if (r < 0) return r;
  double gains[12];
  VoxIsac_LpcGainUb(snr, sets + kSet, 12, gains, corr, scales);

  // The mark sits after the shape, so the limit loop can redo the gains without coding the shape
  // again.
  const IsacCoderMark mark = VoxIsac_MarkCoder(*stream);
  double original[12];
  std::memcpy(original, gains, sizeof(original));
  std::memcpy(enc->saved.lpcGain, gains, sizeof(gains));
  double coded[12];
  std::memcpy(coded, gains, sizeof(coded));
  r = EncodeGainGroups(coded, 2, stream, enc->saved.lpcGainIndex);
  if (r < 0) return r;
  const int limit = enc->maxPayloadSizeBytes - enc->bytesUsed - 3;
  const int bytes_left = limit - stream->index;

  // The filters use the quantised gains, the ones the decoder will have, not the computed ones.
  for (int i = 0; i < 12; ++i) sets[kSet * (i + 1)] = coded[i];
  double half1[kHalf], half2[kHalf];
  // Sets 1 to 6 cover the first 240 samples and sets 7 to 12 the rest. Both calls share one filter
  // memory, so their order matters.
  VoxIsac_LatticeAnalysisFilter(kOrder, enc->masking.analysisLoForward, enc->masking.analysisLoBackward,
                                enc->dataBuffer, sets + kSet, half1);
  VoxIsac_LatticeAnalysisFilter(kOrder, enc->masking.analysisLoForward, enc->masking.analysisLoBackward,
                                enc->dataBuffer + kHalf, sets + 7 * kSet, half2);
  int16_t real[kHalf], imag[kHalf];
  VoxIsac_Time2Spec(half1, half2, real, imag, &enc->transform);
  std::memcpy(enc->saved.fftReal, real, sizeof(real));
  std::memcpy(enc->saved.fftImag, imag, sizeof(imag));
  // Samples 480 to 527 become the history of the next frame. The move has to follow the filtering,
  // which still reads the front of the buffer, and it precedes the spectrum coder, so an error
  // there leaves the buffer ready.
  std::memmove(enc->dataBuffer, enc->dataBuffer + 480, sizeof(float) * 48);
  enc->bufferIndex = 48;

  enc->saved.streamBeforeSpectrum = *stream;
  r = VoxIsac_EncodeSpec(real, imag, 0, kIsacSpectrumUpper16, stream);
  if (r < 0 && r != kIsacErrBufferFull) return r;
  if (stream->index > limit || r == kIsacErrBufferFull) {
    // The working gains are scaled; the originals are what is saved.
    double scaled[12];
    std::memcpy(scaled, original, sizeof(scaled));
    r = VoxIsac_LimitPayloadUb(enc, limit, bytes_left, mark, scaled, original, real, imag, kIsacSpectrumUpper16, r);
    if (r < 0) return r;
  }
  return VoxIsac_TerminateBitstream(stream);
}

int VoxIsac_EncodeUb12(const float* samples, IsacUpperBandEncoder* enc, int32_t jitter) {
  if (enc->bufferIndex < 0 || enc->bufferIndex + 160 > kIsacUbBuffer) enc->bufferIndex = 0;
  std::memcpy(enc->dataBuffer + enc->bufferIndex, samples, sizeof(float) * 160);
  if (enc->bufferIndex + 160 < 480) {
    enc->bufferIndex += 160;
    return 0;
  }
  // The whole buffer is consumed by this frame, so no history is kept here; continuity lies in the
  // filterbank and filter memories.
  enc->bufferIndex = 0;
  IsacBitstream* stream = &enc->stream;
  VoxIsac_ResetBitstream(stream);
  int r = VoxIsac_EncodeJitterInfo(jitter, stream);
  if (r < 0) return r;
  r = VoxIsac_EncodeBandwidth(12, stream);
  if (r < 0) return r;
  const double snr = VoxIsac_GetSnr(enc->bottleneck, 480);

  float low[kHalf], high[kHalf];
  double low_ahead[kHalf], high_ahead[kHalf];
  // Only the upper half band is coded. The look-ahead version feeds the analysis, and the other
  // one is filtered.
  VoxIsac_SplitBands(enc->dataBuffer, low, high, low_ahead, high_ahead, &enc->splitBands);
  double c[8], corr[12][kIsacUbCorrLags], scales[2];
  VoxIsac_LpcAnalysisUb(high_ahead, &enc->masking, c, corr, scales, 12);
  double sets[6 * kSet] = {};
  r = VoxIsac_EncodeLpcUb(c, stream, sets, 12, enc->saved.lpcShapeIndex);
  if (r < 0) return r;
  double gains[6];
  VoxIsac_LpcGainUb(snr, sets, 6, gains, corr, scales);

  const IsacCoderMark mark = VoxIsac_MarkCoder(*stream);
  double original[6];
  std::memcpy(original, gains, sizeof(original));
  std::memcpy(enc->saved.lpcGain, gains, sizeof(gains));
  double coded[6];
  std::memcpy(coded, gains, sizeof(coded));
  r = EncodeGainGroups(coded, 1, stream, enc->saved.lpcGainIndex);
  if (r < 0) return r;
  for (int i = 0; i < 6; ++i) sets[kSet * i] = coded[i];
  double filtered[kHalf];
  VoxIsac_LatticeAnalysisFilter(kOrder, enc->masking.analysisLoForward, enc->masking.analysisLoBackward, high, sets,
                                filtered);
  const int limit = enc->maxPayloadSizeBytes - enc->bytesUsed - 3;
  const int bytes_left = limit - stream->index;
  const double zeros[kHalf] = {};
  int16_t real[kHalf], imag[kHalf];
  // This bandwidth has just 240 samples per frame, so the second input of the transform is
  // silence.
  VoxIsac_Time2Spec(filtered, zeros, real, imag, &enc->transform);
  std::memcpy(enc->saved.fftReal, real, sizeof(real));
  std::memcpy(enc->saved.fftImag, imag, sizeof(imag));
  enc->saved.streamBeforeSpectrum = *stream;
  r = VoxIsac_EncodeSpec(real, imag, 0, kIsacSpectrumUpper12, stream);
  if (r < 0 && r != kIsacErrBufferFull) return r;
  if (stream->index > limit || r == kIsacErrBufferFull) {
    double scaled[6];
    std::memcpy(scaled, original, sizeof(scaled));
    r = VoxIsac_LimitPayloadUb(enc, limit, bytes_left, mark, scaled, original, real, imag, kIsacSpectrumUpper12, r);
    if (r < 0) return r;
  }
  return VoxIsac_TerminateBitstream(stream);
}

// Starts from the stored stream, which already holds all fields up to the gains, and appends the
// spectrum at half level. The gains are not lowered, so the decoder must be called with redundant
// set to double the coefficients again.
int VoxIsac_GetRedPayloadUb(const IsacSavedUpperBandData* saved, IsacBitstream* stream, int16_t bandwidth) {
  if (bandwidth != 12 && bandwidth != 16) return kIsacErrBandwidth;
  *stream = saved->streamBeforeSpectrum;
  int16_t real[kHalf], imag[kHalf];
  for (int k = 0; k < kHalf; ++k) {
    real[k] = Rounded(0.5 * saved->fftReal[k]);
    imag[k] = Rounded(0.5 * saved->fftImag[k]);
  }
  const int r = VoxIsac_EncodeSpec(real, imag, 0, bandwidth == 12 ? kIsacSpectrumUpper12 : kIsacSpectrumUpper16,
                                   stream);
  if (r < 0) return r;
  return VoxIsac_TerminateBitstream(stream);
}

int VoxIsac_EncodeStoredDataUb(const IsacSavedUpperBandData* saved, IsacBitstream* stream, int32_t jitter,
                               float scale, int16_t bandwidth) {
  if (bandwidth != 12 && bandwidth != 16) return kIsacErrBandwidth;
  VoxIsac_ResetBitstream(stream);
  int r = VoxIsac_EncodeJitterInfo(jitter, stream);
  if (r < 0) return r;
  r = VoxIsac_EncodeBandwidth(bandwidth, stream);
  if (r < 0) return r;
  const int shapes = bandwidth == 12 ? 8 : 16;
  r = VoxIsac_ArithEncodeCdf(stream, saved->lpcShapeIndex,
                             bandwidth == 12 ? kIsacLpcShapeCdfUb12 : kIsacLpcShapeCdfUb16, shapes);
  if (r < 0) return r;
  const int groups = bandwidth == 12 ? 1 : 2;
  int16_t real[kHalf], imag[kHalf];
  // A scale outside the open range 0 to 1 means no scaling, and the stored gain indices are
  // written out unchanged.
  if (scale <= 0.0f || scale >= 1.0f) {
    for (int g = 0; g < groups; ++g) {
      r = VoxIsac_ArithEncodeCdf(stream, saved->lpcGainIndex + 6 * g, kIsacLpcGainCdfUb, 6);
      if (r < 0) return r;
    }
    std::memcpy(real, saved->fftReal, sizeof(real));
    std::memcpy(imag, saved->fftImag, sizeof(imag));
  } else {
    // The scaled gains are only coded again: the saved frame keeps its own.
    double gains[12];
    // A scale of 0.5 halves the stored gains and, further down, the spectrum, so the decoder needs
    // no redundant flag for this payload.
    for (int k = 0; k < 6 * groups; ++k) gains[k] = saved->lpcGain[k] * scale;
    for (int g = 0; g < groups; ++g) {
      r = VoxIsac_StoreLpcGainUb(gains + 6 * g, stream);
      if (r < 0) return r;
    }
    for (int k = 0; k < kHalf; ++k) {
      real[k] = Rounded(scale * saved->fftReal[k]);
      imag[k] = Rounded(scale * saved->fftImag[k]);
    }
  }
  r = VoxIsac_EncodeSpec(real, imag, 0, bandwidth == 12 ? kIsacSpectrumUpper12 : kIsacSpectrumUpper16, stream);
  if (r < 0) return r;
  return VoxIsac_TerminateBitstream(stream);
}

int VoxIsac_DecodeUb16(float* output, IsacUpperBandDecoder* dec, int16_t redundant) {
  double sets[13 * kSet];
  int r = VoxIsac_DecodeInterpolLpcUb(&dec->stream, sets, 16);
  if (r < 0) return kIsacErrDecodeLpc;
  double real[kHalf], imag[kHalf];
  const int consumed = VoxIsac_DecodeSpec(&dec->stream, 0, kIsacSpectrumUpper16, real, imag);
  if (consumed < 0) return consumed;
  // Undoes the halving of VoxIsac_GetRedPayloadUb up to rounding: a coefficient of 5 was sent as 3
  // and returns as 6.
  if (redundant) {
    for (int k = 0; k < kHalf; ++k) {
      real[k] *= 2.0;
      imag[k] *= 2.0;
    }
  }
  double half1[kHalf], half2[kHalf];
  VoxIsac_Spec2Time(real, imag, half1, half2, &dec->transform);
  // The set offsets match those of the encoder, and the first half must run before the second
  // because the filter memory passes between them.
  VoxIsac_LatticeSynthesisFilter(kOrder, dec->masking.synthesisLoForward, dec->masking.synthesisLoBackward, half1,
                                 sets + kSet, output);
  VoxIsac_LatticeSynthesisFilter(kOrder, dec->masking.synthesisLoForward, dec->masking.synthesisLoBackward, half2,
                                 sets + 7 * kSet, output + kHalf);
  return consumed;
}

int VoxIsac_DecodeUb12(float* output, IsacUpperBandDecoder* dec, int16_t redundant) {
  double sets[6 * kSet];
  int r = VoxIsac_DecodeInterpolLpcUb(&dec->stream, sets, 12);
  if (r < 0) return kIsacErrDecodeLpc;
  double real[kHalf], imag[kHalf];
  const int consumed = VoxIsac_DecodeSpec(&dec->stream, 0, kIsacSpectrumUpper12, real, imag);
  if (consumed < 0) return consumed;
  if (redundant) {
    for (int k = 0; k < kHalf; ++k) {
      real[k] *= 2.0;
      imag[k] *= 2.0;
    }
  }
  double half1[kHalf], half2[kHalf];
  VoxIsac_Spec2Time(real, imag, half1, half2, &dec->transform);
  float filtered[kHalf];
  // The second transform output is left unused, as the encoder fed silence into that input.
  VoxIsac_LatticeSynthesisFilter(kOrder, dec->masking.synthesisLoForward, dec->masking.synthesisLoBackward, half1,
                                 sets, filtered);
  const float zeros[kHalf] = {};
  // The lower half band is silent here, so the merge yields 480 samples that carry only the upper
  // half.
  VoxIsac_MergeBands(zeros, filtered, output, &dec->mergeBands);
  return consumed;
}
