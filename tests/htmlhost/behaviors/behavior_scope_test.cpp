// The audio scope: sample reading, band mapping, bar and peak motion, the
// silence reset, waveform points and the refusal of undefined settings.
#include "htmlhost/behaviors/behavior_scope.h"

#include <gtest/gtest.h>
#include <plat/testing/clock.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "core/log.h"
#include "testing/dib.h"

namespace {

using qorhs::testing::DibCanvas;

// Feeds PCM buffers to the audio scope, paints it onto a memory canvas and checks the resulting
// pixels, levels, peaks and points. The fixture only fills in the settings; a painting test
// adjusts them, builds the state with ScopeStateCreate, then calls Feed and Paint. Feed writes the
// shared sample buffer under the state's lock, so one test can run it on a second thread during
// painting. Other tests call the sample reader, the spectrum and the band mapping directly, with
// inputs small enough to work out by hand.
constexpr uint32_t kScopeBack = 0xFF102030u;

// Guards both the pointer and the vector behind it. While the pointer is null, ScopeLogLine drops
// its lines, so the sink does no harm outside the test that collects them.
std::mutex g_scopeLogLock;
std::vector<std::string>* g_scopeLog = nullptr;
void ScopeLogLine(const char* line, void*) {
  std::lock_guard<std::mutex> g(g_scopeLogLock);
  if (g_scopeLog) g_scopeLog->push_back(line);
}

// 16-bit mono 1 kHz sine of frames samples at 8 kHz.
std::vector<uint8_t> ScopeSine(int frames, double amplitude) {
  std::vector<uint8_t> pcm;
  for (int k = 0; k < frames; ++k) {
    // At 8 kHz a 1 kHz sine repeats every 8 samples, so 256 frames hold exactly 32 periods. With
    // amplitude 12000, k = 2 gives 12000 = 0x2EE0, stored low byte first as E0 2E.
    const int v = static_cast<int>(std::lround(amplitude * std::sin(2 * M_PI * 1000.0 * k / 8000.0)));
    pcm.push_back(static_cast<uint8_t>(v & 0xFF));
    pcm.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
  }
  return pcm;
}

class ScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScopeSettings& s = state_.settings;
    s.sampleRate = 8000;
    s.bitsPerSample = 16;
    s.channels = 1;
    s.sampleWidth = s.sampleWidthToProcess = 512;  // 256 frames
    s.bandCount = 8;
    s.bandScale = 8;
    s.powerDecay = 1;
    // Eight bands of 5 columns fill the 40 pixel canvas exactly, and the separation of 1 leaves
    // the fifth column of a bar clear.
    s.barWidth = 5;
    s.barSeparation = 1;
    s.barHeight = 50;
    s.peakHeight = 1;
    s.peakSeparation = 1;
    s.peakFall = 1;
    s.paintPeaks = false;
    s.refreshInterval = 40;
    s.barColor = 0xFFFFFFFFu;
  }
  // Copies without a bounds check, so ScopeStateCreate must already have sized the sample buffer
  // and pcm must not be larger than it. dataCount is in bytes: 256 mono frames of 16 bits give
  // 512.
  void Feed(const std::vector<uint8_t>& pcm) {
    std::lock_guard<std::mutex> g(state_.lock);
    std::copy(pcm.begin(), pcm.end(), state_.samples.begin());
    state_.dataCount = static_cast<LONG>(pcm.size());
  }
  void Paint(DibCanvas* canvas) {
    const RECT box{0, 0, canvas->w, canvas->h};
    PaintAudioScope(&state_, canvas->dc, box);
  }
  bool CanvasIs(const DibCanvas& canvas, uint32_t pixel) {
    for (int i = 0; i < canvas.w * canvas.h; ++i) {
      if (canvas.bits[i] != pixel) return false;
    }
    return true;
  }
  plat::testing::VirtualClock clock_{5000};
  ScopeState state_;
};

TEST_F(ScopeTest, EightBitStereoReadsSignedBytesLeftFirst) {
  // Two interleaved frames: 0x80 and 0xFF are the left bytes, read as -128 and -1, while 0x7F and
  // 0x01 are the right ones. A read past the end gives 0, but a source whose Init failed gives -1.
  const uint8_t pcm[] = {0x80, 0x7F, 0xFF, 0x01};
  ScopeSampleSource left, right;
  ASSERT_TRUE(left.Init(true, pcm, 1, sizeof pcm));
  ASSERT_TRUE(right.Init(true, pcm, 1, sizeof pcm));
  left.channelMode = 0;
  right.channelMode = 1;
  EXPECT_EQ(left.ReadSample(), -128);
  EXPECT_EQ(left.ReadSample(), -1);
  EXPECT_EQ(right.ReadSample(), 127);
  EXPECT_EQ(right.ReadSample(), 1);
  EXPECT_EQ(right.ReadSample(), 0) << "past the data";
  ScopeSampleSource none;
  EXPECT_FALSE(none.Init(false, nullptr, 2, 4));
  EXPECT_FALSE(none.Init(false, pcm, 0, 4));
  EXPECT_EQ(none.ReadSample(), -1);
}

