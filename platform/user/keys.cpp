// Keyboard state. The live state behind GetAsyncKeyState holds two bits a
// key: down, and went down since its last query. GetKeyState answers the
// state as the calling thread's messages have shown it: a key change that
// travels as a keyboard message reaches a thread's state when that thread
// takes the message from its queue, so a handler of one key sees the other
// keys as they were when that key was pressed, however far the live state
// has moved on. A change made without a message (the test hook, input that
// reached no window) is seen by every thread at once.
//
// Every change bears a stamp from one counter (the stamp times two, plus one
// when the key went down); a thread's answer is the later of the key's last
// change without a message and the last change it took from its queue. The
// tick of the last key change is the last input GetLastInputInfo reports.
#include <plat/clock.h>
#include <plat/errors.h>
#include <plat/testing/user.h>
#include <plat/user.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "platform/user/user_internal.h"

namespace {

constexpr unsigned kDown = 1u;
constexpr unsigned kPressedSince = 2u;
std::atomic<unsigned> g_keys[256];
std::atomic<DWORD> g_lastInput{0};
std::atomic<uint64_t> g_stamps{0};
// Per key: the last change made without a message.
std::atomic<uint64_t> g_unqueued[256];
// Per key: the last change this thread took from its queue.
thread_local uint64_t t_taken[256];

uint64_t NextStamp(bool down) {
  return ((g_stamps.fetch_add(1, std::memory_order_relaxed) + 1) << 1) | (down ? 1u : 0u);
}

// The live state: down, and pressed since the last query on a new press.
void SetLive(int vk, bool down) {
  g_lastInput.store(GetTickCount(), std::memory_order_release);
  if (down) {
    unsigned old = g_keys[vk].fetch_or(kDown, std::memory_order_acq_rel);
    if (!(old & kDown)) g_keys[vk].fetch_or(kPressedSince, std::memory_order_acq_rel);
  } else {
    g_keys[vk].fetch_and(~kDown, std::memory_order_acq_rel);
  }
}

// Keeps the later of the stored change and this one.
void KeepLater(std::atomic<uint64_t>& slot, uint64_t stamp) {
  uint64_t old = slot.load(std::memory_order_acquire);
  while (old < stamp && !slot.compare_exchange_weak(old, stamp, std::memory_order_acq_rel)) {
  }
}

bool ValidKey(int vk) { return vk > 0 && vk < 255; }

// Virtual key -> set-1 scan code of a US keyboard.
struct ScanEntry {
  BYTE vk;
  BYTE scan;
};
constexpr ScanEntry kScanCodes[] = {
    {0x08, 0x0E}, {0x09, 0x0F}, {0x0D, 0x1C}, {0x10, 0x2A}, {0x11, 0x1D}, {0x12, 0x38}, {0x13, 0x45},
    {0x14, 0x3A}, {0x1B, 0x01}, {0x20, 0x39}, {0x21, 0x49}, {0x22, 0x51}, {0x23, 0x4F}, {0x24, 0x47},
    {0x25, 0x4B}, {0x26, 0x48}, {0x27, 0x4D}, {0x28, 0x50}, {0x2D, 0x52}, {0x2E, 0x53}, {'0', 0x0B},
    {'1', 0x02}, {'2', 0x03}, {'3', 0x04}, {'4', 0x05}, {'5', 0x06}, {'6', 0x07}, {'7', 0x08},
    {'8', 0x09}, {'9', 0x0A}, {'A', 0x1E}, {'B', 0x30}, {'C', 0x2E}, {'D', 0x20}, {'E', 0x12},
    {'F', 0x21}, {'G', 0x22}, {'H', 0x23}, {'I', 0x17}, {'J', 0x24}, {'K', 0x25}, {'L', 0x26},
    {'M', 0x32}, {'N', 0x31}, {'O', 0x18}, {'P', 0x19}, {'Q', 0x10}, {'R', 0x13}, {'S', 0x1F},
    {'T', 0x14}, {'U', 0x16}, {'V', 0x2F}, {'W', 0x11}, {'X', 0x2D}, {'Y', 0x15}, {'Z', 0x2C},
    {0x70, 0x3B}, {0x71, 0x3C}, {0x72, 0x3D}, {0x73, 0x3E}, {0x74, 0x3F}, {0x75, 0x40}, {0x76, 0x41},
    {0x77, 0x42}, {0x78, 0x43}, {0x79, 0x44}, {0x7A, 0x57}, {0x7B, 0x58},
};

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
  const uint64_t state = std::max(g_unqueued[vk].load(std::memory_order_acquire), t_taken[vk]);
  return (state & 1u) != 0 ? static_cast<SHORT>(0x8000u) : 0;
}

BOOL GetLastInputInfo(LASTINPUTINFO* info) {
  if (info == nullptr || info->cbSize != sizeof(LASTINPUTINFO)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  info->dwTime = g_lastInput.load(std::memory_order_acquire);
  return TRUE;
}

void plat::user::detail::LiveKey(int vk, bool down) {
  if (ValidKey(vk)) SetLive(vk, down);
}

void plat::user::detail::NoteUserInput() { g_lastInput.store(GetTickCount(), std::memory_order_release); }

namespace plat::testing {

void SetKeyDown(int vk, bool down) {
  if (!ValidKey(vk)) return;
  SetLive(vk, down);
  KeepLater(g_unqueued[vk], NextStamp(down));
}

}  // namespace plat::testing

namespace plat::user::detail {

uint64_t KeyChange(int vk, bool down) {
  if (!ValidKey(vk)) return 0;
  SetLive(vk, down);
  return NextStamp(down);
}

void KeyChangeUnqueued(int vk, uint64_t stamp) {
  if (ValidKey(vk) && stamp != 0) KeepLater(g_unqueued[vk], stamp);
}

void KeyChangeTaken(int vk, uint64_t stamp) {
  if (ValidKey(vk) && stamp != 0) t_taken[vk] = std::max(t_taken[vk], stamp);
}

bool KeyDownNow(int vk) { return ValidKey(vk) && (g_keys[vk].load(std::memory_order_acquire) & kDown) != 0; }

}  // namespace plat::user::detail

UINT MapVirtualKeyA(UINT code, UINT mapType) {
  for (const ScanEntry& e : kScanCodes) {
    if (mapType == MAPVK_VK_TO_VSC && e.vk == code) return e.scan;
    if (mapType == MAPVK_VSC_TO_VK && e.scan == code) return e.vk;
  }
  return 0;
}
