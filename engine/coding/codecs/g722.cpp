// G.722 sub-band ADPCM (ITU-T G.722): transmit and receive QMF, lower-band
// 6-bit and higher-band 2-bit adaptive quantisers, step-size adaptation and
// the pole-zero predictors, in 32-bit integers with the standard's tables.
#include "engine/coding/codecs/g722.h"

#include <cstdlib>
#include <cstring>

#include <plat/fixed.h>

#include "engine/coding/codecs/codec_instance.h"

using plat::fx::Sat16;

namespace {

// QMF coefficients (24 taps, symmetric).
constexpr int32_t kQmf[12] = {3, -11, 12, 32, -210, 951, 3876, -805, 362, -156, 53, -11};

// Lower band: quantiser decision levels and code maps (6-bit quantiser).
constexpr int32_t kQ6[32] = {0,    35,   72,   110,  150,  190,  233,  276,  323,  370,  422,
                             473,  530,  587,  650,  714,  786,  858,  940,  1023, 1121, 1219,
                             1339, 1458, 1612, 1765, 1980, 2195, 2557, 2919, 0,    0};
constexpr int32_t kIln[32] = {0,  63, 62, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,
                              18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  0};
constexpr int32_t kIlp[32] = {0,  61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47,
                              46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 0};
// Lower band inverse quantisers (6, 5 and 4 bits).
constexpr int32_t kQm6[64] = {
    -136,   -136,   -136,   -136,   -24808, -21904, -19008, -16704, -14984, -13512, -12280,
    -11192, -10232, -9360,  -8576,  -7856,  -7192,  -6576,  -6000,  -5456,  -4944,  -4464,
    -4008,  -3576,  -3168,  -2776,  -2400,  -2032,  -1688,  -1360,  -1040,  -728,   24808,
    21904,  19008,  16704,  14984,  13512,  12280,  11192,  10232,  9360,   8576,   7856,
    7192,   6576,   6000,   5456,   4944,   4464,   4008,   3576,   3168,   2776,   2400,
    2032,   1688,   1360,   1040,   728,    432,    136,    -432,   -136};
constexpr int32_t kQm5[32] = {-280,  -280,  -23352, -17560, -14120, -11664, -9752, -8184,
                              -6864, -5712, -4696,  -3784,  -2960,  -2208,  -1520, -880,
                              23352, 17560, 14120,  11664,  9752,   8184,   6864,  5712,
                              4696,  3784,  2960,   2208,   1520,   880,    280,   -280};
constexpr int32_t kQm4[16] = {0,     -20456, -12896, -8968, -6288, -4240, -2584, -1200,
                              20456, 12896,  8968,   6288,  4240,  2584,  1200,  0};
// Lower band log step-size multipliers and their index map.
constexpr int32_t kWl[8] = {-60, -30, 58, 172, 334, 538, 1198, 3042};
constexpr int32_t kRl42[16] = {0, 7, 6, 5, 4, 3, 2, 1, 7, 6, 5, 4, 3, 2, 1, 0};
// Inverse logarithm table of the step-size computation.
constexpr int32_t kIlb[32] = {2048, 2093, 2139, 2186, 2233, 2282, 2332, 2383, 2435, 2489, 2543,
                              2599, 2656, 2714, 2774, 2834, 2896, 2960, 3025, 3091, 3158, 3228,
                              3298, 3371, 3444, 3520, 3597, 3676, 3756, 3838, 3922, 4008};
// Higher band (2-bit quantiser).
constexpr int32_t kQm2[4] = {-7408, -1616, 7408, 1616};
constexpr int32_t kWh[3] = {0, -214, 798};
constexpr int32_t kRh2[4] = {2, 1, 2, 1};
constexpr int32_t kIhn[3] = {0, 1, 0};
constexpr int32_t kIhp[3] = {0, 3, 2};

inline int32_t Sat(int32_t v) { return Sat16(v); }
inline int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Step size from the logarithmic step size (blocks SCALEL / SCALEH).
inline int32_t ScaleFromLog(int32_t nb, int32_t bias) {
  const int32_t wd1 = (nb >> 6) & 31;
  const int32_t wd2 = bias - (nb >> 11);
  const int32_t wd3 = wd2 < 0 ? kIlb[wd1] << -wd2 : kIlb[wd1] >> wd2;
  return wd3 << 2;
}

// Lower-band step-size adaptation (LOGSCL + SCALEL) from the 4-bit code index.
inline void AdaptLow(G722Band& b, int32_t ril) {
  int32_t nb = ((b.nb * 127) >> 7) + kWl[kRl42[ril]];
  b.nb = Clamp(nb, 0, 18432);
  b.det = ScaleFromLog(b.nb, 8);
}

// Higher-band step-size adaptation (LOGSCH + SCALEH).
inline void AdaptHigh(G722Band& b, int32_t ihigh) {
  int32_t nb = ((b.nb * 127) >> 7) + kWh[kRh2[ihigh]];
  b.nb = Clamp(nb, 0, 22528);
  b.det = ScaleFromLog(b.nb, 10);
}

}  // namespace

