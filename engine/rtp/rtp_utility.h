// Time for the RTP/RTCP code (milliseconds, NTP time, RTP timestamps) and the
// big-endian readers and writers of wire fields.
#pragma once
#include <atomic>
#include <cstdint>

namespace vox {

// Milliseconds of the platform tick, extended to 64 bits by counting the
// wraps of the 32-bit tick.
int64_t GetTickTimeMs64();

// Extends a 32-bit millisecond tick to 64 bits. A wrap is counted when the
// tick falls from above 0xF0000000 to below 0x0FFFFFFF; a smaller step back is
// not a wrap. Safe for concurrent readers: the reading and the update of the
// state are one atomic step, so each wrap is counted exactly once.
class TickExtender {
 public:
  // Reads the tick through `read` and returns the extended value.
  template <class ReadTick>
  int64_t Extend(ReadTick read) {
    uint64_t state = state_.load(std::memory_order_acquire);
    for (;;) {
      const uint32_t t = read();
      const uint32_t last = static_cast<uint32_t>(state);
      uint64_t wraps = state >> 32;
      if (t < last && last > 0xF0000000u && t < 0x0FFFFFFFu) ++wraps;
      const uint64_t next = (wraps << 32) | t;
      // Within the same millisecond nothing is stored: every thread of the
      // engine reads the tick, and a write each time would move the line
      // between their processors.
      if (next == state) return static_cast<int64_t>(next);
      // A reader whose tick predates another reader's update retries with a
      // fresh tick instead of storing a stale one.
      if (state_.compare_exchange_weak(state, next, std::memory_order_acq_rel, std::memory_order_acquire))
        return static_cast<int64_t>(next);
    }
  }

 private:
  std::atomic<uint64_t> state_{0};
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds of the tick (GetTickTimeMs64 for the default clock).
  virtual int64_t NowMs() = 0;
  // NTP seconds since 1900 and a 32-bit binary fraction.
  virtual void NowNtp(uint32_t& secs, uint32_t& frac) = 0;
};

// The process-wide clock: the tick for milliseconds, and for NTP time the
// system time taken once at first use plus the tick elapsed since.
class DefaultClock : public Clock {
 public:
  static DefaultClock* Create();
  int64_t NowMs() override;
  void NowNtp(uint32_t& secs, uint32_t& frac) override;
};

// Windows file time (100 ns units since 1601) of now on the default clock.
int64_t TickTimeNtpBase();

uint32_t NtpToRtpTimestamp(uint32_t secs, uint32_t frac, uint32_t rate);
uint32_t NtpToMs(uint32_t secs, uint32_t frac);
// With a null clock a temporary default clock is used.
uint32_t CurrentRtpTimestamp(Clock* clock, uint32_t rate);

inline void AssignUWord32ToBuffer(uint8_t* buf, uint32_t v) {
  buf[0] = static_cast<uint8_t>(v >> 24);
  buf[1] = static_cast<uint8_t>(v >> 16);
  buf[2] = static_cast<uint8_t>(v >> 8);
  buf[3] = static_cast<uint8_t>(v);
}
inline void AssignUWord24ToBuffer(uint8_t* buf, uint32_t v) {
  buf[0] = static_cast<uint8_t>(v >> 16);
  buf[1] = static_cast<uint8_t>(v >> 8);
  buf[2] = static_cast<uint8_t>(v);
}
inline void AssignUWord16ToBuffer(uint8_t* buf, uint16_t v) {
  buf[0] = static_cast<uint8_t>(v >> 8);
  buf[1] = static_cast<uint8_t>(v);
}
inline uint16_t BufferToUWord16(const uint8_t* buf) { return static_cast<uint16_t>((buf[0] << 8) | buf[1]); }
inline uint32_t BufferToUWord32(const uint8_t* buf) {
  return (static_cast<uint32_t>(buf[0]) << 24) | (static_cast<uint32_t>(buf[1]) << 16) |
         (static_cast<uint32_t>(buf[2]) << 8) | buf[3];
}

// True when the first n characters match, ignoring ASCII case.
bool EqualPayloadName(const char* a, const char* b, int n);

}  // namespace vox
