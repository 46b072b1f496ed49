// The data side of the page's audio meters: the spectrum meter's scope
// record and its settings, the sample fetch for the spectrum, the level of
// a level meter, their window timers, the meter images and the saturating
// mix of two PCM buffers. A meter's source is a call object with a side
// ("INPUT": what the call sends, "OUTPUT": what it plays, "BOTH") or a
// handle of a play or recording job. Painting belongs to the element
// behaviour that owns the meter.
#pragma once
#include <plat/gdi.h>
#include <plat/ole.h>
#include <plat/types.h>

#include <cstdint>
#include <vector>

#include "core/lock.h"
#include "core/sharedhandle.h"
#include "startup/skinrecord.h"

// Largest sample buffer a meter asks for, in bytes.
constexpr LONG kAudioScopeMaxSampleWidth = 65536;

// A spectrum meter's record, shared with its painter.
struct AudioScope {
  AudioScope();
  ~AudioScope();
  AudioScope(const AudioScope&) = delete;
  AudioScope& operator=(const AudioScope&) = delete;

  NamedLock* lock = nullptr;  // "QORAUDIOSCOPE"
  std::vector<uint8_t> buffer;
  char* ASSourceType = nullptr;  // heap text
  VARIANT ASSourceData;
  WORD ASBitsPerSample = 16;
  LONG ASFlip = 0;
  float ASFreqDivisor = 1.0f;
  LONG ASWidth = 40;
  LONG ASSensibility = 40;
  LONG ASChannels = 2;
  LONG reserved1 = 0, reserved2 = 0;
  LONG ASOnlyPaintPeaks = 0;
  LONG ASPaintPeaks = 1;
  LONG ASPeakHeight = 2;
  LONG ASPeakSeparation = 3;
  LONG ASPeakSensibility = 4;
  float ASSignalDivisor = 1.0f;
  double ASGain = 0;
  LONG ASRefreshInterval = 10;
  LONG ASSampleRate = 44100;
  LONG ASSampleWidth = 1024;
  LONG ASSampleWidthToProcess = 1024;
  std::vector<uint8_t> samples;  // the sample buffer; its size is the buffer length
  LONG ASUsesBlend = 0;
  LONG ASPowerDecay = 10;
  LONG ASMode = 0, ASSubMode = 0;
  LONG ASLineSize = 0;
  COLORREF ASColor = 0, ASLineColor = 0, ASBarColor = 0, ASPeakColor = 0;  // -1: none
  LONG ASBarWidth = 0, ASBarHeight = 0, ASBarSeparation = 0, ASBarGridHeight = 0, ASBarGridSeparation = 0;
  // The painter's working state (the painter sizes and fills it).
  std::vector<double> spectrum;
  std::vector<double> peaks;
  std::vector<LONG> peakHold;
  LONG counters[4] = {};
  // The meter images and the memory DCs holding the power and peak bitmaps.
  SharedHandle<SkinImage> backImage, powerImage, peakImage;
  BITMAP backBitmap{}, powerBitmap{}, peakBitmap{};
  HDC powerDC = nullptr, peakDC = nullptr;
  HGDIOBJ powerDCOld = nullptr, peakDCOld = nullptr;
};

// What a meter needs of the element behaviour that owns it.
class SoundMeterBehavior {
 public:
  // The element (a reference for the caller), or null once it is gone.
  virtual IDispatch* Element() = 0;
  virtual void Invalidate() = 0;
  // Frees the behaviour's cached drawing objects.
  virtual void FreeDrawingCache() {}
  // The common properties every behaviour reads, and its forced state.
  virtual void ReadCommonStyles() {}
  // Has the painter build its working state in the scope.
  virtual void CreateScopeState(AudioScope*) {}

  LONG flags = 0;
  LONG settingsChanged = 1;
  AudioScope* scope = nullptr;  // a spectrum meter's record (the behaviour owns it)

 protected:
  ~SoundMeterBehavior() = default;
};

// Rounds up to a power of two (0 stays 0).
DWORD AudioScopeRoundUp(DWORD value);

// Prepares a spectrum meter when its behaviour attaches: frees the cached
// drawing, reads the element's rectangle and the settings, and has the
// painter build its state. 1.
LONG AudioSpectrumAttach(IDispatch* element, SoundMeterBehavior* behavior);
// Reads the common properties and, when the behaviour's settings changed,
// every setting into its scope (then clears the flag). 1.
LONG AudioSpectrumBehavior(SoundMeterBehavior* behavior, IDispatch* element, const RECT& rect);
// Loads the non-empty image paths into the scope (icon size 32). 1.
LONG AudioScopeLoadBitmaps(AudioScope* scope, const char* backPath, const char* powerPath, const char* peakPath);
// Fills the sample buffer from the source: its length when samples came,
// else 0 (the buffer zeroed).
LONG AudioMeterGetSamples(AudioScope* scope);
// Window-timer procedure of a spectrum meter (the timer's data is its
// SoundMeterBehavior): fetches samples and invalidates the element.
void AudioSpectrumTick(HWND hwnd, UINT message, UINT_PTR id, DWORD time);
// Zeroes the samples and the painter's working state.
void AudioScopeReset(AudioScope* scope);

// A level meter's state (held by its behaviour).
struct AudioLevelMeter {
  AudioLevelMeter();
  ~AudioLevelMeter();
  AudioLevelMeter(const AudioLevelMeter&) = delete;
  AudioLevelMeter& operator=(const AudioLevelMeter&) = delete;

  SoundMeterBehavior* behavior = nullptr;
  char side[32] = "BOTH";
  VARIANT source;
  LONG interval = 100;
  UINT_PTR timer = 0;
  LONG lastLevel = 0;
};

// Reads the source from the element's "SourceData" attribute and the side
// from its "SourceType" property ("BOTH" when absent).
void AudioLevelReadSource(AudioLevelMeter* state, IDispatch* element);
// Starts the meter's window timer ("Interval" attribute or style, 100 ms by
// default). 1.
LONG AudioLevelTimer(AudioLevelMeter* state, IDispatch* element);
// Stops it.
void AudioLevelStop(AudioLevelMeter* state);
// Timer procedure (its data is the AudioLevelMeter): invalidates the element
// when the level changed.
void AudioLevelTick(HWND hwnd, UINT message, UINT_PTR id, DWORD time);
// The level to show, 0 to 99 for calls (0 when the element is gone); a
// "Level" attribute or style property wins.
LONG AudioLevelBehavior(AudioLevelMeter* state);

// destination = first + second, saturated to +-(2^(bits-1) - 1); 8-bit
// samples are unsigned around 128. Other widths leave the destination as it
// is. The destination may be a source. 1.
BOOL MixPCMBuffers(DWORD length, const void* first, void* destination, const void* second, WORD bits);

// How a meter reaches a call. The SIP side installs these; without them a
// call object is no source. side 0 is the sent audio, 1 the played audio.
struct SoundMeterCallProcs {
  bool (*isCall)(const VARIANT* source) = nullptr;
  // Re-sizes the side's meter ring to bytes and empties it.
  bool (*resizeRing)(const VARIANT* source, int side, LONG bytes) = nullptr;
  // Reads bytes from the side's meter ring (false when it holds fewer).
  bool (*readRing)(const VARIANT* source, int side, void* out, LONG bytes) = nullptr;
  // The side's speech level 0 to 9, or -1 when the call has no voice engine.
  int32_t (*speechLevel)(const VARIANT* source, int side) = nullptr;
};
void QORSoundMeterSetCallProcs(const SoundMeterCallProcs& procs);
