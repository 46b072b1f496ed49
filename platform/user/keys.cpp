// Keyboard state behind GetAsyncKeyState. Each key holds two bits: down, and
// went down since its last query. The tick of the last key change is the
// last input GetLastInputInfo reports.
#include <plat/clock.h>
#include <plat/errors.h>
#include <plat/testing/user.h>
#include <plat/user.h>

#include <atomic>

namespace {

constexpr unsigned kDown = 1u;
constexpr unsigned kPressedSince = 2u;
std::atomic<unsigned> g_keys[256];
std::atomic<DWORD> g_lastInput{0};

bool ValidKey(int vk) { return vk > 0 && vk < 255; }

}  // namespace

SHORT GetAsyncKeyState(int vk) {
  if (!ValidKey(vk)) return 0;
  unsigned old = g_keys[vk].fetch_and(~kPressedSince, std::memory_order_acq_rel);
  unsigned result = ((old & kDown) ? 0x8000u : 0u) | ((old & kPressedSince) ? 1u : 0u);
  return static_cast<SHORT>(result);
}

SHORT GetKeyState(int vk) {
  // Bit 15: the key is down. The query leaves the pressed-since bit alone,
  // and the synthetic keyboard has no toggle state.
  if (!ValidKey(vk)) return 0;
  return (g_keys[vk].load(std::memory_order_acquire) & kDown) != 0 ? static_cast<SHORT>(0x8000u) : 0;
}

BOOL GetLastInputInfo(LASTINPUTINFO* info) {
  if (info == nullptr || info->cbSize != sizeof(LASTINPUTINFO)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  info->dwTime = g_lastInput.load(std::memory_order_acquire);
  return TRUE;
}

namespace plat::testing {

void SetKeyDown(int vk, bool down) {
  if (!ValidKey(vk)) return;
  g_lastInput.store(GetTickCount(), std::memory_order_release);
  if (down) {
    unsigned old = g_keys[vk].fetch_or(kDown, std::memory_order_acq_rel);
    if (!(old & kDown)) g_keys[vk].fetch_or(kPressedSince, std::memory_order_acq_rel);
  } else {
    g_keys[vk].fetch_and(~kDown, std::memory_order_acq_rel);
  }
}

}  // namespace plat::testing
