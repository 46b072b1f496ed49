// G.729 frame formats and the helpers shared by the encoder and decoder.
#include "speech/g729_frame.h"

#include <bit>

namespace qorhs::speech {

// Types without a payload, such as lost and untransmitted, share the 0 of unknown types, so a 0
// here does not tell a caller that the type is invalid.
int32_t G729FrameTypeBytes(int32_t frameType) {
  switch (frameType) {
    case G729FrameSid: return 2;
    case G729Frame6400: return 8;
    case G729Frame8000: return 10;
    case G729Frame11800: return 15;
    default: return 0;
  }
}

int32_t G729RateToMode(int32_t bitRate) {
  switch (bitRate) {
    case 8000: return 0;
    case 6400: return 2;
    case 11800: return 3;
    default: return -1;
  }
}

// The offset may be left anywhere in 0..7 between calls, so fields of odd widths can be read back
// to back with the same cursor and offset.
int32_t G729ReadBits(const uint8_t** cursor, int32_t* bitOffset, int32_t count) {
  if (count <= 0) return 0;
  // The cursor then moves by the clamped count too, so a request for 20 bits consumes 16.
  if (count > 16) count = 16;
  const uint8_t* p = *cursor;
  int32_t offset = *bitOffset;
  // The one to three bytes that hold the requested bits (no other byte is
  // touched), most significant first; the field is cut from the middle.
  const int32_t first = offset >> 3, last = (offset + count - 1) >> 3;
  uint32_t word = 0;
  for (int32_t b = first; b <= last; ++b) word = (word << 8) | p[b];
  // Number of unwanted bits to the right of the field. With offset 2 and count 8 the field spans
  // two bytes, and 16 - 2 - 8 = 6 bits are shifted out. The widest case, offset 7 and count 16,
  // spans three bytes and leaves 1.
  const int32_t below = 8 * (last - first + 1) - (offset & 7) - count;
  const int32_t value = static_cast<int32_t>((word >> below) & ((uint32_t{1} << count) - 1));
  *cursor = p + (offset + count) / 8;
  *bitOffset = (offset + count) % 8;
  return value;
}

// Mirrors G729ReadBits, so equal widths in equal order read back the same fields. Bits are ORed
// in, which keeps the neighbouring fields that share a byte.
void G729WriteBits(uint8_t** cursor, int32_t* bitOffset, int32_t count, int32_t value) {
  if (count <= 0) return;
  if (count > 16) count = 16;
  uint8_t* p = *cursor;
  const int32_t offset = *bitOffset;
  if (offset >= 0 && offset < 8) {
    // The count low bits of value, most significant first, placed in a
    // 24-bit window that starts at the current byte; only the bytes they
    // reach change.
    const uint32_t field = static_cast<uint32_t>(value) & ((1u << count) - 1u);
    // Offset 7 with 16 bits still leaves a shift of 1, so the field fits the window. With offset 2
    // and count 8 the shift is 14 and two bytes are touched.
    const uint32_t window = field << (24 - offset - count);
    const int32_t bytes = (offset + count + 7) / 8;
    for (int32_t b = 0; b < bytes; ++b) p[b] = static_cast<uint8_t>(p[b] | ((window >> (16 - 8 * b)) & 0xFFu));
  } else {
    // A starting offset outside 0..7 could push the field out of the 24-bit window, so each bit
    // finds its own byte here.
    for (int32_t i = 0; i < count; ++i) {
      const int32_t pos = offset + i;
      const int32_t bit = (value >> (count - 1 - i)) & 1;
      p[pos >> 3] = static_cast<uint8_t>(p[pos >> 3] | (bit << (7 - (pos & 7))));
    }
  }
  *cursor = p + (offset + count) / 8;
  *bitOffset = (offset + count) % 8;
}

// Starting the sum at 1 makes an index with bits 2..7 clear give parity 1. Index 60 has four of
// these bits set, so the sum is 5 and the parity 1; bits 0 and 1 have no influence.
int32_t G729PitchParity(int32_t index) {
  int32_t sum = 1;
  for (int32_t b = 2; b <= 7; ++b) sum += (index >> b) & 1;
  return sum & 1;
}

int32_t NormShift32(int32_t x) {
  if (x == 0) return 0;
  // Complementing a negative value turns its leading ones into zeros, so one count serves both
  // signs: 1 and -2 both give 30.
  const uint32_t u = static_cast<uint32_t>(x < 0 ? ~x : x);
  if (u == 0) return 31;  // x == -1
  return std::countl_zero(u) - 1;
}

// The sum is formed in 32 bits before clamping, so the arguments may exceed 16 bits as long as
// their sum fits 32: 30000 + 10000 gives 32767.
int16_t SaturatingAdd16(int32_t a, int32_t b) {
  const int32_t s = a + b;
  if (s > 32767) return 32767;
  if (s < -32768) return -32768;
  return static_cast<int16_t>(s);
}

// Entry i is log2(1 + i/32) in Q15; entry 16, for instance, is log2(1.5), 19168. The 33rd entry
// lets the interpolation read i + 1 when i is 31.
const int16_t G729LogTable[33] = {0,     1455,  2866,  4236,  5568,  6863,  8124,  9352,  10549, 11716, 12855,
                                  13968, 15055, 16117, 17156, 18173, 19168, 20143, 21098, 22034, 22952, 23852,
                                  24736, 25604, 26455, 27292, 28114, 28922, 29717, 30498, 31267, 32023, 32767};

void G729Log2(int32_t x, int16_t* exponent, int16_t* fraction) {
  if (x <= 0) {
    *exponent = 0;
    *fraction = 0;
    return;
  }
  const int32_t n = NormShift32(x);
  *exponent = static_cast<int16_t>(30 - n);
  const int32_t y = static_cast<int32_t>(static_cast<uint32_t>(x) << n);
  // After normalisation y lies in 2^30..2^31-1, so y >> 25 is 32..63 and i is 0..31. For x = 3 the
  // shift is 29, the exponent 1, i is 16 and a is 0, giving the fraction 19168.
  const int32_t i = (y >> 25) - 32;
  const int32_t a = (y >> 10) & 0x7FFF;
  const int32_t t0 = G729LogTable[i];
  const int32_t t1 = G729LogTable[i + 1];
  *fraction = static_cast<int16_t>((t0 * 32768 - (t0 - t1) * a) >> 15);
}

// For the second subframe t must still hold the first subframe's lag, because the index is
// relative to it. A good index also refreshes lastLag and lastFraction, which a later bad one
// falls back on.
void G729DecodePitchLag(int32_t rateMode, int32_t index, int32_t bad, int32_t subframeStart, G729LagPair* t,
                        int16_t* lastLag, int16_t* lastFraction) {
  if (bad != 0) {
    t->lag = *lastLag;
    if (rateMode == 3) {
      t->fraction = *lastFraction;
      return;
    }
    // The stored lag grows by one per bad subframe, up to 143: from 60, the first uses 60 and the
    // next 61. Rate mode 3 returned earlier and leaves both stored values alone.
    t->fraction = 0;
    *lastLag = static_cast<int16_t>(*lastLag + 1 > 143 ? 143 : *lastLag + 1);
    return;
  }
  if (subframeStart == 0) {
    // Indices below 197 step in thirds: 0 gives lag 19 with fraction 1, and 196 gives 85 with -1.
    // From 197 the lags are whole, 85 up to 143 for index 255.
    if (index < 197) {
      t->lag = static_cast<int16_t>((index + 2) / 3 + 19);
      t->fraction = static_cast<int16_t>(index - 3 * t->lag + 58);
    } else {
      t->lag = static_cast<int16_t>(index - 112);
      t->fraction = 0;
    }
  } else {
    // Start of a ten-lag window kept inside 20..143. The encoder's index functions must clamp it
    // identically or both sides drift apart; a first lag of 140 gives 134, not 135.
    int32_t tmin = t->lag - 5;
    if (tmin < 20) tmin = 20;
    if (tmin + 9 > 143) tmin = 134;
    if (rateMode == 2) {
      const int32_t i = index & 15;
      // The outer codes are whole lags, tmin to tmin + 3 here and tmin + 6 to tmin + 9 for 12..15.
      // Codes 4..11 fill the gap in thirds.
      if (i <= 3) {
        t->lag = static_cast<int16_t>(tmin + i);
        t->fraction = 0;
      } else if (i >= 12) {
        t->lag = static_cast<int16_t>(tmin + i - 6);
        t->fraction = 0;
      } else {
        static const int16_t kFractions[8] = {1, 2, 0, 1, 2, 0, 1, 2};
        const int32_t f = kFractions[i - 4];
        int32_t lag = (i - f) / 3 + tmin + 2;
        int32_t frac = f;
        // Two thirds is expressed as the next lag minus one third, keeping fractions in -1..1.
        // Code 5 becomes tmin + 4 with fraction -1.
        if (f == 2) {
          lag += 1;
          frac = -1;
        }
        t->lag = static_cast<int16_t>(lag);
        t->fraction = static_cast<int16_t>(frac);
      }
    } else {
      // Index 2 gives k = 1, hence tmin with fraction 0; index 0 gives tmin - 1 with fraction 1.
      const int32_t k = (index + 2) / 3;
      t->lag = static_cast<int16_t>(k - 1 + tmin);
      t->fraction = static_cast<int16_t>(index - 3 * k + 1);
    }
  }
  *lastLag = t->lag;
  *lastFraction = t->fraction;
}

// Above 85 the fraction is dropped, since only whole lags are sent there. Lag 85 with fraction 0
// gives 197 by either formula, so the ranges join without a gap.
int32_t G729EncodeLagIndex1(int32_t t0, int32_t fraction) {
  return t0 <= 85 ? 3 * t0 - 58 + fraction : t0 + 112;
}

int32_t G729EncodeLagIndex2(int32_t t0, int32_t fraction, int32_t t0FirstSubframe) {
  int32_t tmin = t0FirstSubframe - 5;
  if (tmin < 20) tmin = 20;
  if (tmin + 9 > 143) tmin = 134;
  return 3 * (t0 - tmin) + fraction + 2;
}

namespace {

void ReadFields(const uint8_t* bits, const int8_t* widths, int32_t count, int16_t* dst) {
  const uint8_t* cursor = bits;
  int32_t offset = 0;
  for (int32_t i = 0; i < count; ++i) dst[i] = static_cast<int16_t>(G729ReadBits(&cursor, &offset, widths[i]));
}

constexpr int8_t kSidWidths[4] = {1, 5, 4, 5};
constexpr int8_t k8000Widths[11] = {8, 10, 8, 1, 13, 4, 7, 5, 13, 4, 7};
constexpr int8_t k6400Widths[10] = {8, 10, 8, 9, 2, 6, 4, 9, 2, 6};
constexpr int8_t k11800Forward[17] = {8, 10, 8, 1, 7, 7, 7, 7, 7, 7, 5, 7, 7, 7, 7, 7, 7};
constexpr int8_t k11800Backward[15] = {8, 1, 13, 10, 7, 7, 7, 7, 5, 13, 10, 7, 7, 7, 7};

}  // namespace

int32_t G729ReadFrameParams(const uint8_t* bits, int32_t frameType, int32_t decoderFamily, int16_t* params) {
  const bool annexA = decoderFamily == 1;
  switch (frameType) {
    case G729FrameLost:
      params[0] = 1;
      params[1] = 0;
      return 1;
    case G729FrameUntransmitted:
      params[0] = 0;
      params[1] = 0;
      return 1;
    case 5:
      if (!annexA) return 0;
      [[fallthrough]];
    case G729FrameSid:
      params[0] = 0;
      params[1] = 1;
      ReadFields(bits, kSidWidths, 4, params + 2);
      return 1;
    case G729Frame8000:
      params[0] = 0;
      params[1] = 3;
      ReadFields(bits, k8000Widths, 11, params + 2);
      // Replaces the received parity bit by an error flag: 0 if it matches the delay index, 1 if
      // not. Index 4 has parity 0, so a received 1 yields 1.
      params[5] = static_cast<int16_t>((G729PitchParity(params[4]) + params[5]) & 1);
      return 1;
    case G729Frame6400:
      if (annexA) return 0;
      params[0] = 0;
      params[1] = 2;
      ReadFields(bits, k6400Widths, 10, params + 2);
      return 1;
    case G729Frame11800: {
      if (annexA) return 0;
      params[0] = 0;
      params[1] = 4;
      const uint8_t* cursor = bits;
      int32_t offset = 0;
      const int32_t mode = G729ReadBits(&cursor, &offset, 2);
      params[2] = static_cast<int16_t>(mode == 0 ? 0 : 1);
      // The remaining fields start two bits in; read them with a running cursor.
      const int8_t* widths = mode == 0 ? k11800Forward : k11800Backward;
      // The forward layout's 17 fields end at params[19], the last slot of G729FrameParamCount.
      const int32_t n = mode == 0 ? 17 : 15;
      for (int32_t i = 0; i < n; ++i) params[3 + i] = static_cast<int16_t>(G729ReadBits(&cursor, &offset, widths[i]));
      // The delay index follows two LSP fields in the forward layout but comes first in the
      // backward one; its parity bit sits right after it. Bit 1 joins the parity sum here, unlike
      // at 8 kbit/s.
      const int32_t p1Index = mode == 0 ? 5 : 3;
      const int32_t p1 = params[p1Index];
      params[p1Index + 1] =
          static_cast<int16_t>((((p1 >> 1) & 1) + G729PitchParity(p1) + params[p1Index + 1]) & 1);
      return 1;
    }
    default:
      return 0;
  }
}

void G729PackFrame8000(const int16_t* fields, uint8_t* out) {
  // G729WriteBits only sets bits, so old contents of out would show through without this. The
  // eleven widths add up to 80 bits and fill the ten bytes exactly.
  for (int32_t i = 0; i < 10; ++i) out[i] = 0;
  uint8_t* cursor = out;
  int32_t offset = 0;
  for (int32_t i = 0; i < 11; ++i) G729WriteBits(&cursor, &offset, k8000Widths[i], fields[i]);
}

void G729PackSid(const int16_t* fields, uint8_t* out) {
  out[0] = 0;
  out[1] = 0;
  uint8_t* cursor = out;
  int32_t offset = 0;
  for (int32_t i = 0; i < 4; ++i) G729WriteBits(&cursor, &offset, kSidWidths[i], fields[i]);
}

}  // namespace qorhs::speech
