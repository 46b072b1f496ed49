// Icons read from an executable's appended resources.
#include <plat/module.h>
#include <plat/path.h>
#include <plat/crt.h>
#include <plat/resource.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/user/user_internal.h"

#ifndef ERROR_INVALID_ICON_HANDLE
// Turns an executable's main icon group into process-wide icon handles. ExtractIconExA finds the
// group, PickImage chooses one image for each wanted size, and NewIcon stores a copy in a table
// under a fresh number that serves as the handle. IconImage reads an entry back and DestroyIcon
// removes it. The table and its counter share one mutex, and since entries own their bytes, a
// handle outlives the module it was read from.
#define ERROR_INVALID_ICON_HANDLE 1402u
#endif

namespace {

struct IconRecord {
  int width;
  int height;
  std::string bytes;  // the RT_ICON image; empty for the generic icon
};

std::mutex g_iconMutex;
std::map<uintptr_t, IconRecord> g_icons;
// Starts at 1 so that no icon gets the null handle, and only grows, so a destroyed handle's number
// isn't given to a later icon.
uintptr_t g_nextIcon = 1;

HICON NewIcon(IconRecord record) {
  std::lock_guard<std::mutex> lock(g_iconMutex);
  uintptr_t id = g_nextIcon++;
  g_icons.emplace(id, std::move(record));
  return reinterpret_cast<HICON>(id);
}

constexpr const char* kMainGroup = "QORHS_MAIN";
constexpr DWORD kGroupHeader = 6;
constexpr DWORD kGroupEntry = 14;

WORD ReadWord(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }

// The group entry whose width is nearest to the wanted size (a width byte of
// 0 means 256); the image bytes of that entry, when the resources have them.
bool PickImage(HMODULE module, const BYTE* group, DWORD size, int want, IconRecord* out) {
  // The size is tested before the count at offset 4 is read, so a short resource is refused rather
  // than overrun.
  if (size < kGroupHeader || ReadWord(group + 2) != 1) return false;
  DWORD count = ReadWord(group + 4);
  // The whole entry table must fit: 3 entries need 6 + 3 * 14 = 48 bytes. A 16-bit count can't
  // overflow the DWORD product.
  if (count == 0 || kGroupHeader + count * kGroupEntry > size) return false;
  const BYTE* best = nullptr;
  int bestDistance = 0;
  for (DWORD i = 0; i < count; ++i) {
    const BYTE* e = group + kGroupHeader + i * kGroupEntry;
    int width = e[0] == 0 ? 256 : e[0];
    int distance = width > want ? width - want : want - width;
    // Strictly less, so the earlier entry wins a tie: for 32 wanted, widths 24 and 40 are both 8
    // away and the first listed stays.
    if (best == nullptr || distance < bestDistance) {
      best = e;
      bestDistance = distance;
    }
  }
  // Written before the image is looked up, so a false return can leave the entry's size in the
  // record; the caller resets it.
  out->width = best[0] == 0 ? 256 : best[0];
  out->height = best[1] == 0 ? 256 : best[1];
  WORD id = ReadWord(best + 12);
  HRSRC image = FindResourceA(module, MAKEINTRESOURCEA(id), RT_ICON);
  if (image == nullptr) return false;
  const void* data = LockResource(LoadResource(module, image));
  DWORD length = SizeofResource(module, image);
  if (data == nullptr || length == 0) return false;
  out->bytes.assign(static_cast<const char*>(data), length);
  return true;
}

bool SameFile(const char* a, const char* b) {
  char fullA[1024] = "";
  char fullB[1024] = "";
  if (GetFullPathNameA(a, sizeof fullA, fullA, nullptr) == 0) return false;
  if (GetFullPathNameA(b, sizeof fullB, fullB, nullptr) == 0) return false;
  return lstrcmpiA(fullA, fullB) == 0;
}

}  // namespace

UINT ExtractIconExA(LPCSTR file, int index, HICON* large, HICON* small, UINT icons) {
  if (file == nullptr) return 0;
  // The count query is answered without opening the file.
  if (index == -1 && large == nullptr && small == nullptr) return 1;
  if (index != 0 || icons == 0 || (large == nullptr && small == nullptr)) return 0;
  char self[1024] = "";
  GetModuleFileNameA(nullptr, self, sizeof self);
  HMODULE module = nullptr;
  bool own = SameFile(file, self);
  // For the running program the module stays null, which FindResourceA takes as the calling
  // process's executable, and there is nothing to free later.
  if (!own) module = LoadLibraryExA(file, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  const BYTE* group = nullptr;
  DWORD groupSize = 0;
  if (own || module != nullptr) {
    if (HRSRC found = FindResourceA(module, kMainGroup, RT_GROUP_ICON)) {
      group = static_cast<const BYTE*>(LockResource(LoadResource(module, found)));
      groupSize = SizeofResource(module, found);
    }
  }
  auto make = [&](int want) {
    IconRecord record{want, want, {}};
    // A file that can't be loaded, or lacks a usable group or image, still yields a handle: a
    // generic icon of the wanted size with no bytes.
    if (group == nullptr || !PickImage(module, group, groupSize, want, &record)) record = IconRecord{want, want, {}};
    return NewIcon(std::move(record));
  };
  if (large != nullptr) *large = make(32);
  if (small != nullptr) *small = make(16);
  // Only after both icons are made, because group and the image data point into the loaded module.
  if (module != nullptr) FreeLibrary(module);
  return 1;
}

BOOL DestroyIcon(HICON icon) {
  std::lock_guard<std::mutex> lock(g_iconMutex);
  if (g_icons.erase(reinterpret_cast<uintptr_t>(icon)) == 0) {
    SetLastError(ERROR_INVALID_ICON_HANDLE);
    return FALSE;
  }
  return TRUE;
}

namespace plat::user {

bool IconImage(HICON icon, int* width, int* height, std::string* bytes) {
  std::lock_guard<std::mutex> lock(g_iconMutex);
  auto it = g_icons.find(reinterpret_cast<uintptr_t>(icon));
  if (it == g_icons.end()) return false;
  if (width != nullptr) *width = it->second.width;
  if (height != nullptr) *height = it->second.height;
  // Copied under the lock, so the caller's bytes survive a later DestroyIcon.
  if (bytes != nullptr) *bytes = it->second.bytes;
  return true;
}

}  // namespace plat::user