TEST_F(ScopeTest, SinePeaksAtItsBin) {
  const std::vector<uint8_t> pcm = ScopeSine(256, 10000);
  ScopeSampleSource source;
  ASSERT_TRUE(source.Init(false, pcm.data(), 2, pcm.size()));
  // A bin is 8000 / 256 = 31.25 Hz wide, so 1000 Hz falls exactly on bin 32 and does not leak into
  // its neighbours. The unscaled magnitude is amplitude times half the frames, here 1,280,000.
  SpectrumAnalyzer analyzer(8000, 256);
  ComputeSpectrum(&source, &analyzer);
  const float* mag = analyzer.Magnitudes();
  int peak = 0;
  for (int j = 0; j < 128; ++j) {
    if (mag[j] > mag[peak]) peak = j;
  }
  EXPECT_EQ(peak, 32);
  EXPECT_NEAR(mag[32], 10000.0 * 256 / 2, 10000.0 * 256 / 2 * 2e-3);
  for (int j = 128; j < 256; ++j) EXPECT_EQ(mag[j], 0.0f) << "bins beyond half the frames stay empty";
}

TEST_F(ScopeTest, BinZeroClosesNoBandAndBandsCloseAboveTheirIndex) {
  const float mags[] = {1e6f, 5, 7, 3, 9};
  // A band closes at the first bin whose position reaches the band's index plus one, and that bin
  // still counts. Here 0.5 does not reach 1 but 1.5 does, giving max(5, 7) = 7; then 1.2 falls
  // short of 2 and 2.5 reaches it, giving max(3, 9) = 9.
  const float positions[] = {5, 0.5f, 1.5f, 1.2f, 2.5f};
  const float weights[] = {1, 1, 1, 1, 1};
  // Starting from -1 proves that the last band is written with 0 and not just left alone.
  LONG bands[3] = {-1, -1, -1};
  ScopeBandValues(mags, positions, weights, 5, 1.0f, 3, bands);
  EXPECT_EQ(bands[0], 7) << "bins 1 and 2; bin 0 neither raises it nor closes it";
  EXPECT_EQ(bands[1], 9) << "bins 3 and 4";
  EXPECT_EQ(bands[2], 0) << "the maximum left after the last close";
  const float loud[] = {0, 1e9f, 1e9f};
  const float pos2[] = {0, 1, 2};
  LONG capped[2] = {};
  ScopeBandValues(loud, pos2, weights, 3, 1.0f, 2, capped);
  EXPECT_EQ(capped[0], kScopeLevelMax);
  EXPECT_EQ(capped[1], kScopeLevelMax);
}

TEST_F(ScopeTest, BarsRiseAtOnceAndFallBy110TimesDecay) {
  ASSERT_TRUE(ScopeStateCreate(&state_));
  DibCanvas canvas(40, 50, kScopeBack);
  Feed(ScopeSine(256, 12000));
  Paint(&canvas);
  const std::vector<LONG> loud = state_.levels;
  LONG top = 0;
  size_t topBand = 0;
  for (size_t k = 0; k < loud.size(); ++k) {
    if (loud[k] > top) top = loud[k], topBand = k;
  }
  // Above 110 the two decays can be told apart: a level of 150 would fall to 40 with decay 1 but
  // to 0 with decay 2. At 110 or less both would end at 0.
  ASSERT_GT(top, 110) << "the sine lights a band";
  // The loudest bar reaches up to its height from the bottom.
  const int x = static_cast<int>(topBand) * 5;
  const int rows = static_cast<int>(static_cast<long long>(top) * 50 / kScopeLevelMax);
  EXPECT_EQ(canvas.At(x, 49), 0xFFFFFFFFu);
  EXPECT_EQ(canvas.At(x, 50 - rows), 0xFFFFFFFFu);
  // A bar of full height has no row above it; y would be -1.
  if (rows < 50) {
    EXPECT_EQ(canvas.At(x, 49 - rows), kScopeBack);
  }
  EXPECT_EQ(canvas.At(x + 4, 49), kScopeBack) << "the separation column stays clear";

  // The decay is read at paint time, so no new ScopeStateCreate is needed. The zero buffer is real
  // data of full length, which makes this a normal pass with silent bands, not the reset after a
  // long pause.
  state_.settings.powerDecay = 2;
  Feed(std::vector<uint8_t>(512, 0));
  Paint(&canvas);
  for (size_t k = 0; k < loud.size(); ++k)
    EXPECT_EQ(state_.levels[k], std::max<LONG>(0, loud[k] - 220)) << "band " << k;

  Feed(ScopeSine(256, 12000));
  Paint(&canvas);
  EXPECT_EQ(state_.levels, loud) << "a louder value replaces the level at once";
}

