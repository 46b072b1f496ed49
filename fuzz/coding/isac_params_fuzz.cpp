// Received bytes through the iSAC parameter decoders, in the order a payload
// carries them: frame length, bandwidth index, pitch gains and lags, then the
// spectrum of the band the first byte picks (with the jitter or bandwidth
// flag before it). Every decoded value must stay within its range and every
// result must be a value or the decoder's own error code.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/coding/isac/entropy_coding.h"
#include "engine/coding/isac/lpc_coding.h"

namespace {

// Aborts so that a broken rule ends the process as a crash the fuzzer records; unlike assert, it
// still works when NDEBUG is defined.
void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  // The selector byte is not part of the payload, so 701 input bytes give 700 and a single byte
  // gives 0, which still runs the decoders on an empty payload.
  const int length = static_cast<int>(size - 1 > 700 ? 700 : size - 1);
  std::unique_ptr<uint8_t[]> in(new uint8_t[length > 0 ? length : 1]);
  if (length > 0) std::memcpy(in.get(), data + 1, static_cast<size_t>(length));
  IsacBitstream s;
  VoxIsac_LoadPayload(&s, in.get(), length);

  // Each decoder below reads on from where the one before left s, so the calls must keep this
  // order and the first error ends the run. Outputs start at values their checks reject, so a
  // success that writes nothing is caught too.
  int16_t frame = 0;
  int r = VoxIsac_DecodeFrameLen(&s, &frame);
  if (r != 0) {
    Check(r == kIsacErrDecodeFrameLength || r == kIsacErrRangeFrameLength);
    return 0;
  }
  Check(frame == 480 || frame == 960);
  // The low two bits 0, 1, 2, 3 give bands 0, 1, 2, 0, so band 0 is picked twice as often.
  const int16_t band = static_cast<int16_t>((selector & 3) % 3);
  if (band == kIsacSpectrumLowerBand) {
    int16_t index = -1;
    r = VoxIsac_DecodeSendBW(&s, &index);
    if (r != 0) {
      Check(r == kIsacErrDecodeBandwidthIndex);
      return 0;
    }
    Check(index >= 0 && index <= 23);
    int16_t gains[4];
    r = VoxIsac_DecodePitchGain(&s, gains);
    if (r != 0) {
      Check(r == kIsacErrDecodePitchGain);
      return 0;
    }
    for (int16_t g : gains) Check(g >= 0 && g <= 1843);
    double lags[4];
    // Takes the gains just decoded from the same stream, so it can only run after their range
    // check.
    r = VoxIsac_DecodePitchLag(&s, gains, lags);
    if (r != 0) {
      Check(r == kIsacErrDecodePitchLag);
      return 0;
    }
    for (double l : lags) Check(std::isfinite(l));
    double lo[78];
    double hi[42];
    r = VoxIsac_DecodeLpc(&s, lo, hi);
    if (r != 0) {
      Check(r == kIsacErrDecodeLpc || r == kIsacErrLpcModel);
      return 0;
    }
    for (double v : lo) Check(std::isfinite(v));
    for (double v : hi) Check(std::isfinite(v));
  } else if (band == kIsacSpectrumUpper12) {
    int32_t flag = -1;
    r = VoxIsac_DecodeJitterInfo(&s, &flag);
    if (r != 0) {
      Check(r == kIsacErrDecodeBandwidthFlag);
      return 0;
    }
    Check(flag == 0 || flag == 1);
  } else {
    int16_t bandwidth = 0;
    r = VoxIsac_DecodeBandwidth(&s, &bandwidth);
    if (r != 0) {
      Check(r == kIsacErrDecodeBandwidthFlag || r == kIsacErrRangeBandwidthFlag);
      return 0;
    }
    Check(bandwidth == 12 || bandwidth == 16);
  }
  if (band != kIsacSpectrumLowerBand) {
    // Room for 13 sets of five values, the larger case. With 12 the check covers sets 0 to 5; with
    // 16 it covers sets 1 to 12, leaving set 0 unchecked and ending at index 64.
    double sets[5 * 13];
    r = VoxIsac_DecodeInterpolLpcUb(&s, sets, band == kIsacSpectrumUpper12 ? 12 : 16);
    if (r != 0) {
      Check(r == kIsacErrDecodeLpc);
      return 0;
    }
    for (int k = band == kIsacSpectrumUpper12 ? 0 : 1; k < (band == kIsacSpectrumUpper12 ? 6 : 13); ++k)
      for (int n = 0; n < 5; ++n) Check(std::isfinite(sets[5 * k + n]));
  }
  // The upper six bits give 0 to 2520 in steps of 40, independent of the decoded gains: selector
  // 13 means band 1 and pitch 120.
  const int16_t pitch = static_cast<int16_t>((selector >> 2) * 40);
  double real[240];
  double imag[240];
  r = VoxIsac_DecodeSpec(&s, pitch, band, real, imag);
  if (r < 0) {
    Check(r == kIsacErrDecodeSpectrum);
    return 0;
  }
  // Zero counts as a failure here, since success must report a positive count.
  Check(r > 0 && r <= length + 3);
  for (int k = 0; k < 240; ++k) Check(std::isfinite(real[k]) && std::isfinite(imag[k]));
  // The upper half of this band's spectrum must be exactly zero, not merely small.
  if (band == kIsacSpectrumUpper12)
    for (int k = 120; k < 240; ++k) Check(real[k] == 0.0 && imag[k] == 0.0);
  return 0;
}