namespace {

// Blocks RECONS, PARREC, UPPOL2, UPPOL1, UPZERO, DELAYA, FILTEP, FILTEZ and
// PREDIC of one band for the quantised difference d, on locals: the sign
// words are recomputed from the delay lines each time, so none is kept.
__attribute__((always_inline)) inline void Block4(G722Band& b, int32_t d) {
  const int32_t r0 = Sat(b.s + d);
  const int32_t p0 = Sat(b.sz + d);
  const int32_t sg0 = p0 >> 15, sg1 = b.p[1] >> 15, sg2 = b.p[2] >> 15;
  const int32_t a1 = b.a[1], a2 = b.a[2];

  // UPPOL2
  const int32_t wd1 = Sat(a1 * 4);
  int32_t wd2 = sg0 == sg1 ? -wd1 : wd1;
  if (wd2 > 32767) wd2 = 32767;
  const int32_t ap2 = Clamp((sg0 == sg2 ? 128 : -128) + (wd2 >> 7) + ((a2 * 32512) >> 15), -12288, 12288);

  // UPPOL1. |ap2| <= 12288 keeps the limit within 3072..27648, and |a1| <=
  // 27648 keeps the sum within 16 bits: neither needs saturating.
  const int32_t lim = 15360 - ap2;
  const int32_t ap1 = Clamp((sg0 == sg1 ? 192 : -192) + ((a1 * 32640) >> 15), -lim, lim);

  // UPZERO and DELAYA for the zero section, FILTEZ on the new values. A
  // coefficient is a 16-bit value scaled by 32640/32768 plus at most 128 in
  // magnitude, so it stays within 16 bits without saturating.
  const int32_t step = d == 0 ? 0 : 128;
  const int32_t sgd = d >> 15;
  int32_t sz = 0;
  for (int i = 6; i > 0; --i) {
    const int32_t di = b.d[i];
    const int32_t bp = ((di >> 15) == sgd ? step : -step) + ((b.b[i] * 32640) >> 15);
    b.bp[i] = bp;
    b.b[i] = bp;
    const int32_t dn = i == 1 ? d : b.d[i - 1];
    b.d[i] = dn;
    sz += (bp * Sat(dn + dn)) >> 15;
  }
  b.d[0] = d;

  // DELAYA for the pole section.
  b.r[2] = b.r[1];
  b.r[1] = r0;
  b.r[0] = r0;
  b.p[2] = b.p[1];
  b.p[1] = p0;
  b.p[0] = p0;
  b.ap[1] = ap1;
  b.ap[2] = ap2;
  b.a[1] = ap1;
  b.a[2] = ap2;

  // FILTEP, FILTEZ, PREDIC
  const int32_t sp = Sat(((ap1 * Sat(r0 + r0)) >> 15) + ((ap2 * Sat(b.r[2] + b.r[2])) >> 15));
  b.sp = sp;
  b.sz = Sat(sz);
  b.s = Sat(sp + b.sz);
}

}  // namespace

void VoxG722_Block4(G722State* state, int band, int32_t d) { Block4(state->band[band], d); }

