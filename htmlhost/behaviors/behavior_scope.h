// The audio scope of a "QORAudioScope" element: the record that holds its
// settings, samples and working buffers, the sample reader, the spectrum
// analyzer (a radix-2 FFT with table-driven start values and the separation
// of two interleaved real halves) and the painting pass that turns the
// samples into bars with falling peaks or into waveform lines.
//
// The sound side fills the settings and the samples under the record's lock;
// the painter reads them under the same lock.
#pragma once
#include <plat/gdi.h>
#include <plat/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Full scale of a bar level.
inline constexpr LONG kScopeLevelMax = 12287;
// Largest sample buffer a scope keeps, in bytes.
inline constexpr LONG kScopeMaxSampleBytes = 65536;
// Most bars per channel.
inline constexpr LONG kScopeMaxBands = 65536;

struct ScopeSettings {
  LONG mode = 0;     // 0 spectrum bars, 1 waveform
  LONG subMode = 0;  // waveform: mirrored lines when not 0
  LONG sampleRate = 8000;
  LONG bitsPerSample = 16;
  LONG channels = 1;
  LONG refreshInterval = 40;         // ms; ten without a pass clear the display
  LONG sampleWidth = 128;            // bytes kept in the sample buffer
  LONG sampleWidthToProcess = 128;   // bytes analysed per pass
  LONG bandCount = 1;                // bars per channel
  LONG bandScale = 1;                // logarithmic band positions
  float freqDivisor = 1.0f;
  float signalDivisor = 1.0f;
  double gain = 0;                   // percent that lowers the signal divisor
  LONG powerDecay = 1;               // a bar falls by 110 x this per pass
  LONG peakHeight = 1, peakSeparation = 1, peakFall = 1;
  LONG lineSize = 1;
  LONG barWidth = 1, barHeight = 1, barSeparation = 1;
  bool paintPeaks = true;
  bool onlyPeaks = false;
  LONG flip = 0;  // 0 bars grow up from the bottom, 1 down from the top
  DWORD lineColor = 0xFFFFFFFFu, barColor = 0xFFFFFFFFu, peakColor = 0xFFFFFFFFu;
};

// The settings a W x H box gives when the element names none.
ScopeSettings ScopeDefaultSettings(LONG width, LONG height);
// Empty when the settings keep the analysis defined; else why they do not
// (no channels or more than two, fewer than 8 or more than 16 bits, a
// frequency divisor below 1, no bands or more than kScopeMaxBands, a sample
// width beyond kScopeMaxSampleBytes, or a frame count that is not a power of
// two or exceeds the sample rate).
std::string ScopeSettingsProblem(const ScopeSettings& settings);

// Interleaved little-endian PCM of one or two channels.
struct ScopeSampleSource {
  int channelMode = 0;  // 0 first channel, 1 second; 2 mono, 3 stereo after Init
  const uint8_t* data = nullptr;
  size_t length = 0;  // bytes
  int bytesPerSample = 0;
  bool stereo = false;
  size_t position = 0;  // bytes

  // False without data or with 0 bytes per sample.
  bool Init(bool isStereo, const uint8_t* samples, int bytes, size_t lengthBytes);
  // The chosen channel's sample of the frame at the read position, then the
  // position moves one frame on: a signed byte or a signed 16-bit value; -1
  // without data or for other widths; 0 past the end of the data.
  int ReadSample();
};

class SpectrumAnalyzer {
 public:
  // frames: a power of two of at least 2.
  SpectrumAnalyzer(LONG sampleRate, LONG frames);
  LONG SampleRate() const { return sampleRate_; }
  LONG Frames() const { return frames_; }
  // In-place decimation-in-time FFT of count points (a power of two, at most
  // half the frame count); imagIn may be null (zeros).
  void Transform(LONG count, const float* realIn, const float* imagIn, float* realOut, float* imagOut) const;
  // Magnitudes of bins 0 to frames - 1 (bins from frames / 2 on stay 0).
  const float* Magnitudes() const { return magnitude_.data(); }
  float* MutableMagnitudes() { return magnitude_.data(); }
  float* RealIn() { return realIn_.data(); }
  float* ImagIn() { return imagIn_.data(); }
  float* RealOut() { return realOut_.data(); }
  float* ImagOut() { return imagOut_.data(); }

 private:
  LONG sampleRate_;
  LONG frames_;
  int log2Half_;  // -1 when half the frame count is 1 or less
  std::vector<uint32_t> reverse_;
  std::vector<float> realIn_, imagIn_, realOut_, imagOut_, magnitude_;
};

// The spectrum of the source's selected channel: frame count samples, two
// at a time as one complex point, transformed and separated; the magnitudes
// land in the analyzer.
void ComputeSpectrum(ScopeSampleSource* source, SpectrumAnalyzer* analyzer);
// 1 / (y (1.5 - y y a / 2)) from the bit-pattern estimate of 1 / sqrt(a).
float ScopeFastSqrt(float a);

// One pass of the bar mapping: bins 1 to bins - 1 weighted, divided (when
// positive) and gathered into bands by their logarithmic positions; band i
// closes at the first bin whose position exceeds i. bands gets bandCount
// values, each at most kScopeLevelMax.
void ScopeBandValues(const float* magnitudes, const float* positions, const float* weights, LONG bins,
                     float divisor, LONG bandCount, LONG* bands);

struct ScopeState {
  ScopeState() = default;
  ~ScopeState();
  ScopeState(const ScopeState&) = delete;
  ScopeState& operator=(const ScopeState&) = delete;

  std::mutex lock;  // guards every field below
  ScopeSettings settings;
  std::vector<uint8_t> samples;  // sample width + 2 bytes
  LONG dataCount = 0;            // painting happens only while above 0
  // Optional pictures drawn instead of plain fills (owned by the record).
  HBITMAP backImage = nullptr, powerImage = nullptr, peakImage = nullptr;

  // ---- the painter's working state ----
  bool refused = false;  // settings that leave the analysis undefined
  bool refusalLogged = false;
  bool passed = false;  // a pass has run since the state was built
  DWORD lastPassTick = 0;
  std::vector<LONG> bands, levels, peaks;
  std::vector<float> positions, weights;
  std::vector<POINT> line1, line2;
  size_t line1Count = 0, line2Count = 0;
  LONG cachedBins = -1;
  std::unique_ptr<SpectrumAnalyzer> analyzer;
  ScopeSampleSource source;
  float xSpan = 0, midLine = 0, scale = 0;
  HBRUSH lineBrush = nullptr, barBrush = nullptr, peakBrush = nullptr;
  bool brushesMade = false;
};

// Builds the working buffers for the record's settings and clears them; the
// brushes are made again from the settings' colours at the next pass.
// False (and the record refused, logged once per record) when the settings
// leave the analysis undefined; a refused record paints only its background.
bool ScopeStateCreate(ScopeState* state);
// Zeroes the samples, data count, bands, levels and peaks.
void ScopeStateReset(ScopeState* state);
// Releases the pictures the record holds.
void ScopeReleaseImages(ScopeState* state);
// Frees what the painter made: its brushes, the pictures and the spectrum
// analyser (the record's destruction runs it).
void ScopePainterFree(ScopeState* state);
// One painting pass into the box of the device context (element
// coordinates), under the record's lock.
void PaintAudioScope(ScopeState* state, HDC dc, const RECT& box);
