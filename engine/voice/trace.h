// The media engine's diagnostic channel: one formatted line per call, handed
// synchronously to the callback that the host installed (the container's log).
#pragma once
#include <cstdint>

namespace vox {

// Level of a line; each line carries exactly one bit.
enum TraceLevel : int32_t {
  kTraceNone = 0x0000,
  kTraceStateInfo = 0x0001,
  kTraceWarning = 0x0002,
  kTraceError = 0x0004,
  kTraceCritical = 0x0008,
  kTraceApiCall = 0x0010,
  kTraceDefault = 0x00FF,
  kTraceModuleCall = 0x0020,
  kTraceMemory = 0x0100,
  kTraceTimer = 0x0200,
  kTraceStream = 0x0400,
  kTraceDebug = 0x0800,
  kTraceInfo = 0x1000,
  kTraceAll = 0xFFFF,
};

// Module that writes a line.
enum TraceModule : int32_t {
  kTraceVoice = 1,
  kTraceVideo = 2,
  kTraceUtility = 3,
  kTraceRtpRtcp = 4,
  kTraceTransport = 5,
  kTraceSrtp = 6,
  kTraceAudioCoding = 7,
  kTraceAudioMixerServer = 8,
  kTraceAudioMixerClient = 9,
  kTraceFile = 10,
  kTraceAudioProcessing = 11,
  kTraceVideoCoding = 16,
  kTraceVideoMixer = 17,
  kTraceAudioDevice = 18,
  kTraceVideoRenderer = 20,
  kTraceVideoCapture = 21,
  kTraceVideoPreocessing = 22,
};

// Implemented by the host; the engine neither creates nor deletes it. Print
// is called concurrently from every engine thread, without any lock held.
class TraceCallback {
 public:
  // line: the finished NUL-terminated line; length: its bytes with the NUL.
  virtual void Print(int32_t level, const char* line, int32_t length) = 0;
  virtual ~TraceCallback() = default;
};

class Trace {
 public:
  // Adds a process-wide reference; the first one creates the facility.
  static void Create();
  // Drops a reference; the last one deletes the facility.
  static void Release();
  // The level mask (initially 0xFF); works with or without a facility.
  static int32_t SetLevelFilter(uint32_t filter);
  static int32_t LevelFilter(uint32_t& filter);
  // -1 without a facility; otherwise installs the callback (null removes it).
  // A replaced callback must stay alive: a Print may still be under way.
  static int32_t SetCallback(TraceCallback* callback);
  // Builds one line and delivers it; nothing is reported to the caller.
  static void Write(TraceLevel level, TraceModule module, int32_t id, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
};

}  // namespace vox
