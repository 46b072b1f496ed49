// iSAC building blocks: the 240-point FFT pair (forward, then inverse with
// scaling) and the arithmetic coder over one 30 ms frame (480 logistic-coded
// spectral values plus 40 table-coded side-information symbols), encode and
// decode.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "engine/coding/isac/arith_coder.h"
#include "engine/coding/isac/fft.h"

namespace {

void BM_IsacFftPair240(benchmark::State& st) {
  auto state = std::make_unique<IsacFftState>();
  std::mt19937 g(1);
  std::uniform_real_distribution<double> d(-1000.0, 1000.0);
  std::vector<double> re(240), im(240);
  for (auto& v : re) v = d(g);
  for (auto& v : im) v = d(g);
  const int dims[1] = {240};
  for (auto _ : st) {
    // Both transforms work in place, so each iteration starts from the previous result. The scale
    // of 240 in the inverse cancels the growth of the pair; without it the values would overflow a
    // double after about 130 iterations.
    VoxIsac_Fft(1, dims, re.data(), im.data(), -1, 1, state.get());
    VoxIsac_Fft(1, dims, re.data(), im.data(), 1, 240, state.get());
    benchmark::DoNotOptimize(re.data());
  }
}
BENCHMARK(BM_IsacFftPair240);

struct Frame {
  static constexpr int kValues = 480;
  static constexpr int kSide = 40;
  std::vector<int16_t> values, dither;
  std::vector<uint16_t> widths;
  std::vector<int32_t> side;
  // Six bounds delimit five symbols, 0 to 4: symbol 2 spans 24000 to 44000, about 30 % of the
  // range.
  const uint16_t cdf[6] = {0, 8000, 24000, 44000, 60000, 65535};
  // Every entry points at this object's own cdf, so a copied Frame would still refer to the table
  // of the original.
  std::vector<const uint16_t*> tables;
  std::vector<uint16_t> starts;
  // There is one width for every four values, 120 in all. The decoder's search starts at index 2,
  // near the middle of the table.
  Frame() : values(kValues), dither(kValues), widths(kValues / 4), side(kSide), tables(kSide, cdf), starts(kSide, 2) {
    std::mt19937 g(2);
    std::normal_distribution<double> level(0.0, 1.5);
    for (auto& w : widths) w = static_cast<uint16_t>(200 + g() % 400);
    for (int k = 0; k < kValues; ++k) {
      dither[static_cast<size_t>(k)] = static_cast<int16_t>(static_cast<int>(g() % 128) - 64);
      // Makes value plus dither a multiple of 128: level 2 with dither 10 gives 246, and 246 + 10
      // = 256.
      values[static_cast<size_t>(k)] =
          static_cast<int16_t>(128 * static_cast<int>(std::lround(level(g))) - dither[static_cast<size_t>(k)]);
    }
    for (auto& s : side) s = static_cast<int32_t>(g() % 5);
  }
  // Side information goes first and the decoder must read it first. The encoder takes v as
  // writable, so callers pass a copy of values.
  int Encode(IsacBitstream* s, std::vector<int16_t>& v) const {
    VoxIsac_ResetBitstream(s);
    VoxIsac_ArithEncodeCdf(s, side.data(), tables.data(), kSide);
    VoxIsac_ArithEncodeLogistic(s, v.data(), widths.data(), kValues, 0);
    return VoxIsac_TerminateBitstream(s);
  }
};

void BM_IsacArithEncodeFrame(benchmark::State& st) {
  Frame f;
  IsacBitstream s;
  std::vector<int16_t> v = f.values;
  int bytes = 0;
  for (auto _ : st) {
    // Restores the input for each pass; the sizes match, so the copy needs no new allocation.
    v = f.values;
    bytes = f.Encode(&s, v);
    benchmark::DoNotOptimize(s.buffer);
  }
  st.counters["bytes"] = bytes;
}
BENCHMARK(BM_IsacArithEncodeFrame);

void BM_IsacArithDecodeFrame(benchmark::State& st) {
  Frame f;
  IsacBitstream enc;
  std::vector<int16_t> v = f.values;
  const int bytes = f.Encode(&enc, v);
  IsacBitstream dec;
  std::vector<int32_t> side(Frame::kSide);
  std::vector<int16_t> out(Frame::kValues);
  for (auto _ : st) {
    // Decoding moves through the stream, so it is loaded again for each pass.
    VoxIsac_LoadPayload(&dec, enc.buffer, bytes);
    VoxIsac_ArithDecodeCdfStep(side.data(), &dec, f.tables.data(), f.starts.data(), Frame::kSide);
    benchmark::DoNotOptimize(
        VoxIsac_ArithDecodeLogistic(out.data(), &dec, f.widths.data(), f.dither.data(), Frame::kValues, 0));
  }
}
BENCHMARK(BM_IsacArithDecodeFrame);

}  // namespace
