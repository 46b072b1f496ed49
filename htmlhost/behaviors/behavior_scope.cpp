// The audio scope: sample reader, spectrum analyzer and painting pass.
#include "htmlhost/behaviors/behavior_scope.h"

#include <plat/clock.h>
#include <plat/gdiplus.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/log.h"
#include "ui/gdi_records.h"

namespace {

// Turns PCM samples into spectrum bars with falling peaks or into waveform lines, drawn with GDI
// and GDI+. ScopeStateCreate must first check the settings and size the buffers; PaintAudioScope
// then runs one pass at a time. For bars, a pass reads one channel through ScopeSampleSource,
// transforms it in SpectrumAnalyzer, gathers the bins into bands and moves the stored levels and
// peaks. ScopeState carries these between passes, together with cached tables and brushes, and
// both entry points hold its mutex while they work.
constexpr int kScopeTrigSteps = 9600;
constexpr double kScopeTwoPi = 6.283185307179586476925286766559;

// sin(-2 pi k / 9600) for k below 9600, then cos(2 pi k / 9600); the angle
// is accumulated step by step in extended precision.
const float* ScopeTrigTable() {
  // Built once, on the first call, and shared from then on. Sines fill the first 9600 entries and
  // cosines the next 9600, so one step index k serves both as k and 9600 + k.
  static const std::vector<float> table = [] {
    std::vector<float> t(2 * kScopeTrigSteps);
    const long double step = static_cast<long double>(kScopeTwoPi) / kScopeTrigSteps;
    long double angle = 0;
    for (int k = 0; k < kScopeTrigSteps; ++k) {
      t[k] = static_cast<float>(-std::sin(angle));
      t[kScopeTrigSteps + k] = static_cast<float>(std::cos(angle));
      angle += step;
    }
    return t;
  }();
  return table.data();
}

// sin(-a) and cos(-a) of a positive angle. Where the table holds the angle
// exactly the table answers; angles between its steps are computed, because
// the nearest lower step would skew every twiddle factor of the block.
void ScopeSinCos(float angle, float* sinNeg, float* cosNeg) {
  // Reduces the angle to a fraction of a turn, then to a table step. An index more than 1e-9 above
  // a whole step is computed directly instead.
  const double turns = std::fmod(static_cast<double>(angle), kScopeTwoPi) / kScopeTwoPi;
  const double index = kScopeTrigSteps * turns;
  const double whole = std::floor(index);
  if (index - whole < 1e-9 && whole < kScopeTrigSteps) {
    const float* t = ScopeTrigTable();
    const int k = static_cast<int>(whole);
    *sinNeg = t[k];
    *cosNeg = t[kScopeTrigSteps + k];
    return;
  }
  *sinNeg = static_cast<float>(-std::sin(static_cast<double>(angle)));
  *cosNeg = static_cast<float>(std::cos(static_cast<double>(angle)));
}

// v & (v - 1) clears the lowest set bit, so only a power of two leaves 0: 8 & 7 is 0, but 6 & 5 is
// 4.
bool ScopeIsPowerOfTwo(LONG v) { return v > 0 && (v & (v - 1)) == 0; }

// A float as an int, saturated (NaN gives 0).
LONG ScopeSaturate(double v) {
  // NaN is the one value unequal to itself. It must be caught first, because both range tests are
  // false for it and the cast would be undefined.
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<LONG>(v);
}

LONG ScopeClampLong(long long v) {
  return static_cast<LONG>(std::clamp<long long>(v, -2147483647LL - 1, 2147483647LL));
}

LONG ScopeFrames(const ScopeSettings& s) {
  // Whole bytes per sample. With 128 bytes of 16-bit mono this gives 64 frames. At least 8 bits
  // and one channel are required, or the division below has a divisor of 0.
  const LONG bytes = s.bitsPerSample / 8;
  return s.sampleWidthToProcess / (bytes * s.channels);
}

void ScopeDeleteBrush(HBRUSH* brush) {
  if (*brush) DeleteObject(*brush);
  *brush = nullptr;
}

void ScopeDeleteBitmap(HBITMAP* bitmap) {
  if (*bitmap) DeleteObject(*bitmap);
  *bitmap = nullptr;
}

// Copies (sx, sy, w, h) of a picture to (x, y).
void ScopeBlit(HDC dc, HBITMAP picture, LONG x, LONG y, LONG w, LONG h, LONG sx, LONG sy) {
  if (!picture || w <= 0 || h <= 0) return;
  HDC memory = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(memory, picture);
  BitBlt(dc, x, y, w, h, memory, sx, sy, SRCCOPY);
  // The picture is deselected before its memory context goes, so that it can be selected or
  // deleted again later.
  SelectObject(memory, old);
  DeleteDC(memory);
}

// Takes 64-bit edges so that callers can add and multiply pixel values without overflow; they are
// clamped only here. Empty or inverted boxes draw nothing.
void ScopeFill(HDC dc, HBRUSH brush, long long l, long long t, long long r, long long b) {
  if (!brush || r <= l || b <= t) return;
  RECT rect{ScopeClampLong(l), ScopeClampLong(t), ScopeClampLong(r), ScopeClampLong(b)};
  FillRect(dc, &rect, brush);
}

// The logarithmic positions and weights of bins 0 to bins - 1.
void ScopeBuildLogTables(ScopeState* st, LONG bins, LONG frames) {
  const ScopeSettings& s = st->settings;
  const double spacing = (s.sampleRate / 2.0) / frames;
  const double top = spacing * bins;
  const double low = std::log10(20.0);
  const double span = std::log10(top) - low;
  st->positions.assign(static_cast<size_t>(std::max<LONG>(bins, 1)), 0.0f);
  st->weights.assign(st->positions.size(), 0.0f);
  for (LONG j = 1; j < bins; ++j) {
    // Maps 20 Hz to position 0 and the top frequency to bandScale. At rate 8000 with 64 frames and
    // 64 bins, spacing is 62.5 and top 4000; j = 8 stands for 500, which lands at about 0.61 of
    // bandScale. Frequencies below 20 get negative positions. Index 0 is left out because its
    // logarithm doesn't exist.
    const double position = (std::log10(spacing * j) - low) * s.bandScale / span;
    st->positions[j] = static_cast<float>(position);
    // The product is 0 at position 0 and positive on either side, so the added 0.01 keeps each
    // weight above zero.
    st->weights[j] = static_cast<float>(std::sinh(position * kScopeTwoPi / top) * position + 0.01);
  }
  st->cachedBins = bins;
}

void ScopePaintBars(ScopeState* st, HDC dc, LONG height, LONG n) {
  const ScopeSettings& s = st->settings;
  const int bytes = s.bitsPerSample / 8;
  if (!st->source.Init(s.channels == 2, st->samples.data(), bytes, static_cast<size_t>(n))) return;
  float divisor = s.signalDivisor;
  // A positive gain makes the divisor smaller and so the bars taller: divisor 2 with gain 25
  // becomes 1.5.
  if (s.gain > 0) divisor = static_cast<float>(divisor - divisor * s.gain / 100.0);
  const LONG frames = st->analyzer->Frames();
  // The divisor is cut to a whole number first, so 64 frames with 2.9 give 32 bins. Since settings
  // below 1 are refused, it can't become 0.
  const LONG bins = frames / static_cast<LONG>(s.freqDivisor);
  if (bins != st->cachedBins) ScopeBuildLogTables(st, bins, frames);
  const long long H = height;
  const long long barW = s.barWidth, gap = s.barSeparation;
  long long barsDrawn = 0;
  for (LONG c = 0; c < s.channels; ++c) {
    // ScopeBandValues writes only the bands it reaches, so without this the others would keep
    // values of the previous channel or pass.
    std::fill(st->bands.begin(), st->bands.end(), 0);
    // Each channel rereads the same interleaved data from the start. The mode set here replaces
    // the one Init chose.
    st->source.position = 0;
    st->source.channelMode = s.channels == 2 ? c : 2;
    ComputeSpectrum(&st->source, st->analyzer.get());
    ScopeBandValues(st->analyzer->Magnitudes(), st->positions.data(), st->weights.data(), bins, divisor,
                    s.bandCount, st->bands.data());
    for (LONG k = 0; k < s.bandCount; ++k, ++barsDrawn) {
      // Levels and peaks are stored channel by channel: with 10 bands, band 3 of the second
      // channel is entry 13.
      const size_t at = static_cast<size_t>(c) * static_cast<size_t>(s.bandCount) + static_cast<size_t>(k);
      LONG& level = st->levels[at];
      const LONG value = st->bands[static_cast<size_t>(k)];
      // A louder value shows at once, while a quieter one lowers the bar by a fixed step: level
      // 5000 with powerDecay 4 becomes 4560. The level stops at 0.
      if (value < level) {
        level = static_cast<LONG>(std::max<long long>(0, level - 110LL * s.powerDecay));
      } else {
        level = value;
      }
      // Scales the full level to barHeight: level 6144 at height 100 gives 50 pixels. The product
      // is 64-bit to avoid overflow.
      const long long pixels = std::min<long long>(static_cast<long long>(level) * s.barHeight / kScopeLevelMax,
                                                   s.barHeight);
      const long long y = s.barHeight - pixels;
      // barsDrawn runs on across channels, so the second channel's bars stand to the right of the
      // first's.
      const long long x = barW * barsDrawn;
      if (!s.onlyPeaks) {
        if (st->powerImage) {
          // Source and target start at the same row y, so the bar uncovers the lower part of a
          // fixed picture instead of moving it.
          ScopeBlit(dc, st->powerImage, ScopeClampLong(x), ScopeClampLong(y), ScopeClampLong(barW),
                    ScopeClampLong(H), 0, ScopeClampLong(y));
        } else if (s.flip == 1) {
          ScopeFill(dc, st->barBrush, x, 0, x + barW - gap, H - y);
        } else {
          ScopeFill(dc, st->barBrush, x, y, x + barW - gap, H);
        }
      }
      if (!s.paintPeaks) continue;
      // The peak is a y coordinate, so a smaller number is higher. One above the bar sinks by
      // peakFall per pass (20 becomes 30 with a fall of 10); otherwise it jumps to the bar's top.
      // After a reset it starts from 0, the top edge.
      LONG& peak = st->peaks[at];
      if (s.onlyPeaks) {
        peak = ScopeClampLong(y);
      } else if (peak < y) {
        peak = ScopeClampLong(std::min<long long>(static_cast<long long>(peak) + s.peakFall, H));
      } else {
        long long top = y;
        // Cancels the separation subtracted below, so that the marker rests on the bottom edge:
        // with height 100, peakHeight 2 and separation 10 the peak is 108 and the marker is drawn
        // at 98.
        if (top >= H - s.peakHeight) top = s.peakSeparation + H - s.peakHeight;
        peak = ScopeClampLong(top);
      }
      const long long p = std::max<long long>(static_cast<long long>(peak) - s.peakSeparation, 0);
      if (st->peakImage) {
        BITMAP info{};
        GetObjectA(st->peakImage, sizeof info, &info);
        ScopeBlit(dc, st->peakImage, ScopeClampLong(x), ScopeClampLong(p), info.bmWidth, s.peakHeight, 0,
                  ScopeClampLong(p));
      } else if (s.flip == 1) {
        ScopeFill(dc, st->peakBrush, x, s.barHeight - p, x + barW - gap, s.barHeight + s.peakHeight - p);
      } else {
        ScopeFill(dc, st->peakBrush, x, p, x + barW - gap, p + s.peakHeight);
      }
    }
  }
}

void ScopePaintWave(ScopeState* st, HDC dc, LONG width, LONG height, LONG n) {
  const ScopeSettings& s = st->settings;
  if (st->xSpan == 0) {
    st->xSpan = static_cast<float>(width) / static_cast<float>(s.channels);
    st->midLine = static_cast<float>(height) / 2.0f;
    st->scale = static_cast<float>(width) / s.freqDivisor / 32767.0f;
  }
  const LONG count = n / 2;  // 16-bit samples in the buffer
  const LONG framesShown = count / s.channels;
  st->line1Count = st->line2Count = 0;
  if (framesShown > 0) {
    const float step = st->xSpan / static_cast<float>(framesShown);
    const auto* pcm = st->samples.data();
    auto sampleAt = [pcm](LONG index) {
      return static_cast<int16_t>(static_cast<uint16_t>(pcm[2 * index] | (pcm[2 * index + 1] << 8)));
    };
    LONG frame = 0;
    for (LONG index = 0; index < count; index += s.channels, ++frame) {
      for (LONG c = 0; c < s.channels && c < 2; ++c) {
        if (index + c >= count) break;
        // The second channel is shifted by xSpan, so the two channels share the width side by
        // side.
        const float x = static_cast<float>(frame + 1) * step + (c == 1 ? st->xSpan : 0.0f);
        const LONG y = ScopeSaturate(static_cast<double>(sampleAt(index + c) * st->scale + st->midLine));
        // Each point below the bottom edge shrinks the scale a little. The change stays in the
        // state, so later samples and passes are drawn flatter.
        if (y > height) st->scale -= 0.00001f;
        // The first frame adds no point, but it has already taken part in the scale test above.
        if (frame == 0) continue;
        std::vector<POINT>& line = c == 0 ? st->line1 : st->line2;
        size_t& used = c == 0 ? st->line1Count : st->line2Count;
        const LONG px = ScopeSaturate(x);
        auto put = [&](LONG py) {
          // Points beyond the buffer are dropped. ScopeStateCreate sizes it for three points per
          // 16-bit sample, the most that one frame puts into a line.
          if (used < line.size()) line[used++] = POINT{px, py};
        };
        put(y);
        // Adds the mirror image and a return to the middle: with midLine 50, a y of 70 is followed
        // by 30 and 50, which draws a vertical stroke per frame.
        if (s.subMode) {
          put(ScopeSaturate(2.0 * st->midLine - y));
          put(ScopeSaturate(st->midLine));
        }
      }
    }
  }
  // Both lines as open polylines in the line colour and size (no line for
  // a colour or size of 0).
  if (s.lineColor == 0 || s.lineSize <= 0) return;
  Gdiplus::Graphics graphics(dc);
  const Gdiplus::Pen pen(Gdiplus::Color(s.lineColor), static_cast<Gdiplus::REAL>(s.lineSize));
  for (int which = 0; which < 2; ++which) {
    const std::vector<POINT>& line = which == 0 ? st->line1 : st->line2;
    const size_t used = which == 0 ? st->line1Count : st->line2Count;
    if (used < 2) continue;
    Gdiplus::GraphicsPath path;
    for (size_t i = 1; i < used; ++i)
      path.AddLine(static_cast<Gdiplus::REAL>(line[i - 1].x), static_cast<Gdiplus::REAL>(line[i - 1].y),
                   static_cast<Gdiplus::REAL>(line[i].x), static_cast<Gdiplus::REAL>(line[i].y));
    graphics.DrawPath(&pen, &path);
  }
}

}  // namespace

