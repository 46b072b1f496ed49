#include "engine/voice/trace.h"

#include <plat/clock.h>
#include <plat/sync.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "engine/voice/critical_section.h"

namespace vox {

namespace {

constexpr int kBufferSize = 256;
// The longest line before its NUL.
constexpr int kMaxLineLength = 254;

// One per process while referenced. Lines are built on the caller's stack;
// the facility only keeps the callback and the two previous tick readings.
class TraceFacility {
 public:
  static TraceFacility* Create() {
    CriticalSection* lock = CriticalSection::Create();
    if (!lock) return nullptr;
    TraceFacility* facility = new (std::nothrow) TraceFacility(lock);
    if (!facility) delete lock;
    return facility;
  }
  virtual ~TraceFacility() { delete callbackLock_; }

  void SetCallback(TraceCallback* callback) {
    ScopedLock guard(callbackLock_);
    callback_.store(callback, std::memory_order_release);
  }

  void AddLine(TraceLevel level, TraceModule module, int32_t id, const char* message, uint32_t filter);

 protected:
  // Writes the 22-character time column; returns the characters written.
  virtual int AddTime(char* out, int room, TraceLevel level);

 private:
  explicit TraceFacility(CriticalSection* lock) : callbackLock_(lock) {}
  static int AddLevel(char* out, int room, TraceLevel level);
  static int AddModuleAndId(char* out, int room, TraceModule module, int32_t id);
  static int AddThreadId(char* out, int room);
  void AddMessageToList(const char* line, int32_t length, TraceLevel level);