TEST_F(ScopeTest, TenIntervalsWithoutAPassClearToTheBackground) {
  ASSERT_TRUE(ScopeStateCreate(&state_));
  Feed(ScopeSine(256, 12000));
  {
    DibCanvas canvas(40, 50, kScopeBack);
    Paint(&canvas);
    EXPECT_FALSE(CanvasIs(canvas, kScopeBack));
  }
  // The limit is 10 x 40 = 400, and a gap of exactly 400 does not clear. The paint at this point
  // counts as a pass, so the next advance of 401 is the first gap over the limit.
  clock_.Advance(10 * 40);  // exactly ten intervals: still shown
  {
    DibCanvas canvas(40, 50, kScopeBack);
    Paint(&canvas);
    EXPECT_FALSE(CanvasIs(canvas, kScopeBack));
  }
  clock_.Advance(10 * 40 + 1);
  DibCanvas canvas(40, 50, kScopeBack);
  Paint(&canvas);
  EXPECT_TRUE(CanvasIs(canvas, kScopeBack));
  EXPECT_EQ(state_.dataCount, 0);
  for (LONG level : state_.levels) EXPECT_EQ(level, 0);
}

TEST_F(ScopeTest, PeaksFallByTheirSensibility) {
  state_.settings.paintPeaks = true;
  state_.settings.peakFall = 3;
  state_.settings.peakSeparation = 2;
  state_.settings.peakHeight = 1;
  ASSERT_TRUE(ScopeStateCreate(&state_));
  DibCanvas canvas(40, 50, 0);
  Feed(ScopeSine(256, 12000));
  Paint(&canvas);
  // Peaks are stored as y positions, so falling means growing: a peak at 10 moves to 13, and one
  // at 49 stops at 50 instead of 52.
  const std::vector<LONG> first = state_.peaks;
  Feed(std::vector<uint8_t>(512, 0));
  Paint(&canvas);
  for (size_t k = 0; k < first.size(); ++k) {
    // Silence puts every bar's top at y = bar height (50, the box height).
    EXPECT_EQ(state_.peaks[k], std::min<LONG>(first[k] + 3, 50)) << "band " << k;
  }
}

TEST_F(ScopeTest, WaveformSubModeGivesThreePointsPerFrame) {
  state_.settings.mode = 1;
  state_.settings.subMode = 1;
  state_.settings.lineColor = 0xFFFF0000u;
  ASSERT_TRUE(ScopeStateCreate(&state_));
  DibCanvas canvas(64, 40, 0);
  Feed(ScopeSine(256, 8000));
  Paint(&canvas);
  EXPECT_EQ(state_.line1Count, 3u * 255u) << "every frame after the first: value, mirror, mid line";
  EXPECT_EQ(state_.line2Count, 0u);
  EXPECT_EQ(state_.line1[2].y, 20) << "the mid line";
  EXPECT_EQ(state_.line1[0].y + state_.line1[1].y, 40) << "the mirror";
  // The sub mode is picked up without rebuilding the state, and the buffer fed earlier is still
  // used. The count drops from 765 to 255, so points are counted afresh for the pass and not
  // appended.
  state_.settings.subMode = 0;
  Paint(&canvas);
  EXPECT_EQ(state_.line1Count, 255u);
}

TEST_F(ScopeTest, APassSeesOneWholeBufferWhileTheFeedWrites) {
  ASSERT_TRUE(ScopeStateCreate(&state_));
  const std::vector<uint8_t> loud = ScopeSine(256, 12000), soft = ScopeSine(256, 1500);
  DibCanvas canvas(40, 50, kScopeBack);
  // The band values each buffer gives on its own.
  auto bandsOf = [&](const std::vector<uint8_t>& pcm) {
    Feed(pcm);
    Paint(&canvas);
    std::lock_guard<std::mutex> g(state_.lock);
    return state_.bands;
  };
  const std::vector<LONG> loudBands = bandsOf(loud), softBands = bandsOf(soft);
  // If both buffers gave equal bands, the loop below could not tell which one a pass had read. A
  // pass over a half-written buffer shows up as bands that equal neither set.
  ASSERT_NE(loudBands, softBands);
  std::atomic<bool> stop{false};
  std::thread feed([&] {
    for (int i = 0; !stop.load(); ++i) Feed(i % 2 ? loud : soft);
  });
  for (int pass = 0; pass < 200; ++pass) {
    Paint(&canvas);
    std::lock_guard<std::mutex> g(state_.lock);
    ASSERT_TRUE(state_.bands == loudBands || state_.bands == softBands) << "pass " << pass;
  }
  stop.store(true);
  feed.join();
}