ScopeSettings ScopeDefaultSettings(LONG width, LONG height) {
  ScopeSettings s;
  auto atLeastOne = [](LONG v) { return v < 1 ? 1 : v; };
  // Rounds a hundredth of the rate up to a power of two: 8000 gives 80, then 128 bytes. With the
  // default 16-bit mono that is 64 frames, which passes the power-of-two test.
  s.sampleWidth = static_cast<LONG>(std::bit_ceil(static_cast<uint32_t>(std::max<LONG>(s.sampleRate / 100, 1))));
  s.sampleWidthToProcess = s.sampleWidth;
  s.bandCount = width;
  s.bandScale = width / 2;
  s.powerDecay = height / 10;
  s.peakHeight = atLeastOne(height / 50);
  s.peakSeparation = atLeastOne(height / 10);
  s.peakFall = atLeastOne(height / 5);
  s.barWidth = atLeastOne(height / 10);
  s.barHeight = atLeastOne(height);
  s.barSeparation = atLeastOne(height / 50);
  return s;
}

// The order matters: channels and bits are checked before ScopeFrames divides by them.
std::string ScopeSettingsProblem(const ScopeSettings& s) {
  if (s.channels < 1 || s.channels > 2) return "channels " + std::to_string(s.channels);
  if (s.bitsPerSample < 8 || s.bitsPerSample > 16) return "bits per sample " + std::to_string(s.bitsPerSample);
  // Written as a negated comparison so that NaN is refused too.
  if (!(s.freqDivisor >= 1.0f) || s.freqDivisor > 65536.0f) return "frequency divisor";
  if (s.bandCount < 1 || s.bandCount > kScopeMaxBands) return "band count " + std::to_string(s.bandCount);
  if (s.sampleWidth < 0 || s.sampleWidth > kScopeMaxSampleBytes || s.sampleWidthToProcess < 0 ||
      s.sampleWidthToProcess > kScopeMaxSampleBytes)
    return "sample width";
  const LONG frames = ScopeFrames(s);
  if (frames < 2 || !ScopeIsPowerOfTwo(frames)) return "frame count " + std::to_string(frames);
  if (frames > s.sampleRate) return "frame count " + std::to_string(frames) + " above the sample rate";
  return {};
}

