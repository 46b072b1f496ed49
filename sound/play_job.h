// Sound playback jobs: one WAV sound played for a container window on a wave
// output device (a DirectSound buffer holding the whole sound) or into a SIP
// call (the call's input connector), once, repeated with a gap, or looped
// for a given time, inline or on a thread of its own. The end of an
// asynchronous play is posted to the window as "CMSG_QORPSFINALIZE" with a
// marshal block of the job, which the container's window procedure hands
// to QORPlaySoundFinalize.
#pragma once
#include <plat/ole.h>
#include <plat/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/handle.h"
#include "core/sharedhandle.h"
#include "sound/audio_stream.h"
#include "sound/radio.h"
#include "sound/soundfile.h"

// Job flags.
constexpr LONG kPlaySoundAsync = 1;
constexpr LONG kPlaySoundLoop = 2;
constexpr LONG kPlaySoundOwnThread = 4;
constexpr LONG kPlaySoundStarted = 0x8000000;

// Job status words.
constexpr LONG kPlaySoundFailed = 2;
constexpr LONG kPlaySoundWrongPassword = 501;
constexpr LONG kPlaySoundNeeds16Bit = 503;

struct PlaySoundData {
  PlaySoundData();
  ~PlaySoundData();
  PlaySoundData(const PlaySoundData&) = delete;
  PlaySoundData& operator=(const PlaySoundData&) = delete;

  HWND ownerWindow = nullptr;       // receives the end notification
  std::atomic<LONG> alive{1};       // 0 once stopped
  std::atomic<LONG> playing{0};
  char path[268] = {};
  VARIANT source;                   // the first script argument
  VARIANT target;                   // a wave output device index or a call object
  SoundInfo sound{};                // the sound's format
  std::shared_ptr<QORAUDIO> stream;  // the stream of a device play
  std::atomic<QORFileGraph*> graph{nullptr};  // the media graph of an MP3 play (owned)
  std::atomic<DWORD> repeatCount{0};  // plays, 0 = once
  DWORD gapMs = 0;                  // pause between two plays
  LONG loopMs = 0;                  // length of one play when looping
  std::vector<uint8_t> data;        // the samples (deciphered in place)
  DWORD dataLength = 0;
  HANDLE thread = nullptr;          // the job's thread; closed with the job
  double gain = 1.0;
  char password[132] = {};
  std::atomic<LONG> status{0};
  std::atomic<LONG> flags{0};
};

// Live play jobs (the diagnostics line's "PlaySound: %d").
LONG QORPlaySoundJobCount();

// How a job reaches a call. The SIP side installs these; without them a
// call object is no output. bind answers false when target is no call.
struct PlaySoundCallProcs {
  // Fills the call's connector with length bytes of 16-bit mono samples at
  // rate and lets it send them; the connector holds a copy of job and tells
  // window when the samples run out.
  bool (*bind)(const VARIANT* target, const void* samples, LONG length, int32_t rate, HWND window,
               const SharedHandle<PlaySoundData>& job) = nullptr;
  // Stops or resumes the sending (the rest stays in the connector).
  bool (*setActive)(const VARIANT* target, bool on) = nullptr;
  // Ends the sending of job for good: the connector's ring is emptied and
  // the connector switched off (when job is still the sound bound to it).
  bool (*stop)(const VARIANT* target, const PlaySoundData* job) = nullptr;
  // True when target is a call object.
  bool (*isCall)(const VARIANT* target) = nullptr;
};
void QORPlaySoundSetCallProcs(const PlaySoundCallProcs& procs);

// Starts a job; empty when the sound could not be started. source is a
// sound held in memory or anything else (the path names the file); target
// a device index or a call object. Flags kPlaySoundAsync and kPlaySoundLoop.
SharedHandle<PlaySoundData> QORPlaySoundStart(HWND owner, const VARIANT* source, const VARIANT* target,
                                              const char* path, const char* password, LONG loopMs,
                                              DWORD repeatCount, DWORD gapMs, LONG flags, double gain);

// Plays the job's samples on its output (device or call); 1 or 0.
BOOL QORPlaySoundBuffer(const SharedHandle<PlaySoundData>& job);
// Waits t ms (-1: until the sound has played) while the job plays, meters
// it and posts the end notice of an asynchronous play. 1.
BOOL QORPlaySoundSleep(LONG t, const SharedHandle<PlaySoundData>& job);

// The operations of a running job, on its call, its device buffer or its
// media graph (a graph is left paused by a new position); each answers as
// noted.
LONG QORSoundStop(PlaySoundData* job);                                       // 0
LONG QORPlaySoundAt(const SharedHandle<PlaySoundData>& job, double positionMs);  // playing
LONG QORSoundPause(PlaySoundData* job);                                      // 0
LONG QORSoundResume(PlaySoundData* job);                                     // 0
LONG QORSoundSetPosition(const SharedHandle<PlaySoundData>& job, double positionMs);  // 0

// The registered id of "CMSG_QORPSFINALIZE".
UINT QORPlaySoundFinalizeMessage();
// Receives the end notice on the window's thread: takes the job from the
// block (freeing it) and calls the page's "QOROnPlaySoundFinalize" with a
// new handle object of kind 9 for it (VT_NULL when none could be made).
void QORPlaySoundFinalize(HWND window, LPARAM block);

// Installs the destruction of play-job handles (kind 9: the last script
// handle stops the job) and the window procedure's end-notice route.
void QORInstallPlaySound();
