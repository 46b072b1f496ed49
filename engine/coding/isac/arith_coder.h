// iSAC arithmetic coder: one byte stream per payload, driven by cumulative
// frequency tables (side information) or by a logistic model (the dithered
// spectral coefficients).
//
// The decoders read only the first `length` bytes of `buffer`; positions at or
// past it read as zero, and a decode that needs more than the three bytes of
// look-ahead past them fails. The encoders never write past the buffer.
#pragma once
#include <cstdint>

constexpr int kIsacStreamBytes = 600;
// Most bytes the logistic encoder may put in the buffer.
constexpr int kIsacLogisticMaxBytes = 400;
// Failure of an encoder that ran out of buffer space.
constexpr int kIsacErrBufferFull = -6440;

struct IsacBitstream {
  uint8_t buffer[kIsacStreamBytes];
  uint32_t width;  // size of the current interval minus one
  uint32_t value;  // encoder: lower end; decoder: stream bits minus lower ends
  int32_t index;   // encoder: next write position; decoder: last byte read
  int32_t length;  // decoder: number of received bytes in `buffer`
};

// An encoder's position, kept to code again from there: the interval and
// the last bytes written before it, which carries may have changed since.
struct IsacCoderMark {
  uint32_t width;
  uint32_t value;
  int32_t index;
  uint8_t bytes[3];
};

inline IsacCoderMark VoxIsac_MarkCoder(const IsacBitstream& s) {
  IsacCoderMark m{s.width, s.value, s.index, {0, 0, 0}};
  for (int k = 0; k < 3; ++k) {
    const int at = s.index - 2 + k;
    if (at >= 0 && at < kIsacStreamBytes) m.bytes[k] = s.buffer[at];
  }
  return m;
}

inline void VoxIsac_RestoreCoder(const IsacCoderMark& m, IsacBitstream* s) {
  s->width = m.width;
  s->value = m.value;
  s->index = m.index;
  for (int k = 0; k < 3; ++k) {
    const int at = m.index - 2 + k;
    if (at >= 0 && at < kIsacStreamBytes) s->buffer[at] = m.bytes[k];
  }
}

// width = 0xFFFFFFFF, value = 0, index = 0, length = the whole buffer.
void VoxIsac_ResetBitstream(IsacBitstream* stream);

// Copies a received payload (at most kIsacStreamBytes) into the reset stream
// and sets `length`. Returns the number of bytes taken.
int VoxIsac_LoadPayload(IsacBitstream* stream, const uint8_t* payload, int bytes);

// Codes `count` symbols, each with its own table. Returns 0, or
// kIsacErrBufferFull when the bytes would not fit in the buffer (with room
// left for the termination); the state is then not stored back.
int VoxIsac_ArithEncodeCdf(IsacBitstream* stream, const int32_t* symbols, const uint16_t* const* tables,
                           int count);

// Decodes by bisection; entry_counts[k] is a power of two m with the table
// padded by 65535 entries to at least m - 1 entries. Result: the payload
// length implied so far, or -2 (corrupt or exhausted stream).
int VoxIsac_ArithDecodeCdfBisect(int32_t* symbols, IsacBitstream* stream, const uint16_t* const* tables,
                                 const uint16_t* entry_counts, int count);

// Decodes by stepping from start_entries[k]. Result: the payload length
// implied so far, -2 (corrupt or exhausted stream) or -3 (ran off a table).
int VoxIsac_ArithDecodeCdfStep(int32_t* symbols, IsacBitstream* stream, const uint16_t* const* tables,
                               const uint16_t* start_entries, int count);

// Codes `count` values (units of 1/128) with widths (units of 1/256); one
// width serves two values when `narrow` is non-zero, else four. Values whose
// bin is too narrow to code are moved by steps of 128 and written back.
// Returns 0 or kIsacErrBufferFull (also for a width of 0, which codes nothing).
int VoxIsac_ArithEncodeLogistic(IsacBitstream* stream, int16_t* values, const uint16_t* widths, int count,
                                int16_t narrow);

// Decodes `count` values on the grid 128 * k - dither. Result: the payload
// length implied so far, or -1.
int VoxIsac_ArithDecodeLogistic(int16_t* values, IsacBitstream* stream, const uint16_t* widths,
                                const int16_t* dither, int count, int16_t narrow);

// Flushes the encoder (the state's index is unchanged). Returns the payload
// length in bytes, or kIsacErrBufferFull when the flush does not fit.
int VoxIsac_TerminateBitstream(IsacBitstream* stream);

// The logistic model's cumulative function: argument in units of 2^-15
// (clamped to +-10.0), result in units of 2^-16 (0..65535).
int32_t VoxIsac_LogisticCdf(int32_t x);