// Keeps the pointer without copying, so the samples must outlive the reads. Mode 3 reads the first
// channel, because only mode 1 adds an offset.
bool ScopeSampleSource::Init(bool isStereo, const uint8_t* samples, int bytes, size_t lengthBytes) {
  if (!samples || bytes == 0) return false;
  data = samples;
  bytesPerSample = bytes;
  length = lengthBytes;
  stereo = isStereo;
  position = 0;
  channelMode = isStereo ? 3 : 2;
  return true;
}

int ScopeSampleSource::ReadSample() {
  if (!data) return -1;
  if (bytesPerSample != 1 && bytesPerSample != 2) return -1;
  const size_t frame = static_cast<size_t>(bytesPerSample) * (stereo ? 2 : 1);
  // For 16-bit stereo at position 8, mode 1 reads bytes 10 and 11, and the position then moves to
  // 12.
  const size_t at = position + (channelMode == 1 ? static_cast<size_t>(bytesPerSample) : 0);
  position += frame;
  // The position has already moved on, so reading past the end keeps giving 0 and pads a short
  // buffer with silence.
  if (at + static_cast<size_t>(bytesPerSample) > length) return 0;
  if (bytesPerSample == 1) return static_cast<int8_t>(data[at]);
  return static_cast<int16_t>(static_cast<uint16_t>(data[at] | (data[at + 1] << 8)));
}

