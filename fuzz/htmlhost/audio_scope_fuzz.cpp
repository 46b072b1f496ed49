// The audio scope on arbitrary settings and samples: the first bytes fill
// the settings, the rest is the sample buffer. Settings that leave the
// analysis undefined are refused; every other pass reads and draws within
// its buffers.
#include <plat/gdi.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "htmlhost/behaviors/behavior_scope.h"
#include "tests/testing/dib.h"

namespace {

// A small signed value from two bytes.
LONG ScopeFuzzValue(const uint8_t* p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8))); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHead = 48;
  if (size < kHead || size > 70000) return 0;
  ScopeState state;
  ScopeSettings& s = state.settings;
  const uint8_t* p = data;
  s.mode = p[0] & 1;
  s.subMode = p[1] & 1;
  s.sampleRate = ScopeFuzzValue(p + 2) * 4;
  s.bitsPerSample = static_cast<int8_t>(p[4]);
  s.channels = static_cast<int8_t>(p[5]);
  s.refreshInterval = ScopeFuzzValue(p + 6);
  s.sampleWidth = ScopeFuzzValue(p + 8) * 4;
  s.sampleWidthToProcess = ScopeFuzzValue(p + 10) * 4;
  s.bandCount = ScopeFuzzValue(p + 12);
  s.bandScale = ScopeFuzzValue(p + 14);
  s.freqDivisor = static_cast<float>(ScopeFuzzValue(p + 16)) / 16.0f;
  s.signalDivisor = static_cast<float>(ScopeFuzzValue(p + 18)) / 16.0f;
  s.gain = ScopeFuzzValue(p + 20);
  s.powerDecay = ScopeFuzzValue(p + 22) * 1000;
  s.peakHeight = ScopeFuzzValue(p + 24) * 1000;
  s.peakSeparation = ScopeFuzzValue(p + 26) * 1000;
  s.peakFall = ScopeFuzzValue(p + 28) * 1000;
  s.lineSize = p[30] % 8;
  s.barWidth = ScopeFuzzValue(p + 31) * 1000;
  s.barHeight = ScopeFuzzValue(p + 33) * 1000;
  s.barSeparation = ScopeFuzzValue(p + 35);
  s.paintPeaks = p[37] & 1;
  s.onlyPeaks = p[37] & 2;
  s.flip = p[38] & 1;
  std::memcpy(&s.lineColor, p + 39, 4);
  std::memcpy(&s.barColor, p + 43, 4);
  s.peakColor = s.barColor ^ p[47];
  const bool accepted = ScopeSettingsProblem(s).empty();
  if (ScopeStateCreate(&state) != accepted) std::abort();
  {
    const size_t n = std::min(size - kHead, state.samples.size());
    std::memcpy(state.samples.data(), data + kHead, n);
    state.dataCount = static_cast<LONG>(n);
  }
  const qorhs::testing::DibCanvas canvas(32, 24, 0);
  const RECT box{0, 0, 32, 24};
  PaintAudioScope(&state, canvas.dc, box);
  PaintAudioScope(&state, canvas.dc, box);
  return 0;
}
