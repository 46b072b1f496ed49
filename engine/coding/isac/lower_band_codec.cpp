// iSAC lower band (0-8 kHz): the frame encoder with its payload-limit loop,
// the re-coder of the saved frame data, and the frame decoder.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/coding/isac/isac.h"
#include "engine/coding/isac/lattice.h"
#include "engine/coding/isac/lpc_coding.h"
#include "engine/coding/isac/lpc_masking.h"
#include "engine/coding/isac/pitch_estimator.h"

namespace {

// Collects 160-sample chunks into 480-sample blocks, splits each into two 240-sample half-bands
// and codes pitch, LPC envelope and spectrum; a payload holds one block or two. The encoder leaves
// its indices and spectrum in the saved frame data, from which the re-coder can write the same
// fields again. The decoder reads the fields in the order they were written and undoes the filters
// in reverse: pitch, lattice, then band merge. Both sides need their reset first, since filter
// states carry from call to call.
constexpr int kBlock = 480;
constexpr int kHalf = 240;
constexpr int kLoSet = 13;  // gain + 12 coefficients
constexpr int kHiSet = 7;   // gain + 6 coefficients
constexpr int kSubframes = 6;

// The cast drops the fraction, so values move towards zero: 7 * 0.5 gives 3 and -7 * 0.5 gives -3.
int16_t ScaleQ7(int16_t v, double s) { return static_cast<int16_t>(static_cast<double>(v) * s); }

}  // namespace

void VoxIsac_ResetLowerBandEncoder(IsacLowerBandEncoder* enc, int32_t encoder_khz, int16_t coding_mode) {
  std::memset(enc->stream.buffer, 0, 400);
  VoxIsac_ResetBitstream(&enc->stream);
  // Frames start at 480 samples in coding mode 1 or with a 32 kHz encoder, otherwise at 960.
  // VoxIsac_EncodeLb picks other lengths later in mode 0 alone, and then only while
  // enforceFrameSize is 0.
  enc->newFrameLength = (coding_mode == 1 || encoder_khz == 32) ? 480 : 960;
  VoxIsac_InitMasking(&enc->masking);
  VoxIsac_InitPreFilterbank(&enc->splitBands);
  VoxIsac_InitPitchFilter(&enc->pitchFilter);
  VoxIsac_InitPitchAnalysis(&enc->pitchAnalysis);
  std::memset(&enc->saved, 0, sizeof(enc->saved));
  std::memset(enc->dataBuffer, 0, sizeof(enc->dataBuffer));
  enc->bufferIndex = 0;
  enc->frameNumber = 0;
  enc->bottleneck = 32000.0;
  enc->currentFrameSamples = 0;
  enc->snr = 0.0;
  enc->payloadLimitBytes30 = 200;
  enc->payloadLimitBytes60 = 400;
  enc->maxPayloadBytes = 400;
  enc->maxRateInBytes = 200;
  enc->enforceFrameSize = 0;
  enc->lastBandwidthIndex = -1;
}

void VoxIsac_ResetLowerBandDecoder(IsacLowerBandDecoder* dec) {
  std::memset(dec->stream.buffer, 0, 400);
  VoxIsac_ResetBitstream(&dec->stream);
  VoxIsac_InitMasking(&dec->masking);
  VoxIsac_InitPostFilterbank(&dec->mergeBands);
  VoxIsac_InitPitchFilter(&dec->pitchFilter);
}