G722State* VoxG722_InitState(G722State* state, int rate, int options) {
  if (state == nullptr) {
    state = static_cast<G722State*>(std::calloc(1, sizeof(G722State)));
    if (state == nullptr) return nullptr;
  }
  std::memset(state, 0, sizeof(*state));
  if (rate == 48000) {
    state->bitsPerSample = 6;
  } else if (rate == 56000) {
    state->bitsPerSample = 7;
  } else {
    state->bitsPerSample = 8;
  }
  state->eightK = (options & kVoxG722OptionEightK) ? 1 : 0;
  state->packed = ((options & kVoxG722OptionPacked) && state->bitsPerSample != 8) ? 1 : 0;
  state->band[0].det = 32;
  state->band[1].det = 8;
  return state;
}

int16_t VoxG722_Create(G722State** state) {
  if (state == nullptr) return -1;
  *state = static_cast<G722State*>(std::calloc(1, sizeof(G722State)));
  return *state == nullptr ? -1 : 0;
}

int16_t VoxG722_Free(G722State* state) { return static_cast<int16_t>(vox::FreeInstance(state)); }

int16_t VoxG722_Init(G722State* state) {
  if (state == nullptr) return -1;
  return VoxG722_InitState(state, 64000, kVoxG722OptionPacked) == nullptr ? -1 : 0;
}

int VoxG722_EncodeSamples(G722State* s, uint8_t* out, const int16_t* amp, int len) {
  int g722_bytes = 0;
  int32_t xhigh = 0;
  const int step = s->eightK ? 1 : 2;
  for (int j = 0; j + step <= len; j += step) {
    int32_t xlow;
    if (s->eightK) {
      xlow = amp[j] >> 1;
    } else {
      // Transmit QMF.
      std::memmove(s->qmfHistory, s->qmfHistory + 2, 22 * sizeof(int32_t));
      s->qmfHistory[22] = amp[j];
      s->qmfHistory[23] = amp[j + 1];
      int32_t sumodd = 0, sumeven = 0;
      for (int i = 0; i < 12; ++i) {
        sumodd += s->qmfHistory[2 * i] * kQmf[i];
        sumeven += s->qmfHistory[2 * i + 1] * kQmf[11 - i];
      }
      xlow = (sumeven + sumodd) >> 14;
      xhigh = (sumeven - sumodd) >> 14;
    }

    // Lower band: SUBTRA, QUANTL.
    G722Band& lo = s->band[0];
    const int32_t el = Sat(xlow - lo.s);
    int32_t wd = el >= 0 ? el : -(el + 1);
    int i = 1;
    for (; i < 30; ++i) {
      const int32_t wd1 = (kQ6[i] * lo.det) >> 12;
      if (wd < wd1) break;
    }
    const int32_t ilow = el < 0 ? kIln[i] : kIlp[i];
    // INVQAL with the 4-bit truncated code, then step size and predictor.
    const int32_t ril = ilow >> 2;
    const int32_t dlow = (lo.det * kQm4[ril]) >> 15;
    AdaptLow(lo, ril);
    VoxG722_Block4(s, 0, dlow);

    int32_t code;
    if (s->eightK) {
      code = (0xC0 | ilow) >> (8 - s->bitsPerSample);
    } else {
      // Higher band: SUBTRA, QUANTH.
      G722Band& hi = s->band[1];
      const int32_t eh = Sat(xhigh - hi.s);
      wd = eh >= 0 ? eh : -(eh + 1);
      const int32_t wd1 = (564 * hi.det) >> 12;
      const int mih = wd >= wd1 ? 2 : 1;
      const int32_t ihigh = eh < 0 ? kIhn[mih] : kIhp[mih];
      const int32_t dhigh = (hi.det * kQm2[ihigh]) >> 15;
      AdaptHigh(hi, ihigh);
      VoxG722_Block4(s, 1, dhigh);
      code = ((ihigh << 6) | ilow) >> (8 - s->bitsPerSample);
    }

    if (s->packed) {
      s->outBuffer |= static_cast<uint32_t>(code) << s->outBits;
      s->outBits += s->bitsPerSample;
      if (s->outBits >= 8) {
        out[g722_bytes++] = static_cast<uint8_t>(s->outBuffer & 0xFF);
        s->outBits -= 8;
        s->outBuffer >>= 8;
      }
    } else {
      out[g722_bytes++] = static_cast<uint8_t>(code);
    }
  }
  return g722_bytes;
}

