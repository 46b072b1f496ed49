// Kernel families beneath the vector primitives, called at every level with
// vectors long enough to take the block paths (the worked values repeat
// across 40 elements so every lane and the scalar tail see them).
#include <gtest/gtest.h>

#include <vector>

#include "speech/differential.h"
#include "speech/vector.h"
#include "speech/vector_kernels.h"

namespace {
using namespace qorhs::speech;
using V = std::vector<int16_t>;

// Calls f.template operator()<L>() with the body of every level (AVX runs the
// SSE4.1 body).
template <class F>
void AtEveryLevel(F&& f) {
  f.template operator()<Level::Generic>();
  f.template operator()<Level::Sse2>();
  f.template operator()<Level::Sse3>();
  f.template operator()<Level::Ssse3>();
  f.template operator()<Level::Sse41>();
  f.template operator()<BodyLevel(Level::Avx)>();
}

// Repeats a pattern to n elements.
V Tile(const V& p, size_t n) { V v(n); for (size_t i = 0; i < n; ++i) v[i] = p[i % p.size()]; return v; }

TEST(SpeechKernels, ScaledAdditionWorkedValues) {
  const size_t n = 40;
  AtEveryLevel([&]<Level L>() {
    SCOPED_TRACE(LevelSuffix(L));
    // Halving with ties to even.
    V src = Tile({1, 3, 5, -1, -3, 32767, -32768}, n), dst = Tile({0, 0, 0, 0, 0, 32767, -32768}, n);
    AddScaledHalfCoreAt<L>(src.data(), dst.data(), static_cast<int32_t>(n));
    EXPECT_EQ(dst, Tile({0, 2, 2, 0, -2, 32767, -32768}, n));
    // Sign of the sum.
    src = Tile({5, 1, -1, 30000}, n); dst = Tile({-5, 0, 0, 30000}, n);
    AddScaledSignCoreAt<L>(src.data(), dst.data(), static_cast<int32_t>(n));
    EXPECT_EQ(dst, Tile({0, 32767, -32768, 32767}, n));
    // Left shift with saturation.
    src = Tile({1, 0, -1}, n); dst = Tile({0, 0, 0}, n);
    AddScaledShiftLeftCoreAt<L>(src.data(), dst.data(), static_cast<int32_t>(n), 15);
    EXPECT_EQ(dst, Tile({32767, 0, -32768}, n));
    src = Tile({20000, -20000, 3}, n); dst = Tile({20000, -20000, 4}, n);
    AddScaledShiftLeftCoreAt<L>(src.data(), dst.data(), static_cast<int32_t>(n), 1);
    EXPECT_EQ(dst, Tile({32767, -32768, 14}, n));
    // Saturating in-place add.
    src = Tile({30000, -30000, 7}, n); dst = Tile({30000, -30000, -7}, n);
    AddInPlaceSatCoreAt<L>(src.data(), dst.data(), static_cast<int32_t>(n));
    EXPECT_EQ(dst, Tile({32767, -32768, 0}, n));
    // Rounding by 2^scale, ties to even.
    src = Tile({6, 2, -2, -6, 32767}, n); dst = Tile({0, 0, 0, 0, 32767}, n);
    AddScaledRoundCoreAt<L>(src.data(), dst.data(), static_cast<int32_t>(n), 2);
    EXPECT_EQ(dst, Tile({2, 0, 0, -2, 16384}, n));
  });
}

TEST(SpeechKernels, ShiftAbsExtremesDotProduct) {
  AtEveryLevel([&]<Level L>() {
    SCOPED_TRACE(LevelSuffix(L));
    const size_t n = 40;
    V src = Tile({0x4000, 32767, -1}, n), dst(n, 9);
    ASSERT_EQ(ShiftLeft16CoreAt<L>(src.data(), 1, dst.data(), static_cast<int32_t>(n)), StatusOk);
    EXPECT_EQ(dst, Tile({-32768, -2, -2}, n));
    ASSERT_EQ(ShiftLeft16CoreAt<L>(src.data(), 16, dst.data(), static_cast<int32_t>(n)), StatusOk);
    EXPECT_EQ(dst, V(n, 0));
    ASSERT_EQ(ShiftLeft16CoreAt<L>(src.data(), 0, dst.data(), static_cast<int32_t>(n)), StatusOk);
    EXPECT_EQ(dst, src);
    EXPECT_EQ(ShiftLeft16CoreAt<L>(src.data(), -1, dst.data(), static_cast<int32_t>(n)), StatusBadShift);
    EXPECT_EQ(ShiftLeft16CoreAt<L>(src.data(), -1, dst.data(), 0), StatusBadSize);
    EXPECT_EQ(ShiftLeft16CoreAt<L>(nullptr, -1, dst.data(), 0), StatusNullPointer);
    EXPECT_EQ(ShiftLeft16CoreAt<L>(nullptr, 20, dst.data(), 4), StatusNullPointer);
    EXPECT_EQ(ShiftLeft16CoreAt<L>(src.data(), 20, nullptr, 4), StatusNullPointer);
    EXPECT_EQ(ShiftLeftInPlace16CoreAt<L>(16, dst.data(), 0), StatusBadSize);
    EXPECT_EQ(ShiftLeftInPlace16CoreAt<L>(-1, nullptr, 4), StatusNullPointer);

    std::vector<int32_t> w = {-5, 7, 0, INT32_MIN, INT32_MAX, -1, 3, -2, 1};
    ShiftRightInPlace32BlocksAt<L>(31, w.data(), static_cast<int32_t>(w.size()));
    EXPECT_EQ(w, (std::vector<int32_t>{-1, 0, 0, -1, 0, -1, 0, -1, 0}));

    V a = Tile({-32768, -1, 0, 32767, -32767}, 33), out(33, 0);
    AbsVectorCoreAt<L>(a.data(), out.data(), 33);
    EXPECT_EQ(out, Tile({32767, 1, 0, 32767, 32767}, 33));
    AbsVectorCoreAt<L>(a.data(), a.data(), 33);
    EXPECT_EQ(a, out);

    int16_t m = 0;
    const V nine = {5, 4, 3, 2, 1, 0, 6, 7, -9};
    MinimumCoreAt<L>(nine.data(), 9, &m);
    EXPECT_EQ(m, -9);
    MinimumCoreAt<L>(nine.data() + 1, 1, &m);
    EXPECT_EQ(m, 4);
    MaximumCoreAt<L>(nine.data(), 9, &m);
    EXPECT_EQ(m, 7);

    const V neg(16, -32768);
    int64_t d = 0;
    DotProduct64At<L>(neg.data(), neg.data(), 16, &d);
    EXPECT_EQ(d, int64_t{1} << 34);
    DotProduct64At<L>(neg.data(), neg.data(), 0, &d);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(SumInt16CoreAt<L>(neg.data(), 16, 100), 0);
  });
}

// The byte kernels at every level: any count, any source and destination
// byte offset (odd ones included), bytes around the destination untouched.
TEST(SpeechKernels, ByteKernelsAtEveryOffset) {
  const std::vector<int64_t> counts = {1, 2, 3, 4, 7, 8, 15, 16, 17, 63, 64, 65, 127, 200};
  speechtest::Rng rng(99);
  for (int64_t count : counts) {
    for (size_t so = 0; so < 16; so += 3) {
      for (size_t doff = 0; doff < 16; ++doff) {
        std::vector<uint8_t> src(static_cast<size_t>(count) + 32);
        for (auto& b : src) b = static_cast<uint8_t>(rng.Next());
        const std::string what = "count " + std::to_string(count) + " src+" + std::to_string(so) + " dst+" + std::to_string(doff);
        speechtest::ExpectLevelsAgree("CopyBytes " + what, [&](speechtest::Arena& ar) { ar.Add(src, so); ar.AddOutput<uint8_t>(static_cast<int32_t>(count), doff); },
                                      [&](Level L, speechtest::Arena& ar) {
                                        void* r = nullptr;
                                        switch (L) {
                                          case Level::Generic: r = CopyBytesAt<Level::Generic>(ar.Ptr<uint8_t>(0), ar.Ptr<uint8_t>(1), count); break;
                                          case Level::Sse2: r = CopyBytesAt<Level::Sse2>(ar.Ptr<uint8_t>(0), ar.Ptr<uint8_t>(1), count); break;
                                          case Level::Sse3: r = CopyBytesAt<Level::Sse3>(ar.Ptr<uint8_t>(0), ar.Ptr<uint8_t>(1), count); break;
                                          default: r = CopyBytesAt<Level::Avx>(ar.Ptr<uint8_t>(0), ar.Ptr<uint8_t>(1), count); break;
                                        }
                                        return r == ar.Ptr<uint8_t>(1) ? 0 : 1;
                                      });
        speechtest::ExpectLevelsAgree("ZeroBytes " + what, [&](speechtest::Arena& ar) { ar.Add(src, doff); },
                                      [&](Level L, speechtest::Arena& ar) {
                                        void* r = L == Level::Generic ? ZeroBytesAt<Level::Generic>(ar.Ptr<uint8_t>(0), count)
                                                                      : ZeroBytesAt<Level::Sse2>(ar.Ptr<uint8_t>(0), count);
                                        return r == ar.Ptr<uint8_t>(0) ? 0 : 1;
                                      });
      }
    }
  }
  // Moves by one byte each way and onto itself, as through a temporary.
  std::vector<uint8_t> base(220);
  for (size_t i = 0; i < base.size(); ++i) base[i] = static_cast<uint8_t>(i);
  for (int delta : {-1, 0, 1}) {
    std::vector<uint8_t> buf = base, want = base;
    std::vector<uint8_t> tmp(base.begin() + 10, base.begin() + 210);
    std::copy(tmp.begin(), tmp.end(), want.begin() + 10 + delta);
    MoveBytesAt<Level::Sse2>(buf.data() + 10, buf.data() + 10 + delta, 200);
    EXPECT_EQ(buf, want) << delta;
  }
}

}  // namespace