SpectrumAnalyzer::SpectrumAnalyzer(LONG sampleRate, LONG frames) : sampleRate_(sampleRate), frames_(frames) {
  const LONG half = frames / 2;
  log2Half_ = -1;
  if (half > 1) {
    log2Half_ = 0;
    while ((1L << log2Half_) < half) ++log2Half_;
  }
  reverse_.resize(static_cast<size_t>(std::max<LONG>(half, 1)));
  for (LONG j = 0; j < half; ++j) {
    uint32_t r = 0;
    // Mirrors the lowest log2Half_ bits of the index: with half = 8, index 3 (011) maps to 6
    // (110).
    for (int b = 0; b < log2Half_; ++b) r |= ((static_cast<uint32_t>(j) >> b) & 1u) << (log2Half_ - 1 - b);
    reverse_[static_cast<size_t>(j)] = r;
  }
  const size_t work = static_cast<size_t>(std::max<LONG>(half, 1));
  realIn_.assign(work, 0);
  imagIn_.assign(work, 0);
  realOut_.assign(work, 0);
  imagOut_.assign(work, 0);
  magnitude_.assign(static_cast<size_t>(std::max<LONG>(frames, 1)), 0);
}

void SpectrumAnalyzer::Transform(LONG count, const float* realIn, const float* imagIn, float* realOut,
                                 float* imagOut) const {
  if (count < 1) return;
  int bits = 0;
  while ((1L << bits) < count) ++bits;
  // The stored reversal fits only a transform of half the frame count; other sizes work it out for
  // each index.
  const bool ownTable = count == frames_ / 2;
  for (LONG i = 0; i < count; ++i) {
    uint32_t r;
    if (ownTable) {
      r = reverse_[static_cast<size_t>(i)];
    } else {
      r = 0;
      for (int b = 0; b < bits; ++b) r |= ((static_cast<uint32_t>(i) >> b) & 1u) << (bits - 1 - b);
    }
    // Input is scattered into bit-reversed order, so the output arrays must not be the input
    // arrays.
    realOut[r] = realIn[i];
    imagOut[r] = imagIn ? imagIn[i] : 0.0f;
  }
  // Merges pairs of finished half blocks, doubling the size each round: for 8 points the blocks
  // are 2, 4 and 8 long.
  for (LONG blockSize = 2; blockSize <= count; blockSize <<= 1) {
    const float delta = static_cast<float>(kScopeTwoPi) / static_cast<float>(blockSize);
    float sm1, cm1, sm2, cm2;
    ScopeSinCos(delta, &sm1, &cm1);
    ScopeSinCos(2.0f * delta, &sm2, &cm2);
    const float w = 2.0f * cm1;
    const LONG half = blockSize / 2;
    for (LONG i = 0; i < count; i += blockSize) {
      // Seeds the recurrence cos(a + d) = 2 cos(d) cos(a) - cos(a - d), and the same for sine,
      // with the values at -2d and -d. The first step therefore gives 1 and 0, and later factors
      // need no sine or cosine calls.
      float ar2 = cm2, ar1 = cm1, ai2 = sm2, ai1 = sm1;
      for (LONG j = i, m = 0; m < half; ++j, ++m) {
        const float ar0 = w * ar1 - ar2;
        ar2 = ar1;
        ar1 = ar0;
        const float ai0 = w * ai1 - ai2;
        ai2 = ai1;
        ai1 = ai0;
        const LONG k = j + half;
        const float tr = ar0 * realOut[k] - ai0 * imagOut[k];
        const float ti = ar0 * imagOut[k] + ai0 * realOut[k];
        // Entry k is written first, because both results need the old value of entry j.
        realOut[k] = realOut[j] - tr;
        imagOut[k] = imagOut[j] - ti;
        realOut[j] += tr;
        imagOut[j] += ti;
      }
    }
  }
}

