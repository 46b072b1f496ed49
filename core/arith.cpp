// Small arithmetic.
#include "core/arith.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

int PercentValue(int a, int b) {
  if (b == 0) return 0;
  // Computed in double, so the product cannot overflow int; the fraction is dropped: 33 percent of
  // 10 gives 3. Negative results become 0.
  double r = b * (a / 100.0);
  if (r < 0) return 0;
  return r >= 2147483647.0 ? INT_MAX : static_cast<int>(r);
}

int ParseSizeOrPercent(const char* text, int total) {
  if (!text) return 0;
  // The clamp matters where long is wider than int. Text without a leading number reads as 0.
  int n = static_cast<int>(std::clamp(std::strtol(text, nullptr, 10), static_cast<long>(INT_MIN),
                                      static_cast<long>(INT_MAX)));
  // A percent sign anywhere in the text makes the number relative: with a total of 200, "50%"
  // gives 100 and "50" gives 50.
  return std::strchr(text, '%') ? PercentValue(n, total) : n;
}

int PercentOf(int a, int b) {
  if (a == 0 || b == 0) return 0;
  double r = static_cast<double>(a) * 100.0 / b;
  if (r < 0) return 0;
  return r >= 2147483647.0 ? INT_MAX : static_cast<int>(r);
}

int ReduceByPercent(int value, int percent) {
  // Works on the magnitude, so -200 reduced by 25 gives 150. Widening before the negation keeps
  // INT_MIN from overflowing.
  long long v = value < 0 ? -static_cast<long long>(value) : value;
  long long cut = static_cast<long long>((static_cast<double>(v) / 100.0) * percent);
  long long r = v - cut;
  return static_cast<int>(std::clamp(r, static_cast<long long>(INT_MIN), static_cast<long long>(INT_MAX)));
}

int PercentBetween(int value, int low, int high) {
  if (high == low) return 0;
  // Converting before subtracting avoids int overflow. A reversed range works too: 75 between 100
  // and 0 gives 25.
  double r = (static_cast<double>(value) - low) / (static_cast<double>(high) - low) * 100.0;
  return static_cast<int>(std::clamp(r, 0.0, 100.0));
}

double PercentToDecibels(double percent) {
  if (!(percent > 0)) return 100;
  double db = 20 * std::log10(percent / 100);
  return db > 100 ? 100 : db;
}

double DecibelsToPercent(double decibels) {
  double p = std::pow(10.0, decibels / 20) * 100;
  return p < 0 ? 0 : p;
}

double RatioToDecibels(DWORD a, DWORD b) {
  // A fixed floor for silence, since the logarithm of 0 is minus infinity.
  if (a == 0) return -90;
  return 20 * std::log10(static_cast<double>(a) / b);
}

// 0 dB is the full 16-bit level, 32767; -20 dB gives about 3276.7.
double DecibelsToSample(double decibels) { return std::pow(10.0, decibels / 20) * 32767; }

DWORD NextPowerOfTwo(DWORD n) {
  // Without the upper limit p would wrap from 2^31 to 0 and the loop would never end.
  if (n == 0 || n > 0x80000000u) return 0;
  DWORD p = 1;
  while (p < n) p <<= 1;
  return p;
}

double RoundHalfAway(double x) {
  if (!(std::fabs(x) < 4503599627370496.0)) return x;  // beyond 2^52 (or NaN): unchanged
  return std::round(x);
}

BOOL IsBitSet(int n, DWORD value) {
  // Shifting a 32-bit value by a negative count or by 32 and more is undefined.
  if (n < 0 || n > 31) return FALSE;
  return (value >> n) & 1u;
}

DWORD SetBit(int n, DWORD* value, BOOL on) {
  if (!value) return 0;
  if (n >= 0 && n <= 31) {
    if (on) *value |= 1u << n;
    else *value &= ~(1u << n);
  }
  return *value;
}
