// iSAC arithmetic coder.
#include "engine/coding/isac/arith_coder.h"

#include <cstring>

namespace {

// Codes symbols into one byte string by narrowing an interval, and decodes them by finding which
// part of that interval the received bits fall in. Each encoder works on copies of width, value
// and index, runs EncodeRange per symbol and stores the copies back only on success; the decoders
// do the same through a Reader. Scale has to give both sides identical bounds, or the symbols that
// follow come out wrong. Calls on one stream continue where the last one stopped, so decoding must
// repeat the encoder's order of calls, tables and widths.
constexpr int32_t kEdges[51] = {
    -327680, -314573, -301466, -288359, -275252, -262144, -249037, -235930, -222823, -209716, -196608,
    -183501, -170394, -157287, -144180, -131072, -117965, -104858, -91751,  -78644,  -65536,  -52429,
    -39322,  -26215,  -13108,  0,       13107,   26214,   39321,   52428,   65536,   78643,   91750,
    104857,  117964,  131072,  144179,  157286,  170393,  183500,  196608,  209715,  222822,  235929,
    249036,  262144,  275251,  288358,  301465,  314572,  327680};
// Rise per 32768 argument units from each knot to the next. The last slope is 0, so the clamped
// top argument 327680 gives exactly 65535.
constexpr int32_t kSlopes[51] = {5,     5,     5,     5,     5,     5,     5,    5,    5,    5,    5,
                                 5,     13,    23,    47,    87,    154,   315,  700,  1088, 2471, 6064,
                                 14221, 21463, 36634, 36924, 19750, 13270, 5806, 2312, 1095, 660,  316,
                                 145,   86,    41,    32,    5,     5,     5,     5,    5,    5,    5,
                                 5,     5,     5,     5,     5,     2,     0};
constexpr int32_t kCumulative[51] = {
    0,     2,     4,     6,     8,     10,    12,    14,    16,    18,    20,    22,    24,
    29,    38,    57,    92,    153,   279,   559,   994,   1983,  4408,  10097, 18682, 33336,
    48105, 56005, 61313, 63636, 64560, 64998, 65262, 65389, 65447, 65481, 65497, 65510, 65512,
    65514, 65516, 65518, 65520, 65522, 65524, 65526, 65528, 65530, 65532, 65534, 65535};

// A width of 2^24 or more gives each cumulative step at least 256 code values, so a symbol with
// c_hi > c_lo cannot lose its interval to rounding.
constexpr uint32_t kRenormLimit = 1u << 24;

// Maps a cumulative value into the current interval.
inline uint32_t Scale(uint32_t width, uint32_t c) {
  // Equals (width * c) >> 16 without a 64-bit product; with c at most 65535 both partial products
  // fit in 32 bits. Width 0xFFFFFFFF and c 32768 give 0x7FFFFFFF.
  return (width >> 16) * c + (((width & 0xFFFF) * c) >> 16);
}

// Clamped product of a value and a width, as the model's argument.
inline int32_t ModelArgument(int32_t v, uint32_t w) {
  // Units of 1/128 times units of 1/256 give the model's 2^-15. A bin edge of 32767 + 64 times a
  // width of 65535 passes the 32-bit range, hence the wide product before the clamp.
  int64_t x = static_cast<int64_t>(v) * static_cast<int64_t>(w);
  if (x < -327680) x = -327680;
  if (x > 327680) x = 327680;
  return static_cast<int32_t>(x);
}

// Adds one to the bytes before `pos`, as far as the carry runs.
void PropagateCarry(uint8_t* buffer, int pos) {
  for (int p = pos - 1; p >= 0; --p) {
    // A byte that becomes 0 was 0xFF and hands the carry on: 12 FF FF turns into 13 00 00.
    if (++buffer[p] != 0) break;
  }
}

// Narrows the encoder's interval to lo..hi and writes the settled bytes.
// Returns false when a byte would pass `limit` (exclusive).
bool EncodeRange(uint8_t* buffer, uint32_t& width, uint32_t& value, int32_t& index, uint32_t c_lo,
                 uint32_t c_hi, int limit) {
  // The symbol starts one past its scaled lower bound because the decoders count a value equal to
  // a bound as lying below it. Callers must pass c_hi > c_lo, or hi - lo wraps.
  const uint32_t lo = Scale(width, c_lo) + 1;
  const uint32_t hi = Scale(width, c_hi);
  width = hi - lo;
  value += lo;
  // A sum smaller than its addend has overflowed; the lost bit belongs to the bytes already
  // written.
  if (value < lo) PropagateCarry(buffer, index);
  while (width < kRenormLimit) {
    // Bytes and carries written before this failure stay in the buffer; only the caller's copies
    // of the state are dropped.
    if (index >= limit) return false;
    buffer[index++] = static_cast<uint8_t>(value >> 24);
    width <<= 8;
    value <<= 8;
  }
  return true;
}

// Decoder side: reads the stream bytes within the received length.
struct Reader {
  const IsacBitstream* stream;
  uint32_t width;
  uint32_t value;
  int32_t index;
  int32_t limit;  // last position a sound stream can need