float ScopeFastSqrt(float a) {
  uint32_t bits;
  std::memcpy(&bits, &a, sizeof bits);
  // Halving the bits halves the exponent, which gives a first estimate of 1 / sqrt(a); one Newton
  // step then refines it. An input of 0 gives a tiny positive number, not exactly 0.
  bits = 0x5F375A84u - (bits >> 1);
  float y;
  std::memcpy(&y, &bits, sizeof y);
  y = y * (1.5f - y * y * a * 0.5f);
  return 1.0f / y;
}

void ComputeSpectrum(ScopeSampleSource* source, SpectrumAnalyzer* an) {
  const LONG frames = an->Frames();
  const LONG half = frames / 2;
  float* ri = an->RealIn();
  float* ii = an->ImagIn();
  // Even samples become real parts and odd ones imaginary parts, so 64 real samples need only a
  // 32-point transform.
  for (LONG j = 0; j < half; ++j) {
    ri[j] = static_cast<float>(source->ReadSample());
    ii[j] = static_cast<float>(source->ReadSample());
  }
  float* re = an->RealOut();
  float* im = an->ImagOut();
  an->Transform(half, ri, ii, re, im);
  float* mag = an->MutableMagnitudes();
  const double theta = 3.14159265358979323846 / half;
  const double sinHalf = std::sin(0.5 * theta);
  // Equals cos(theta) - 1, in a form that keeps its precision when theta is small.
  const double wpr = -2.0 * sinHalf * sinHalf;
  const double wpi = std::sin(theta);
  double wr = 1.0 + wpr, wi = wpi;
  // Separates bins j and half - j together: for 64 frames, 1 to 15 pair with 31 to 17. Bins 0 and
  // 16 have no partner and are handled after the loop.
  for (LONG j = 1; j < frames / 4; ++j) {
    const LONG i = half - j;
    const double h1r = (re[j] + re[i]) / 2.0;
    const double h1i = (im[j] - im[i]) / 2.0;
    const double h2r = (im[j] + im[i]) / 2.0;
    const double h2i = -(re[j] - re[i]) / 2.0;
    const double jr = h1r + h2r * wr - h2i * wi, ji = h1i + h2r * wi + h2i * wr;
    const double ir = h1r - h2r * wr + h2i * wi, ii2 = -h1i + h2r * wi + h2i * wr;
    mag[j] = ScopeFastSqrt(static_cast<float>(jr * jr + ji * ji));
    mag[i] = ScopeFastSqrt(static_cast<float>(ir * ir + ii2 * ii2));
    // Both updates need the old real part, so it is saved before wr changes.
    const double oldWr = wr;
    wr += wpr * oldWr - wpi * wi;
    wi += wpr * wi + wpi * oldWr;
  }
  const double dc = static_cast<double>(re[0]) + im[0], nyquist = static_cast<double>(re[0]) - im[0];
  mag[0] = ScopeFastSqrt(static_cast<float>(dc * dc + nyquist * nyquist));
  // With only 2 frames the quarter index would be 0 and would overwrite bin 0.
  if (frames >= 4) {
    const LONG q = frames / 4;
    mag[q] = ScopeFastSqrt(re[q] * re[q] + im[q] * im[q]);
  }
}