// Returns 0 while a block is still filling and after the first block of a 960-sample frame; once a
// payload is complete it returns the result of VoxIsac_TerminateBitstream.
int VoxIsac_EncodeLb(const float* samples, IsacLowerBandEncoder* enc, int16_t coding_mode, int16_t bandwidth_index) {
  // A new length is taken up at a block start. This function picks one either at the start of a
  // 480-sample frame or after the second block of a 960-sample frame, so both halves of a long
  // frame work with the same m.
  if (enc->bufferIndex == 0) enc->currentFrameSamples = enc->newFrameLength;
  const int m = enc->currentFrameSamples / 960;
  std::memcpy(enc->dataBuffer + enc->bufferIndex, samples, sizeof(float) * 160);
  // Chunks land at 0, 160 and 320; the third, with 320 + 160 = 480, lets the coding run.
  if (enc->bufferIndex + 160 != kBlock) {
    enc->bufferIndex += 160;
    return 0;
  }
  enc->bufferIndex = 0;
  IsacBitstream* stream = &enc->stream;
  IsacSavedFrameData* saved = &enc->saved;

  // The header goes in once per payload. The second block of a 960-sample frame skips it and
  // appends to the open stream.
  if (m == 0 || enc->frameNumber == 0) {
    VoxIsac_ResetBitstream(stream);
    if (coding_mode == 0 && m == 0 && enc->enforceFrameSize == 0) {
      enc->newFrameLength = VoxIsac_GetNewFrameLength(enc->bottleneck, enc->currentFrameSamples);
    }
    enc->snr = VoxIsac_GetSnr(enc->bottleneck, enc->currentFrameSamples);
    int r = VoxIsac_EncodeFrameLen(enc->currentFrameSamples, stream);
    if (r < 0) return r;
    saved->frameLength = enc->currentFrameSamples;
    enc->lastBandwidthIndex = bandwidth_index;
    r = VoxIsac_EncodeReceiveBw(bandwidth_index, stream);
    if (r < 0) return kIsacErrBandwidthIndex;
  }

  float low[kHalf], high[kHalf];
  double low_ahead[kHalf], high_ahead[kHalf];
  VoxIsac_SplitBands(enc->dataBuffer, low, high, low_ahead, high_ahead, &enc->splitBands);

  double filtered_ahead[kIsacPitchFrameWithLookahead];
  double lags[4], gains[4];
  VoxIsac_EstimatePitch(low_ahead, filtered_ahead, &enc->pitchAnalysis, lags, gains);
  int16_t q12[4];
  for (int k = 0; k < 4; ++k) q12[k] = static_cast<int16_t>(gains[k] * 4096.0);
  // Selects the half of the saved arrays this block fills. It has to be set before the LPC coders
  // run, because they read it to place their indices.
  saved->startIndex = (m == 1 && enc->frameNumber == 1) ? 1 : 0;
  const int block = saved->startIndex;

  // An error in the second block ends the whole frame, so the next block starts a new payload
  // instead of appending to this one.
  auto fail = [enc, m](int code) {
    if (m == 1 && enc->frameNumber == 1) enc->frameNumber = 0;
    return code;
  };

  int r = VoxIsac_EncodePitchGain(q12, stream, saved);
  if (r < 0) return fail(r);
  r = VoxIsac_EncodePitchLag(lags, q12, stream, saved);
  if (r < 0) return fail(r);
  const int16_t avg_gain = static_cast<int16_t>((q12[0] + q12[1] + q12[2] + q12[3]) >> 2);

  double lo[kSubframes * kLoSet], hi[kSubframes * kHiSet];
  VoxIsac_LpcAnalysisLb(filtered_ahead, high_ahead, &enc->masking, enc->snr, q12, lo, hi);
  // The predictors in lo and hi come back quantised, while the gains at the head of each set pass
  // through unchanged until VoxIsac_EncodeLpcGainLb.
  r = VoxIsac_EncodeLpcLb(lo, hi, stream, saved);
  if (r < 0) return fail(r);
  // Taken back from Q12 just as the decoder does, so that the pre-filter here and the post-filter
  // there get gains of the same form.
  for (int k = 0; k < 4; ++k) gains[k] = q12[k] / 4096.0;

  // What follows the mark, gains and spectrum, can be coded again to meet the size limit; pitch
  // and LPC shape before it stay as they are.
  const IsacCoderMark mark = VoxIsac_MarkCoder(*stream);
  double gain_lo[kSubframes], gain_hi[kSubframes];
  // The gain coder overwrites the gains in lo and hi with quantised ones, so the exact values are
  // kept here for the retries to scale.
  for (int k = 0; k < kSubframes; ++k) {
    gain_lo[k] = lo[kLoSet * k];
    gain_hi[k] = hi[kHiSet * k];
  }
  r = VoxIsac_EncodeLpcGainLb(lo, hi, stream, saved);
  if (r < 0) return fail(r);

  // With the reset limits of 200 and 400 bytes this gives 200 for the first block of a long frame,
  // 197 for a single block and 397 for a second block, whose stream already contains the first.
  int limit;
  if (m == 1 && enc->frameNumber == 0) {
    limit = enc->payloadLimitBytes60 >> 1;
  } else if (m == 0) {
    limit = enc->payloadLimitBytes30 - 3;
  } else {
    limit = enc->payloadLimitBytes60 - 3;
  }
  const int bytes_left = limit - mark.index;

  double lo_white[kHalf], hi_white[kHalf], lo_pitch[kHalf];
  // Filters with the quantised sets, since those are what the decoder will have. The calls advance
  // the filter states, so they run once per block and stay outside the retry loop.
  VoxIsac_LatticeAnalysisFilter(kIsacLpcOrderLo, enc->masking.analysisLoForward, enc->masking.analysisLoBackward, low,
                                lo, lo_white);
  VoxIsac_LatticeAnalysisFilter(kIsacLpcOrderHi, enc->masking.analysisHiForward, enc->masking.analysisHiBackward, high,
                                hi, hi_white);
  VoxIsac_PitchFilterPre(lo_white, lo_pitch, &enc->pitchFilter, lags, gains);

  int16_t* real = saved->fftReal + kHalf * block;
  int16_t* imag = saved->fftImag + kHalf * block;
  VoxIsac_Time2Spec(lo_pitch, hi_white, real, imag, &enc->transform);
  saved->avgPitchGain[block] = avg_gain;

  r = VoxIsac_EncodeSpec(real, imag, avg_gain, kIsacSpectrumLowerBand, stream);
  if (r < 0 && r != kIsacErrBufferFull) return fail(r);

  // Makes up to five retries. Gains and spectrum shrink by the same factor, which makes the
  // spectrum cheaper to code yet keeps the level, because the synthesis filter divides by the
  // gain.
  for (int i = 0; stream->index > limit || r == kIsacErrBufferFull; ++i) {
    if (i == 5) {
      if (m == 1 && enc->frameNumber == 0) {
        enc->frameNumber = 1;
        return 0;
      }
      if (m == 1 && enc->frameNumber == 1) enc->frameNumber = 0;
      return r == kIsacErrBufferFull ? 0 : -kIsacErrPayloadLimit;
    }
    double s;
    if (r == kIsacErrBufferFull) {
      s = bytes_left / 600.0 * 0.5;
    } else {
      const int used = stream->index - mark.index;
      s = used > 0 ? static_cast<double>(bytes_left) / used : 0.0;
    }
    // The first retry aims straight at the size: 150 bytes left and 200 used give 0.75. Later ones
    // add a factor of 0.82 at i = 1 down to 0.28 at i = 4, and each acts on values that are
    // already scaled.
    s *= 1.0 - 0.9 * i / 5.0;
    for (int k = 0; k < kSubframes; ++k) {
      gain_lo[k] *= s;
      gain_hi[k] *= s;
      lo[kLoSet * k] = gain_lo[k];
      hi[kHiSet * k] = gain_hi[k];
    }
    for (int k = 0; k < kHalf; ++k) {
      real[k] = ScaleQ7(real[k], s);
      imag[k] = ScaleQ7(imag[k], s);
    }
    // Rewinds to just after the LPC shape, so the new gains and spectrum replace the old ones.
    VoxIsac_RestoreCoder(mark, stream);
    r = VoxIsac_EncodeLpcGainLb(lo, hi, stream, saved);
    if (r < 0) return fail(r);
    r = VoxIsac_EncodeSpec(real, imag, avg_gain, kIsacSpectrumLowerBand, stream);
    if (r < 0 && r != kIsacErrBufferFull) return fail(r);
  }

  if (m == 1 && enc->frameNumber == 0) {
    enc->frameNumber = 1;
    return 0;
  }
  if (m == 1 && enc->frameNumber == 1) {
    enc->frameNumber = 0;
    if (coding_mode == 0 && enc->enforceFrameSize == 0) {
      enc->newFrameLength = VoxIsac_GetNewFrameLength(enc->bottleneck, enc->currentFrameSamples);
    }
  } else {
    enc->frameNumber = 0;
  }
  return VoxIsac_TerminateBitstream(stream);
}