  explicit Reader(const IsacBitstream* s) : stream(s), width(s->width), value(s->value), index(s->index) {
    int32_t len = s->length;
    if (len < 0) len = 0;
    if (len > kIsacStreamBytes) len = kIsacStreamBytes;
    // The decoder reads three bytes ahead of the encoder's index and termination adds one or two
    // bytes there, so a complete stream needs index length + 2 at most.
    limit = len + 2;
    // Index 0 marks a stream not read yet. Later calls find index at 3 or more and resume with the
    // stored value.
    if (index == 0) {
      value = 0;
      for (int p = 0; p < 4; ++p) value = (value << 8) | Byte(p);
      index = 3;
    }
  }

  uint32_t Byte(int32_t pos) const {
    int32_t len = stream->length;
    if (len > kIsacStreamBytes) len = kIsacStreamBytes;
    return (pos >= 0 && pos < len) ? stream->buffer[pos] : 0u;
  }

  // Removes the found symbol's lower bound and refills. False when the
  // stream is exhausted.
  bool Consume(uint32_t lower, uint32_t upper) {
    lower += 1;
    width = upper - lower;
    // Keeps value relative to the low end of the new interval, so the next symbol's bounds compare
    // with it directly.
    value -= lower;
    while (width < kRenormLimit) {
      ++index;
      if (index > limit) return false;
      value = (value << 8) | Byte(index);
      width <<= 8;
    }
    return true;
  }

  int Finish(IsacBitstream* s) const {
    s->width = width;
    s->value = value;
    s->index = index;
    // Mirrors VoxIsac_TerminateBitstream: for encoder position E, index is E + 3, and the flush
    // ends at E + 1 for a wide interval or E + 2 for a narrow one.
    return width > 0x01FFFFFF ? index - 2 : index - 1;
  }
};

inline bool AdvanceWidth(int k, int16_t narrow) {
  return narrow != 0 ? (k & 1) == 1 : (k & 3) == 3;
}

}  // namespace

int32_t VoxIsac_LogisticCdf(int32_t x) {
  if (x < -327680) x = -327680;
  if (x > 327680) x = 327680;
  // Knots lie 65536 / 5 apart, so the segment needs no search: x = 13107 gives 25, x = 13108 gives
  // 26. At 13107 the interpolation yields 14769 + 33336 = 48105, where segment 26 starts.
  const int32_t i = (5 * x + 1638400) >> 16;
  return (((x - kEdges[i]) * kSlopes[i]) >> 15) + kCumulative[i];
}

void VoxIsac_ResetBitstream(IsacBitstream* stream) {
  stream->width = 0xFFFFFFFFu;
  stream->value = 0;
  stream->index = 0;
  stream->length = kIsacStreamBytes;
}

int VoxIsac_LoadPayload(IsacBitstream* stream, const uint8_t* payload, int bytes) {
  VoxIsac_ResetBitstream(stream);
  if (bytes < 0) bytes = 0;
  if (bytes > kIsacStreamBytes) bytes = kIsacStreamBytes;
  if (bytes > 0) std::memcpy(stream->buffer, payload, static_cast<size_t>(bytes));
  // Has to follow the reset, which sets length to the full buffer. With the true length, old bytes
  // past the payload read as zero.
  stream->length = bytes;
  return bytes;
}