namespace {

// Receive QMF over a window of the reconstructed sub-band sum and
// difference, newest pair last. Both fit 16 bits (each band is limited to
// -16384..16383), so the two filters run as 16-bit dot products of the
// window with (q[i], q[11-i]) and (q[i], -q[11-i]): their sum and difference
// give the even and odd outputs exactly.
struct QmfPairs {
  int16_t plus[24];
  int16_t minus[24];
};
constexpr QmfPairs MakeQmfPairs() {
  QmfPairs t{};
  for (int i = 0; i < 12; ++i) {
    t.plus[2 * i] = static_cast<int16_t>(kQmf[i]);
    t.plus[2 * i + 1] = static_cast<int16_t>(kQmf[11 - i]);
    t.minus[2 * i] = static_cast<int16_t>(kQmf[i]);
    t.minus[2 * i + 1] = static_cast<int16_t>(-kQmf[11 - i]);
  }
  return t;
}
constexpr QmfPairs kQmfPairs = MakeQmfPairs();

inline void ReceiveQmf(const int16_t* w, int16_t* out) {
  int32_t sum = 0, diff = 0;
  for (int i = 0; i < 24; ++i) {
    sum += w[i] * kQmfPairs.plus[i];
    diff += w[i] * kQmfPairs.minus[i];
  }
  // sum = even + odd, diff = even - odd.
  out[0] = Sat16(((sum - diff) / 2) >> 11);
  out[1] = Sat16(((sum + diff) / 2) >> 11);
}

// The 64 kbit/s wideband decoder, one byte per code: the common case, with
// the QMF history kept in a sliding window instead of shifting it per pair.
int DecodeWideband64k(G722State* s, int16_t* amp, const uint8_t* data, int len) {
  constexpr int kChunk = 256;
  int16_t window[24 + 2 * kChunk];
  G722Band& lo = s->band[0];
  G722Band& hi = s->band[1];
  int outlen = 0;
  for (int start = 0; start < len; start += kChunk) {
    const int n = len - start < kChunk ? len - start : kChunk;
    for (int i = 0; i < 24; ++i) window[i] = static_cast<int16_t>(s->qmfHistory[i]);
    for (int k = 0; k < n; ++k) {
      const int32_t code = data[start + k];
      const int32_t ilow6 = code & 0x3F, ihigh = code >> 6, ril = ilow6 >> 2;
      // Lower band: INVQBL, RECONS, LIMIT; INVQAL on the 4-bit code.
      const int32_t rlow = Clamp(lo.s + ((lo.det * kQm6[ilow6]) >> 15), -16384, 16383);
      const int32_t dlow = (lo.det * kQm4[ril]) >> 15;
      AdaptLow(lo, ril);
      VoxG722_Block4(s, 0, dlow);
      // Higher band: INVQAH, RECONS, LIMIT.
      const int32_t dhigh = (hi.det * kQm2[ihigh]) >> 15;
      const int32_t rhigh = Clamp(dhigh + hi.s, -16384, 16383);
      AdaptHigh(hi, ihigh);
      VoxG722_Block4(s, 1, dhigh);
      window[24 + 2 * k] = static_cast<int16_t>(rlow + rhigh);
      window[25 + 2 * k] = static_cast<int16_t>(rlow - rhigh);
      ReceiveQmf(window + 2 * k + 2, amp + outlen);
      outlen += 2;
    }
    for (int i = 0; i < 24; ++i) s->qmfHistory[i] = window[2 * n + i];
  }
  return outlen;
}

}  // namespace