// Writes the saved frame again with a new bandwidth index. A scale between 0 and 1 also lowers
// gains and spectrum; with other scales the stored indices and spectrum are sent unchanged.
int VoxIsac_EncodeStoredDataLb(const IsacSavedFrameData* saved, IsacBitstream* stream, int16_t bandwidth_index,
                               float scale) {
  if (bandwidth_index < 0 || bandwidth_index > 23) return kIsacErrBandwidthIndex;
  VoxIsac_ResetBitstream(stream);
  int r = VoxIsac_EncodeFrameLen(static_cast<int16_t>(saved->frameLength), stream);
  if (r < 0) return r;
  // startIndex still tells which block was coded last, so 1 means that both halves are filled.
  const int blocks = saved->startIndex == 1 ? 2 : 1;
  const bool transcode = scale > 0.0f && scale < 1.0f;
  int16_t real[2 * kHalf], imag[2 * kHalf];
  int32_t gain_index[2 * kIsacLpcGainCoefficients];
  // Scaling works on copies, which leaves the saved frame fit for another pass with a different
  // scale.
  std::memcpy(real, saved->fftReal, sizeof(real));
  std::memcpy(imag, saved->fftImag, sizeof(imag));
  std::memcpy(gain_index, saved->lpcGainIndex, sizeof(gain_index));
  if (transcode) {
    for (int b = 0; b < blocks; ++b) {
      double lo[kSubframes * kLoSet], hi[kSubframes * kHiSet];
      for (int k = 0; k < kSubframes * kLoSet; ++k) lo[k] = saved->lpcCoeffsLow[kSubframes * kLoSet * b + k] * scale;
      for (int k = 0; k < kSubframes * kHiSet; ++k) hi[k] = saved->lpcCoeffsHigh[kSubframes * kHiSet * b + k] * scale;
      // Just the gain at the head of each scaled set is read here; the shape indices go out as
      // saved.
      VoxIsac_TranscodeLpcCoef(lo, hi, gain_index + kIsacLpcGainCoefficients * b);
      for (int k = 0; k < kHalf; ++k) {
        real[kHalf * b + k] = static_cast<int16_t>(real[kHalf * b + k] * scale);
        imag[kHalf * b + k] = static_cast<int16_t>(imag[kHalf * b + k] * scale);
      }
    }
  }
  r = VoxIsac_EncodeReceiveBw(bandwidth_index, stream);
  if (r < 0) return r;
  for (int b = 0; b < blocks; ++b) {
    r = VoxIsac_EncodePitchGainIndex(saved->pitchGainIndex[b], stream);
    if (r < 0) return r;
    r = VoxIsac_EncodePitchLagIndices(saved->pitchIndex + 4 * b, saved->meanGain[b], stream);
    if (r < 0) return r;
    r = VoxIsac_EncodeLpcStoredLb(saved->lpcShapeIndex + kIsacLpcShapeCoefficients * b,
                                  gain_index + kIsacLpcGainCoefficients * b, stream);
    if (r < 0) return r;
    r = VoxIsac_EncodeSpec(real + kHalf * b, imag + kHalf * b, saved->avgPitchGain[b], kIsacSpectrumLowerBand,
                           stream);
    if (r < 0) return r;
  }
  return VoxIsac_TerminateBitstream(stream);
}