struct RefusedCase {
  const char* name;
  void (*change)(ScopeSettings*);
};

// Settings read again (a new bar colour) take effect at the next pass: the
// brushes are made again from the new colours.
TEST_F(ScopeTest, NewColoursAfterTheStateIsBuiltAgainPaintTheBars) {
  ASSERT_TRUE(ScopeStateCreate(&state_));
  const auto shows = [](const DibCanvas& canvas, uint32_t pixel) {
    for (int i = 0; i < canvas.w * canvas.h; ++i)
      if (canvas.bits[i] == pixel) return true;
    return false;
  };
  DibCanvas first(40, 50, kScopeBack);
  Feed(ScopeSine(256, 12000));
  Paint(&first);
  EXPECT_TRUE(shows(first, 0xFFFFFFFFu));
  state_.settings.barColor = 0xFF00FF00u;
  ASSERT_TRUE(ScopeStateCreate(&state_));
  DibCanvas second(40, 50, kScopeBack);
  Feed(ScopeSine(256, 12000));
  Paint(&second);
  EXPECT_TRUE(shows(second, 0xFF00FF00u));
  EXPECT_FALSE(shows(second, 0xFFFFFFFFu));
}

TEST_F(ScopeTest, UndefinedSettingsDrawOnlyTheBackgroundAndLogOnce) {
  // Each case spoils one setting of an otherwise valid set, so the refusal can only come from that
  // one. The 96 bytes make 48 frames, which is no power of two, and a rate of 128 lies below the
  // 256 frames.
  const RefusedCase cases[] = {
      {"no channels", [](ScopeSettings* s) { s->channels = 0; }},
      {"four bits", [](ScopeSettings* s) { s->bitsPerSample = 4; }},
      {"divisor below one", [](ScopeSettings* s) { s->freqDivisor = 0.5f; }},
      {"no bands", [](ScopeSettings* s) { s->bandCount = 0; }},
      {"frames not a power of two", [](ScopeSettings* s) { s->sampleWidthToProcess = 96; }},
      {"frames above the rate", [](ScopeSettings* s) { s->sampleRate = 128; }},
  };
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> g(g_scopeLogLock);
    g_scopeLog = &lines;
  }
  void* previousContext = nullptr;
  LogSink previous = SetLogSink(ScopeLogLine, nullptr, &previousContext);
  for (const RefusedCase& c : cases) {
    ScopeState state;
    state.settings = state_.settings;
    state.settings.mode = 0;
    c.change(&state.settings);
    EXPECT_FALSE(ScopeSettingsProblem(state.settings).empty()) << c.name;
    uint32_t* backBits = nullptr;
    state.backImage = qorhs::testing::Dib32(40, 50, &backBits);
    // This green differs from the canvas colour and from the white bars, so an all-green canvas
    // proves both that the back image was drawn and that nothing was painted over it.
    for (int i = 0; i < 40 * 50; ++i) backBits[i] = 0xFF00FF00u;
    const size_t before = lines.size();
    // The second round repeats the refused build on the same state and must not add another log
    // line.
    for (int round = 0; round < 2; ++round) {
      EXPECT_FALSE(ScopeStateCreate(&state)) << c.name;
      {
        std::lock_guard<std::mutex> g(state.lock);
        std::fill(state.samples.begin(), state.samples.end(), 0x40);
        state.dataCount = static_cast<LONG>(state.samples.size());
      }
      DibCanvas canvas(40, 50, kScopeBack);
      const RECT box{0, 0, 40, 50};
      PaintAudioScope(&state, canvas.dc, box);
      EXPECT_TRUE(CanvasIs(canvas, 0xFF00FF00u)) << c.name << ": the back image alone";
    }
    EXPECT_EQ(lines.size(), before + 1) << c.name << ": one log line";
    if (lines.size() == before + 1) {
      EXPECT_NE(lines.back().find("refused"), std::string::npos);
    }
  }
  // The sink and its context go back first, then the pointer is cleared under the lock, because
  // lines is destroyed when this test returns.
  SetLogSink(previous, previousContext);
  std::lock_guard<std::mutex> g(g_scopeLogLock);
  g_scopeLog = nullptr;
}

}  // namespace
