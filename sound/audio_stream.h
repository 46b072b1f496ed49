// Sound streams: one PCM format, one DirectSound playback or capture ring,
// a level control that measures each block and a small ring of the last
// analysed audio for the meters; the buffer operations on them and the
// sample helpers and level analysis the sound jobs run.
#pragma once
#include <plat/dsound.h>
#include <plat/types.h>

#include <atomic>
#include <cstdint>

#include "core/lock.h"
#include "core/movingaverage.h"
#include "core/ringbuffer.h"

// Level analysis of a stream's blocks (read by the meters from other threads;
// the moving averages have their own locks).
struct AudioLevelControl {
  AudioLevelControl();
  ~AudioLevelControl();
  AudioLevelControl(const AudioLevelControl&) = delete;
  AudioLevelControl& operator=(const AudioLevelControl&) = delete;

  LONG hangTime = 2000;     // samples of quiet tolerated before voice activity ends
  LONG voxThreshold = 184;  // trunc(10^-2.25 * 32767): level below which a block is quiet
  LONG hangCounter = 0;     // remaining quiet allowance
  double level = 0;         // moving average of the blocks' mean absolute sample
  double levelDb = 0;       // level in dB below full scale, -90 for 0
  double levelPercent = 0;  // 100 * 10^(levelDb / 20)
  double levelScaled = 0;   // levelDb mapped from [minDb, maxDb] to [0, 100]
  double energy = 0;        // square root of the last block's sum of squares
  LONG peak = 0, maxPositive = 0, minNegative = 0;
  MovingAverage average{};  // 5 values
  double gainUsed = 0;
  LONG voiceActive = 0;
  double maxDb = 0.0, minDb = -90.0, referencePercent = 100.0;
  LONG threshold1 = 10361;  // trunc(10^-0.5 * 32767)
  LONG threshold2 = 2067;   // trunc(10^-1.2 * 32767)
  LONG overCount1 = 0;
  MovingAverage average20a{};
  LONG overCount2 = 0;
  MovingAverage average20b{};
  LONG parameters[5] = {75, 200, 5, 200, 5};
  double parameters2[2] = {10.0, 100.0};
};

// A stream. Positions are byte offsets in the DirectSound ring.
struct QORAUDIO {
  // bufferBytes -1 asks for two seconds.
  QORAUDIO(LONG channels, LONG samplesPerSecond, WORD bitsPerSample, LONG bufferBytes, double gain);
  ~QORAUDIO();
  QORAUDIO(const QORAUDIO&) = delete;
  QORAUDIO& operator=(const QORAUDIO&) = delete;

  std::atomic<LONG> created{0};  // 1 once the playback or capture buffer exists
  LONG device = -1;              // wave device index of the buffer, -1 default
  LONG device2 = -1;
  std::atomic<LONG> playing{0}, capturing{0}, muted{0};
  NamedLock* lock = nullptr;  // "QORAUDIO"
  IDirectSound* directSound = nullptr;
  IDirectSoundBuffer* playBuffer = nullptr;
  IDirectSoundCapture* directSoundCapture = nullptr;
  IDirectSoundCaptureBuffer* captureBuffer = nullptr;
  LONG channels = 0;
  LONG samplesPerSecond = 0;
  WORD bitsPerSample = 0;
  WAVEFORMATEX* format = nullptr;
  float bufferSeconds = 0;
  DWORD bufferBytes = 0;
  LONG bytesPerSample = 0;
  AudioLevelControl* levelControl = nullptr;
  QORCBUFFER* scopeRing = nullptr;  // 10 ms of the last analysed blocks
  DWORD writeCursor = 0, queuedBytes = 0, playPosition = 0, writePosition = 0, safeGap = 0;
  DWORD lastPlayPosition = 0, lastWritePosition = 0, playedSinceUpdate = 0, playedTotal = 0, freeBytes = 0;
  DWORD readCursor = 0, capturePosition = 0, readPosition = 0, lastCapturePosition = 0, lastReadPosition = 0;
  DWORD captureGap = 0, capturedSinceUpdate = 0, availableBytes = 0;
  double gain = 1.0;
  LONG looping = 0;
  LONG playEnded = 0;  // the end of a play that does not loop is counted in playedTotal
};

// Forward distance in a ring from x to y (0 from x to itself).
DWORD RingDistance(DWORD size, DWORD x, DWORD y);

// The DirectSound device GUID of a wave device index (flow 0 playback, 1
// capture), through the private property set: false when none.
bool DirectSoundDeviceGuid(DWORD flow, LONG waveDevice, GUID* out);
// The buffers on the device of a wave index (-1, or an index without a GUID:
// the default device). 1 or 0.
BOOL QORAudioCreatePlayBuffer(QORAUDIO* stream, HWND owner, LONG waveDevice);
BOOL QORAudioCreateCaptureBuffer(QORAUDIO* stream, LONG waveDevice);

// Re-read the hardware positions; 0 when they cannot be read.
BOOL QORAudioUpdatePlayPosition(QORAUDIO* stream);
BOOL QORAudioUpdateCapturePosition(QORAUDIO* stream);
// Writes length bytes (silence without data) at writeCursor and moves it on. 1.
BOOL QORAudioWritePlay(QORAUDIO* stream, DWORD length, const void* data);
// 1 when availableBytes held length bytes and they were read.
BOOL QORAudioReadCapture(QORAUDIO* stream, DWORD length, void* buffer);
// length when the block just played could be read back, else 0.
DWORD QORAudioReadPlayed(QORAUDIO* stream, DWORD length, void* buffer);
// Lock, copy into both regions, unlock; a lost buffer is restored once. 1 or 0.
BOOL DirectSoundBufferWrite(IDirectSoundBuffer* buffer, DWORD offset, DWORD length, const void* data);

// Buffer operations; each answers 1 on success and sets the stream's flags.
BOOL QORAudioStartPlay(QORAUDIO* stream);
BOOL QORAudioPlayFrom(QORAUDIO* stream, DWORD offset, BOOL loop);
BOOL QORAudioSeek(QORAUDIO* stream, DWORD offset);
BOOL QORAudioPause(QORAUDIO* stream);
BOOL QORAudioStopAndRewind(QORAUDIO* stream);
BOOL QORAudioStartCapture(QORAUDIO* stream);
BOOL QORAudioStopCapture(QORAUDIO* stream);
BOOL QORAudioMute(QORAUDIO* stream, BOOL mute);
void QORAudioReleasePlay(QORAUDIO* stream);
void QORAudioReleaseCapture(QORAUDIO* stream);

// Sample helpers.
void PCMSilence(void* buffer, DWORD length, WORD bits);
void PCMTone(void* buffer, DWORD length, DWORD samplesPerSecond, double frequency);
void PCMMixSaturate(DWORD count, const int16_t* source, int16_t* destination);
void PCMStereoToMono(DWORD length, const int16_t* source, int16_t* destination);

constexpr DWORD kLevelEnergy = 1;
constexpr DWORD kLevelVoice = 2;
constexpr DWORD kLevelAnalyseOnly = 4;
// Level analysis with gain (see the flags above); output may be the input.
BOOL AudioLevelAnalyse(const void* data, void* output, DWORD length, WORD bits, double gain, DWORD flags,
                       AudioLevelControl* control);