int VoxIsac_ArithEncodeCdf(IsacBitstream* stream, const int32_t* symbols, const uint16_t* const* tables,
                           int count) {
  uint32_t width = stream->width;
  uint32_t value = stream->value;
  int32_t index = stream->index;
  // Two bytes stay free for the termination.
  const int limit = kIsacStreamBytes - 2;
  for (int k = 0; k < count; ++k) {
    const uint16_t* table = tables[k];
    if (!EncodeRange(stream->buffer, width, value, index, table[symbols[k]], table[symbols[k] + 1], limit)) {
      return kIsacErrBufferFull;
    }
  }
  stream->width = width;
  stream->value = value;
  stream->index = index;
  return 0;
}

int VoxIsac_ArithDecodeCdfBisect(int32_t* symbols, IsacBitstream* stream, const uint16_t* const* tables,
                                 const uint16_t* entry_counts, int count) {
  if (stream->width == 0) return -2;
  Reader r(stream);
  // Not reset for each symbol: if no comparison sets it, the search went left throughout and ends
  // at symbol -1, which is rejected before lower is used.
  uint32_t lower = 0;
  for (int k = 0; k < count; ++k) {
    const uint16_t* table = tables[k];
    uint32_t upper = r.width;
    int step = entry_counts[k] >> 1;
    if (step == 0) return -2;
    // With 8 entries p starts at 3 and moves by 2, then by 1; the comparison after the loop
    // settles the symbol. Entry 6 is the highest one read.
    int p = step - 1;
    uint32_t t = Scale(r.width, table[p]);
    step >>= 1;
    while (step != 0) {
      if (r.value > t) {
        lower = t;
        p += step;
      } else {
        upper = t;
        p -= step;
      }
      t = Scale(r.width, table[p]);
      step >>= 1;
    }
    if (r.value > t) {
      lower = t;
      symbols[k] = p;
    } else {
      upper = t;
      symbols[k] = p - 1;
    }
    // A value at or below the table's first entry belongs to no symbol.
    if (symbols[k] < 0) return -2;
    if (!r.Consume(lower, upper) || r.width == 0) return -2;
  }
  return r.Finish(stream);
}

int VoxIsac_ArithDecodeCdfStep(int32_t* symbols, IsacBitstream* stream, const uint16_t* const* tables,
                               const uint16_t* start_entries, int count) {
  if (stream->width == 0) return -2;
  Reader r(stream);
  for (int k = 0; k < count; ++k) {
    const uint16_t* table = tables[k];
    int p = start_entries[k];
    uint32_t t = Scale(r.width, table[p]);
    uint32_t lower;
    uint32_t upper;
    // Walks up to the first entry whose bound is not below the value: from start 3, a value
    // between entries 4 and 5 gives symbol 4. An entry of 65535 ends the table.
    if (r.value > t) {
      do {
        lower = t;
        if (table[p] == 65535) return -3;
        ++p;
        t = Scale(r.width, table[p]);
      } while (r.value > t);
      upper = t;
      symbols[k] = p - 1;
    } else {
      do {
        upper = t;
        --p;
        if (p < 0) return -3;
        t = Scale(r.width, table[p]);
      } while (r.value <= t);
      lower = t;
      symbols[k] = p;
    }
    if (!r.Consume(lower, upper)) return -2;
  }
  return r.Finish(stream);
}

int VoxIsac_ArithEncodeLogistic(IsacBitstream* stream, int16_t* values, const uint16_t* widths, int count,
                                int16_t narrow) {
  uint32_t width = stream->width;
  uint32_t value = stream->value;
  int32_t index = stream->index;
  const uint16_t* w = widths;
  for (int k = 0; k < count; ++k) {
    // A zero width gives every value the same cumulative value: nothing codes.
    if (*w == 0) return kIsacErrBufferFull;
    int32_t v = values[k];
    int32_t c_lo = VoxIsac_LogisticCdf(ModelArgument(v - 64, *w));
    int32_t c_hi = VoxIsac_LogisticCdf(ModelArgument(v + 64, *w));
    // A bin needs at least two cumulative units; otherwise the value steps by 128, reusing the
    // shared edge. With width 256, the value 1408 has both edges at 65535 and becomes 1280, whose
    // bin is 65533..65535.
    while (c_lo + 1 >= c_hi) {
      if (v > 0) {
        v -= 128;
        c_hi = c_lo;
        c_lo = VoxIsac_LogisticCdf(ModelArgument(v - 64, *w));
      } else {
        v += 128;
        c_lo = c_hi;
        c_hi = VoxIsac_LogisticCdf(ModelArgument(v + 64, *w));
      }
    }
    values[k] = static_cast<int16_t>(v);
    if (AdvanceWidth(k, narrow)) ++w;
    if (!EncodeRange(stream->buffer, width, value, index, static_cast<uint32_t>(c_lo),
                     static_cast<uint32_t>(c_hi), kIsacLogisticMaxBytes)) {
      return kIsacErrBufferFull;
    }
  }
  stream->width = width;
  stream->value = value;
  stream->index = index;
  return 0;
}