int VoxIsac_DecodeLb(float* output, IsacLowerBandDecoder* dec, int16_t* frame_samples, int16_t redundant) {
  IsacBitstream* stream = &dec->stream;
  // The received byte count is carried across the reset and put back, as the decoding starts from
  // it.
  const int32_t received = stream->length;
  VoxIsac_ResetBitstream(stream);
  stream->length = received;
  int16_t n = 0;
  int r = VoxIsac_DecodeFrameLen(stream, &n);
  if (r < 0) return r;
  int16_t index = 0;
  r = VoxIsac_DecodeSendBW(stream, &index);
  if (r < 0) return r;
  *frame_samples = n;
  int consumed = 0;
  // 480 samples give one block and 960 give two, so output needs room for n samples. frame_samples
  // is already set at this point, even if a block then fails.
  for (int b = 0; b < n / kBlock; ++b) {
    int16_t q12[4];
    r = VoxIsac_DecodePitchGain(stream, q12);
    if (r < 0) return r;
    double lags[4];
    r = VoxIsac_DecodePitchLag(stream, q12, lags);
    if (r < 0) return r;
    const int16_t avg_gain = static_cast<int16_t>((q12[0] + q12[1] + q12[2] + q12[3]) >> 2);
    double lo[kSubframes * kLoSet], hi[kSubframes * kHiSet];
    r = VoxIsac_DecodeLpc(stream, lo, hi);
    if (r < 0) return r;
    double real[kHalf], imag[kHalf];
    consumed = VoxIsac_DecodeSpec(stream, avg_gain, kIsacSpectrumLowerBand, real, imag);
    if (consumed < 0) return consumed;
    double lo_band[kHalf], hi_band[kHalf];
    VoxIsac_Spec2Time(real, imag, lo_band, hi_band, &dec->transform);
    // The 2.5 here and the 0.4 after the pitch filter cancel to 1, so the pitch filter works at
    // the raised level while the output level is unaffected.
    if (redundant) {
      for (int k = 0; k < kHalf; ++k) {
        lo_band[k] *= 2.5;
        hi_band[k] *= 2.5;
      }
    }
    double gains[4];
    for (int k = 0; k < 4; ++k) gains[k] = q12[k] / 4096.0;
    double lo_post[kHalf];
    VoxIsac_PitchFilterPost(lo_band, lo_post, &dec->pitchFilter, lags, gains);
    // Strongly voiced blocks are turned down: avg_gain 2048 is 0.5 in Q12 and gives 1 - 0.225 =
    // 0.775. The high half-band, which bypasses the pitch filter, is left alone.
    const float level = 1.0f - 0.45f * (static_cast<float>(avg_gain) / 4096.0f);
    for (int k = 0; k < kHalf; ++k) lo_post[k] *= level;
    if (redundant) {
      for (int k = 0; k < kHalf; ++k) {
        lo_post[k] *= 0.4;
        hi_band[k] *= 0.4;
      }
    }
    float lo_out[kHalf], hi_out[kHalf];
    VoxIsac_LatticeSynthesisFilter(kIsacLpcOrderLo, dec->masking.synthesisLoForward, dec->masking.synthesisLoBackward,
                                   lo_post, lo, lo_out);
    VoxIsac_LatticeSynthesisFilter(kIsacLpcOrderHi, dec->masking.synthesisHiForward, dec->masking.synthesisHiBackward,
                                   hi_band, hi, hi_out);
    VoxIsac_MergeBands(lo_out, hi_out, output + kBlock * b, &dec->mergeBands);
  }
  return consumed;
}
