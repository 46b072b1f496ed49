/*
 * Supplies milliseconds, NTP time and RTP timestamps, all driven by one extended tick. The system
 * time is read once, together with the tick, and later wall-clock times are that base plus the
 * ticks elapsed since, so they do not follow later changes of the system clock.
 * CurrentRtpTimestamp takes NTP time from a clock and scales it to the codec's rate.
 */
#include "engine/rtp/rtp_utility.h"

#include <plat/clock.h>

#include <new>

namespace vox {

namespace {

TickExtender g_tick;

// 100 ns units from 1601-01-01 to 1970-01-01.
constexpr int64_t kFileTimeTo1970 = 116444736000000000LL;
// Seconds from 1900-01-01 to 1970-01-01.
constexpr uint32_t kNtp1970 = 2208988800u;

// The system time and the tick taken together on first use.
struct TimeBase {
  TimeBase() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    base = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    startTicks = GetTickTimeMs64();
  }
  int64_t base;
  int64_t startTicks;
};

const TimeBase& Base() {
  static const TimeBase base;  // initialised once, before its first read
  return base;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

int64_t GetTickTimeMs64() {
  return g_tick.Extend([] { return static_cast<uint32_t>(timeGetTime()); });
}

int64_t TickTimeNtpBase() {
  const TimeBase& b = Base();
  // A millisecond is 10000 units of 100 ns: 250 ms after the base was taken, 2500000 is added.
  return b.base + (GetTickTimeMs64() - b.startTicks) * 10000;
}

DefaultClock* DefaultClock::Create() { return new (std::nothrow) DefaultClock(); }

int64_t DefaultClock::NowMs() { return GetTickTimeMs64(); }

void DefaultClock::NowNtp(uint32_t& secs, uint32_t& frac) {
  const int64_t v = TickTimeNtpBase() - kFileTimeTo1970;
  const int64_t seconds = v / 10000000;
  const int64_t micros = (v % 10000000) / 10;
  uint32_t s = static_cast<uint32_t>(seconds) + kNtp1970;
  double f = micros / 1000000.0;
  if (f >= 1.0) {
    s += 1;
    f -= 1.0;
  } else if (f < -1.0) {
    s -= 1;
    f += 1.0;
  }
  secs = s;
  frac = static_cast<uint32_t>(f * 4294967296.0);
}

uint32_t NtpToRtpTimestamp(uint32_t secs, uint32_t frac, uint32_t rate) {
  const float f = static_cast<float>(frac / 4294967296.0);
  // The sum wraps modulo 2^32, as RTP timestamps do. One second and a fraction of 0x80000000 at
  // rate 90000 give 90000 + 45000 = 135000.
  return secs * rate + static_cast<uint32_t>(f * static_cast<float>(rate));
}

uint32_t NtpToMs(uint32_t secs, uint32_t frac) {
  const float f = static_cast<float>(frac / 4294967296.0);
  return secs * 1000u + static_cast<uint32_t>(f * 1000.0f);
}

uint32_t CurrentRtpTimestamp(Clock* clock, uint32_t rate) {
  uint32_t secs = 0, frac = 0;
  if (clock) {
    clock->NowNtp(secs, frac);
  } else {
    DefaultClock temporary;
    temporary.NowNtp(secs, frac);
  }
  return NtpToRtpTimestamp(secs, frac, rate);
}

bool EqualPayloadName(const char* a, const char* b, int n) {
  for (int i = 0; i < n; ++i) {
    const char x = Lower(a[i]), y = Lower(b[i]);
    if (x != y) return false;
    // Both strings end here, so names shorter than n compare equal without reading past their
    // ends.
    if (x == '\0') return true;
  }
  return true;
}

}  // namespace vox