int VoxG722_DecodeSamples(G722State* s, int16_t* amp, const uint8_t* data, int len) {
  if (!s->packed && !s->eightK && s->bitsPerSample == 8) return DecodeWideband64k(s, amp, data, len);
  int outlen = 0;
  int j = 0;
  // Packed input may leave whole codes in the reservoir after the last byte:
  // they are decoded too, so a packet's samples all come out with it.
  while (j < len || (s->packed && s->inBits >= s->bitsPerSample)) {
    int32_t code;
    if (s->packed) {
      // Refill the reservoir one byte at a time while it holds too few bits.
      if (s->inBits < s->bitsPerSample) {
        s->inBuffer |= static_cast<uint32_t>(data[j++]) << s->inBits;
        s->inBits += 8;
      }
      if (s->inBits < s->bitsPerSample) continue;
      code = static_cast<int32_t>(s->inBuffer & ((1u << s->bitsPerSample) - 1));
      s->inBuffer >>= s->bitsPerSample;
      s->inBits -= s->bitsPerSample;
    } else {
      code = data[j++];
    }

    int32_t wd1, ihigh, wd2;
    switch (s->bitsPerSample) {
      case 7:
        wd1 = code & 0x1F;
        ihigh = (code >> 5) & 0x03;
        wd2 = kQm5[wd1];
        wd1 >>= 1;
        break;
      case 6:
        wd1 = code & 0x0F;
        ihigh = (code >> 4) & 0x03;
        wd2 = kQm4[wd1];
        break;
      default:
        wd1 = code & 0x3F;
        ihigh = (code >> 6) & 0x03;
        wd2 = kQm6[wd1];
        wd1 >>= 2;
        break;
    }

    // Lower band: INVQBL, RECONS, LIMIT.
    G722Band& lo = s->band[0];
    wd2 = (lo.det * wd2) >> 15;
    const int32_t rlow = Clamp(lo.s + wd2, -16384, 16383);
    // INVQAL on the 4-bit code, then step size and predictor.
    const int32_t dlow = (lo.det * kQm4[wd1]) >> 15;
    AdaptLow(lo, wd1);
    VoxG722_Block4(s, 0, dlow);

    if (s->eightK) {
      amp[outlen++] = static_cast<int16_t>(rlow << 1);
      continue;
    }

    // Higher band: INVQAH, RECONS, LIMIT.
    G722Band& hi = s->band[1];
    const int32_t dhigh = (hi.det * kQm2[ihigh]) >> 15;
    const int32_t rhigh = Clamp(dhigh + hi.s, -16384, 16383);
    AdaptHigh(hi, ihigh);
    VoxG722_Block4(s, 1, dhigh);

    // Receive QMF.
    std::memmove(s->qmfHistory, s->qmfHistory + 2, 22 * sizeof(int32_t));
    s->qmfHistory[22] = rlow + rhigh;
    s->qmfHistory[23] = rlow - rhigh;
    int32_t xout1 = 0, xout2 = 0;
    for (int i = 0; i < 12; ++i) {
      xout2 += s->qmfHistory[2 * i] * kQmf[i];
      xout1 += s->qmfHistory[2 * i + 1] * kQmf[11 - i];
    }
    amp[outlen++] = Sat16(xout1 >> 11);
    amp[outlen++] = Sat16(xout2 >> 11);
  }
  return outlen;
}

int16_t VoxG722_Encode(G722State* state, const int16_t* speech, int16_t length, uint8_t* encoded) {
  if (state == nullptr || length < 0 || (length > 0 && (speech == nullptr || encoded == nullptr))) return -1;
  return static_cast<int16_t>(VoxG722_EncodeSamples(state, encoded, speech, length));
}

int16_t VoxG722_Decode(G722State* state, const uint8_t* encoded, int16_t length, int16_t* decoded,
                       int16_t* speechType) {
  if (state == nullptr || length < 0 || (length > 0 && (encoded == nullptr || decoded == nullptr))) return -1;
  // Largest possible output: every byte plus the reservoir gives codes of
  // bitsPerSample bits, each giving one or two samples.
  const int bps = state->bitsPerSample > 0 ? state->bitsPerSample : 8;
  const int64_t codes = (static_cast<int64_t>(length) * 8 + state->inBits) / bps;
  const int64_t most = codes * (state->eightK ? 1 : 2);
  if (most > 32767) return -1;
  if (speechType != nullptr) *speechType = 1;
  return static_cast<int16_t>(VoxG722_DecodeSamples(state, decoded, encoded, length));
}