int VoxIsac_ArithDecodeLogistic(int16_t* values, IsacBitstream* stream, const uint16_t* widths,
                                const int16_t* dither, int count, int16_t narrow) {
  Reader r(stream);
  const uint16_t* w = widths;
  for (int k = 0; k < count; ++k) {
    // The candidate runs in 32 bits so that the search always reaches the
    // model's clamped ends (where it stops moving) instead of wrapping.
    int32_t u = static_cast<int16_t>(64 - dither[k]);
    uint32_t t = Scale(r.width, static_cast<uint32_t>(VoxIsac_LogisticCdf(ModelArgument(u, *w))));
    uint32_t lower;
    uint32_t upper;
    // The first edge closes the bin centred on -dither, so this test picks the direction. With
    // dither 10 that edge is 54, and a value between the bounds for 54 and 182 decodes to 118.
    if (r.value > t) {
      lower = t;
      u += 128;
      t = Scale(r.width, static_cast<uint32_t>(VoxIsac_LogisticCdf(ModelArgument(u, *w))));
      while (r.value > t) {
        lower = t;
        u += 128;
        t = Scale(r.width, static_cast<uint32_t>(VoxIsac_LogisticCdf(ModelArgument(u, *w))));
        // An unchanged bound means the model has gone flat, so going further would find no bin.
        if (t == lower) return -1;
      }
      upper = t;
      values[k] = static_cast<int16_t>(u - 64);
    } else {
      upper = t;
      u -= 128;
      t = Scale(r.width, static_cast<uint32_t>(VoxIsac_LogisticCdf(ModelArgument(u, *w))));
      while (r.value <= t) {
        upper = t;
        u -= 128;
        t = Scale(r.width, static_cast<uint32_t>(VoxIsac_LogisticCdf(ModelArgument(u, *w))));
        if (t == upper) return -1;
      }
      lower = t;
      // The downward search ends on the bin's lower edge and the upward one on its upper edge,
      // hence +64 here and -64 there.
      values[k] = static_cast<int16_t>(u + 64);
    }
    if (AdvanceWidth(k, narrow)) ++w;
    if (!r.Consume(lower, upper)) return -1;
  }
  return r.Finish(stream);
}

int VoxIsac_TerminateBitstream(IsacBitstream* stream) {
  const int32_t index = stream->index;
  // A width of 2^25 or more has room for a whole top byte: value 0x12345678 plus 2^24 writes 0x13,
  // and whatever bytes follow, the code stays inside the interval.
  if (stream->width > 0x01FFFFFF) {
    if (index < 0 || index + 1 > kIsacStreamBytes) return kIsacErrBufferFull;
    const uint32_t before = stream->value;
    stream->value += 1u << 24;
    if (stream->value < before) PropagateCarry(stream->buffer, index);
    stream->buffer[index] = static_cast<uint8_t>(stream->value >> 24);
    return index + 1;
  }
  if (index < 0 || index + 2 > kIsacStreamBytes) return kIsacErrBufferFull;
  const uint32_t before = stream->value;
  // The width is still at least 2^24, so a step of 2^16 and two bytes suffice. The stored value
  // changes in both branches, so coding on from here needs the state saved before the call.
  stream->value += 1u << 16;
  if (stream->value < before) PropagateCarry(stream->buffer, index);
  stream->buffer[index] = static_cast<uint8_t>(stream->value >> 24);
  stream->buffer[index + 1] = static_cast<uint8_t>(stream->value >> 16);
  return index + 2;
}
