// Ring-tone jobs: a worker thread parses a ring-tone text and sounds its
// notes as sine tones on a DirectSound stream (8000 Hz mono), with optional
// repetitions, a pause before each, and a longest time per pass; the page
// hears "QOROnPlayRTTTLFinalize" with the job's handle when it ends, also
// when the text played nothing.
#pragma once
#include <plat/ole.h>
#include <plat/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/sharedhandle.h"
#include "sound/audio_stream.h"
#include "sound/rtttl.h"

// Job flags.
constexpr LONG kRTTTLAsync = 1;         // the start does not wait for the end
constexpr LONG kRTTTLMaxDuration = 2;   // maxDuration limits each pass
constexpr LONG kRTTTLStartFlag = 4;     // set at every start
constexpr LONG kRTTTLStarted = 0x8000000;
constexpr LONG kRTTTLBeeper = -2;       // the device that is the system beeper

// Who sends a job's end event (`RTTTLPlayData::endHandOver`).
constexpr LONG kRTTTLEndStarterWaits = 0;  // the starter waits for the worker and could take it
constexpr LONG kRTTTLEndHandedOver = 1;    // the worker left it to the starter
constexpr LONG kRTTTLEndStarterGone = 2;   // the worker sends it

struct RTTTLPlayData {
  RTTTLPlayData();
  ~RTTTLPlayData();
  RTTTLPlayData(const RTTTLPlayData&) = delete;
  RTTTLPlayData& operator=(const RTTTLPlayData&) = delete;

  HWND window = nullptr;  // target of the final event
  std::atomic<LONG> alive{1};
  VARIANT context;
  VARIANT device;         // a wave output device index (-1 the default)
  std::shared_ptr<QORAUDIO> stream;
  std::string text;
  std::atomic<LONG> playing{0};
  std::atomic<LONG> paused{0};
  LONG repeatCount = 0;   // extra passes
  LONG repeatPause = 0;   // ms of silence before each extra pass
  LONG maxDuration = 0;   // ms per pass (with kRTTTLMaxDuration)
  std::vector<RTTTLNote> notes;
  HANDLE thread = nullptr;  // the worker; closed with the job
  double gain = 1.0;
  std::string label;
  std::atomic<LONG> state{0};  // 2 from the worker's start, 0 once playing
  std::atomic<LONG> flags{0};
  // Who sends the end event: the worker, unless it found the page not ready
  // for calls while the starter still waits for it (kRTTTLEnd*).
  std::atomic<LONG> endHandOver{0};
};

// Starts a job; empty when it was stopped before it played.
SharedHandle<RTTTLPlayData> QORPlayRTTTLStart(HWND window, const VARIANT* context, const VARIANT* device,
                                              const char* text, const char* label, LONG maxDuration,
                                              LONG repeatCount, LONG repeatPause, LONG flags, double gain);
// Stops the job (the worker notices within its current wait). 0.
LONG RTTTLPlayDataStop(RTTTLPlayData* job);

// Installs the destruction of ring-tone handles (kind 25: the page's last
// handle stops the job).
void QORInstallRingTones();