void ScopeBandValues(const float* magnitudes, const float* positions, const float* weights, LONG bins,
                     float divisor, LONG bandCount, LONG* bands) {
  LONG band = 0;
  LONG maximum = 0;
  for (LONG j = 1; j < bins; ++j) {
    float value = magnitudes[j] * weights[j];
    if (value > 0) value /= divisor;
    maximum = std::max(maximum, ScopeSaturate(value));
    const LONG position = ScopeSaturate(positions[j]);
    // The absolute value lets negative positions close bands too; the smallest LONG is treated
    // apart because its absolute value doesn't fit.
    const LONG reach = position == std::numeric_limits<LONG>::min() ? std::numeric_limits<LONG>::max()
                                                                      : std::abs(position);
    // A bin closes at most one band, with the largest value since the last close. Positions 0.4,
    // 1.2, 1.9 and 2.5 close band 0 at the second bin and band 1 at the fourth.
    if (band < reach && band < bandCount) {
      bands[band] = std::min(maximum, kScopeLevelMax);
      maximum = 0;
      ++band;
    }
  }
  if (band < bandCount) bands[band] = std::min(maximum, kScopeLevelMax);
}

ScopeState::~ScopeState() { ScopePainterFree(this); }

// Takes no lock itself. Handles are nulled as they are deleted, so a repeated call, such as the
// destructor's, finds nothing left to free.
void ScopePainterFree(ScopeState* st) {
  if (st == nullptr) return;
  ScopeDeleteBrush(&st->lineBrush);
  ScopeDeleteBrush(&st->barBrush);
  ScopeDeleteBrush(&st->peakBrush);
  st->brushesMade = false;
  ScopeReleaseImages(st);
  st->analyzer.reset();
}

