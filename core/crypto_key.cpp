// Built-in key setting and the default package key.
#include "core/crypto_key.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// The default built-in key, masked byte by byte; unmasked into the caller's
// buffer only when needed.
constexpr unsigned char kBuiltInMasked[48] = {
    0xF1, 0xB3, 0xE8, 0xDF, 0x6B, 0x7A, 0x3E, 0x42, 0xFB, 0x8B, 0x9F, 0x81, 0x38, 0x4A, 0x41, 0x7C,
    0x3D, 0xF1, 0x9B, 0x9B, 0x99, 0x3E, 0x6D, 0x33, 0x1D, 0x31, 0xF3, 0x82, 0x88, 0x88, 0x3A, 0x6A,
    0x22, 0x51, 0x35, 0xED, 0x8C, 0x80, 0x92, 0x20, 0x7F, 0x3F, 0x41, 0xC1, 0xC8, 0x9B, 0x94, 0x90};

// Built on first use, so a call made while other files' statics are still being constructed finds
// a ready mutex. It guards g_setting; the password source is atomic instead.
std::mutex& SettingLock() {
  static std::mutex m;
  return m;
}
char g_setting[kKeyTextSize];  // empty: the default
std::atomic<PackagePasswordSource> g_passwordSource{nullptr};

void BuildDefault(char* out) {
  // The mask depends on the byte's position and wraps at 8 bits, so table and formula must change
  // together.
  for (unsigned i = 0; i < sizeof kBuiltInMasked; ++i)
    out[i] = static_cast<char>(kBuiltInMasked[i] ^ ((0xA5 + 29 * i) & 0xFF));
  out[sizeof kBuiltInMasked] = 0;
}

}  // namespace

void WipeKeyText(char* keyText, DWORD size) {
  volatile char* p = keyText;
  while (size--) *p++ = 0;
}

BOOL SetBuiltInKeySetting(const char* text) {
  size_t len = text ? std::strlen(text) : 0;
  if (len > kKeyTextMax) return 0;
  std::lock_guard<std::mutex> g(SettingLock());
  // The whole buffer is cleared first: the copy brings no terminator, and a shorter text would
  // leave the tail of the longer one before it.
  WipeKeyText(g_setting, kKeyTextSize);
  if (len) std::memcpy(g_setting, text, len);
  return 1;
}

BOOL GetBuiltInKeyText(char* out) {
  std::lock_guard<std::mutex> g(SettingLock());
  if (g_setting[0])
    std::memcpy(out, g_setting, kKeyTextSize);
  else
    BuildDefault(out);
  return 1;
}

void SetPackagePasswordSource(PackagePasswordSource source) { g_passwordSource.store(source); }

BOOL GetDefaultPackageKey(char* out, BOOL builtInOnly) {
  if (!builtInOnly) {
    // Loaded once, so the null test and the call use the same function even if another thread
    // installs a new source in between.
    PackagePasswordSource source = g_passwordSource.load();
    const char* password = source ? source() : nullptr;
    if (password && password[0]) {
      // Stops at 64 characters, which leaves room for the terminator in out.
      size_t len = strnlen(password, kKeyTextMax);
      std::memcpy(out, password, len);
      out[len] = 0;
      return 1;
    }
  }
  return GetBuiltInKeyText(out);
}