  CriticalSection* callbackLock_;
  std::atomic<TraceCallback*> callback_{nullptr};
  std::atomic<uint32_t> prevApiTick_{0};
  std::atomic<uint32_t> prevTick_{0};
};

// Clamps an snprintf result to what was really stored.
int Stored(int written, int room) {
  if (written < 0 || room <= 0) return 0;
  return written < room ? written : room - 1;
}

int TraceFacility::AddLevel(char* out, int room, TraceLevel level) {
  const char* text = "";
  switch (level) {
    case kTraceStateInfo: text = "STATEINFO ; "; break;
    case kTraceWarning: text = "WARNING   ; "; break;
    case kTraceError: text = "ERROR     ; "; break;
    case kTraceCritical: text = "CRITICAL  ; "; break;
    case kTraceApiCall: text = "APICALL   ; "; break;
    case kTraceModuleCall: text = "MODULECALL; "; break;
    case kTraceMemory: text = "MEMORY    ; "; break;
    case kTraceTimer: text = "TIMER     ; "; break;
    case kTraceStream: text = "STREAM    ; "; break;
    case kTraceDebug: text = "DEBUG     ; "; break;
    case kTraceInfo: text = "DEBUGINFO ; "; break;
    default: break;
  }
  return Stored(snprintf(out, room, "%s", text), room);
}

int TraceFacility::AddTime(char* out, int room, TraceLevel level) {
  SYSTEMTIME now;
  GetSystemTime(&now);
  const uint32_t tick = timeGetTime();
  std::atomic<uint32_t>& previous = level == kTraceApiCall ? prevApiTick_ : prevTick_;
  const uint32_t before = previous.exchange(tick, std::memory_order_acq_rel);
  uint32_t diff = tick - before;
  if (diff > 0x0FFFFFFFu) diff = 0;  // clock wrap or a race between threads
  if (diff > 99999u) diff = 99999u;
  return Stored(snprintf(out, room, "(%2u:%2u:%2u:%3u |%5u) ", unsigned{now.wHour}, unsigned{now.wMinute},
                         unsigned{now.wSecond}, unsigned{now.wMilliseconds}, diff),
                room);
}

int TraceFacility::AddModuleAndId(char* out, int room, TraceModule module, int32_t id) {
  const char* name;
  switch (module) {
    case kTraceVoice: name = "       VOICE"; break;
    case kTraceVideo: name = "       VIDEO"; break;
    case kTraceUtility: name = "     UTILITY"; break;
    case kTraceRtpRtcp: name = "    RTP/RTCP"; break;
    case kTraceTransport: name = "   TRANSPORT"; break;
    case kTraceSrtp: name = "        SRTP"; break;
    case kTraceAudioCoding: name = "AUDIO CODING"; break;
    case kTraceAudioMixerServer: name = " AUDIO MIX/S"; break;
    case kTraceAudioMixerClient: name = " AUDIO MIX/C"; break;
    case kTraceFile: name = "        FILE"; break;
    case kTraceAudioProcessing: name = "  AUDIO PROC"; break;
    case kTraceVideoCoding: name = "VIDEO CODING"; break;
    case kTraceVideoMixer: name = "   VIDEO MIX"; break;
    case kTraceAudioDevice: name = "AUDIO DEVICE"; break;
    case kTraceVideoRenderer: name = "VIDEO RENDER"; break;
    case kTraceVideoCapture: name = "VIDEO CAPTUR"; break;
    case kTraceVideoPreocessing: name = "  VIDEO PROC"; break;
    default: name = "     UNKNOWN"; break;  // keeps the column 25 characters wide
  }
  int written;
  if (id == -1) {
    written = snprintf(out, room, "%s:%11d;", name, id);
  } else {
    // The high half by arithmetic shift, the low half masked.
    written = snprintf(out, room, "%s:%5d %5d;", name, id >> 16, id & 0xFFFF);
  }
  return Stored(written, room);
}

int TraceFacility::AddThreadId(char* out, int room) {
  return Stored(snprintf(out, room, "%10u; ", static_cast<unsigned>(plat::CurrentThreadIdFast())), room);
}

void TraceFacility::AddLine(TraceLevel level, TraceModule module, int32_t id, const char* message,
                            uint32_t filter) {
  if ((static_cast<uint32_t>(level) & filter) == 0) return;
  char line[kBufferSize];
  int pos = 0;
  pos += AddLevel(line + pos, kBufferSize - pos, level);
  pos += AddTime(line + pos, kBufferSize - pos, level);
  pos += AddModuleAndId(line + pos, kBufferSize - pos, module, id);
  pos += AddThreadId(line + pos, kBufferSize - pos);
  // The message is cut so that the whole line holds at most 254 characters.
  int room = kMaxLineLength - pos;
  if (room < 0) room = 0;
  int length = static_cast<int>(strnlen(message, static_cast<size_t>(room)));
  memcpy(line + pos, message, static_cast<size_t>(length));
  pos += length;
  line[pos] = '\0';
  AddMessageToList(line, pos + 1, level);
}

void TraceFacility::AddMessageToList(const char* line, int32_t length, TraceLevel level) {
  TraceCallback* callback = callback_.load(std::memory_order_acquire);
  if (callback) callback->Print(level, line, length);
}

// Process-wide state. The write path changes the count and the pointer only
// atomically and never brings the count up from 0; the transitions to and
// from 0 (create, delete) are serialised by lifeLock so that a facility is
// never deleted twice or under a concurrent creation.
std::atomic<uint32_t> levelFilter{kTraceDefault};
std::atomic<int32_t> refCount{0};
std::atomic<TraceFacility*> facility{nullptr};
std::mutex lifeLock;

// Takes a reference when the count is above 0; false when it is 0.
bool AddRefIfAlive() {
  int32_t count = refCount.load(std::memory_order_acquire);
  while (count > 0) {
    if (refCount.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void DropRef() {
  if (refCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::lock_guard<std::mutex> guard(lifeLock);
  if (refCount.load(std::memory_order_acquire) == 0) delete facility.exchange(nullptr, std::memory_order_acq_rel);
}

}  // namespace

void Trace::Create() {
  if (AddRefIfAlive()) return;
  std::lock_guard<std::mutex> guard(lifeLock);
  if (AddRefIfAlive()) return;
  // The count is 0: a facility still published belongs to a release that
  // has not finished yet; it is replaced by a fresh one.
  delete facility.exchange(nullptr, std::memory_order_acq_rel);
  facility.store(TraceFacility::Create(), std::memory_order_release);
  refCount.store(1, std::memory_order_release);
}

void Trace::Release() { DropRef(); }

int32_t Trace::SetLevelFilter(uint32_t filter) {
  levelFilter.store(filter, std::memory_order_release);
  return 0;
}

int32_t Trace::LevelFilter(uint32_t& filter) {
  filter = levelFilter.load(std::memory_order_acquire);
  return 0;
}

int32_t Trace::SetCallback(TraceCallback* callback) {
  if (!AddRefIfAlive()) return -1;
  int32_t result = -1;
  if (TraceFacility* current = facility.load(std::memory_order_acquire)) {
    current->SetCallback(callback);
    result = 0;
  }
  DropRef();
  return result;
}

void Trace::Write(TraceLevel level, TraceModule module, int32_t id, const char* format, ...) {
  uint32_t filter = levelFilter.load(std::memory_order_acquire);
  if (level != kTraceAll && (static_cast<uint32_t>(level) & filter) == 0) return;
  if (!AddRefIfAlive()) return;
  TraceFacility* current = facility.load(std::memory_order_acquire);
  if (current && format) {
    filter = levelFilter.load(std::memory_order_acquire);
    if (static_cast<uint32_t>(level) & filter) {
      char message[kBufferSize];
      va_list args;
      va_start(args, format);
      int written = vsnprintf(message, sizeof(message), format, args);
      va_end(args);
      if (written < 0) message[0] = '\0';
      current->AddLine(level, module, id, message, filter);
    }
  }
  DropRef();
}

}  // namespace vox