void ScopeReleaseImages(ScopeState* st) {
  ScopeDeleteBitmap(&st->backImage);
  ScopeDeleteBitmap(&st->powerImage);
  ScopeDeleteBitmap(&st->peakImage);
}

bool ScopeStateCreate(ScopeState* st) {
  // The mutex isn't recursive, so the caller must not already hold it.
  std::lock_guard<std::mutex> guard(st->lock);
  const ScopeSettings& s = st->settings;
  st->analyzer.reset();
  // No real bin count is -1, so the next bar pass rebuilds the logarithmic tables for the new
  // settings.
  st->cachedBins = -1;
  st->xSpan = st->midLine = st->scale = 0;
  st->passed = false;
  // Colours read again make their brushes again at the next pass.
  ScopeDeleteBrush(&st->lineBrush);
  ScopeDeleteBrush(&st->barBrush);
  ScopeDeleteBrush(&st->peakBrush);
  st->brushesMade = false;
  const std::string problem = ScopeSettingsProblem(s);
  st->refused = !problem.empty();
  if (st->refused) {
    st->bands.clear();
    st->levels.clear();
    st->peaks.clear();
    // A refused record still keeps a sample buffer of the clamped width plus 2 bytes, although
    // nothing is analysed.
    st->samples.assign(static_cast<size_t>(std::clamp<LONG>(s.sampleWidth, 0, kScopeMaxSampleBytes)) + 2, 0);
    st->dataCount = 0;
    if (!st->refusalLogged) {
      st->refusalLogged = true;
      LogPrint("Audio scope: settings refused (%s); only the background is drawn\n", problem.c_str());
    }
    return false;
  }
  const size_t bandCount = static_cast<size_t>(s.bandCount);
  // Bands hold one channel at a time, whereas levels and peaks need an entry per channel and band
  // because they last between passes.
  st->bands.assign(bandCount, 0);
  st->levels.assign(bandCount * static_cast<size_t>(s.channels), 0);
  st->peaks.assign(bandCount * static_cast<size_t>(s.channels), 0);
  st->samples.assign(static_cast<size_t>(s.sampleWidth) + 2, 0);
  st->analyzer = std::make_unique<SpectrumAnalyzer>(s.sampleRate, ScopeFrames(s));
  const size_t points = static_cast<size_t>(s.sampleWidthToProcess / 2) * 3;
  st->line1.assign(points, POINT{0, 0});
  st->line2.assign(points, POINT{0, 0});
  st->dataCount = 0;
  return true;
}

// Keeps the buffer sizes and takes no lock, since PaintAudioScope calls it while holding the
// mutex.
void ScopeStateReset(ScopeState* st) {
  std::fill(st->samples.begin(), st->samples.end(), 0);
  st->dataCount = 0;
  std::fill(st->bands.begin(), st->bands.end(), 0);
  std::fill(st->levels.begin(), st->levels.end(), 0);
  std::fill(st->peaks.begin(), st->peaks.end(), 0);
}

void PaintAudioScope(ScopeState* st, HDC dc, const RECT& box) {
  std::lock_guard<std::mutex> guard(st->lock);
  const ScopeSettings& s = st->settings;
  const LONG width = box.right - box.left, height = box.bottom - box.top;
  const LONG n = std::min(s.sampleWidthToProcess, s.sampleWidth);
  const DWORD now = GetTickCount();
  // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is
  // 32. With an interval of 40, a gap above 400 ms clears the old samples, so this pass draws no
  // bars or lines.
  if (st->passed && static_cast<long long>(now - st->lastPassTick) > 10LL * std::max<LONG>(s.refreshInterval, 0))
    ScopeStateReset(st);
  st->passed = true;
  st->lastPassTick = now;
  if (!st->brushesMade) {
    st->lineBrush = CreateBrushFromColor(dc, s.lineColor);
    st->barBrush = CreateBrushFromColor(dc, s.barColor);
    st->peakBrush = CreateBrushFromColor(dc, s.peakColor);
    st->brushesMade = true;
  }
  // Drawn before the checks below, so a refused or silent record still shows its background. The
  // picture is cropped to the box, not stretched.
  if (st->backImage) {
    BITMAP info{};
    GetObjectA(st->backImage, sizeof info, &info);
    ScopeBlit(dc, st->backImage, box.left, box.top, std::min(width, info.bmWidth), std::min(height, info.bmHeight),
              0, 0);
  }
  if (st->refused || !st->analyzer || st->dataCount <= 0 || n <= 0) return;
  // Keeps the read length within the buffer, which the wave pass indexes directly.
  if (static_cast<size_t>(n) > st->samples.size()) return;
  if (s.mode == 1) {
    ScopePaintWave(st, dc, width, height, n);
  } else {
    ScopePaintBars(st, dc, height, n);
  }
}
