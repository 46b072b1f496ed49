/*
 * Translates a wave device number into a position in the Core Audio endpoint list by comparing
 * endpoint ID strings. The wave driver is asked for the ID text of the device, then the active
 * endpoints of the same direction are walked until one carries the same ID. Both public functions
 * go through Map and differ only in the direction they pass. Nothing is cached, so a result holds
 * only while the set of active endpoints stays the same, and a failure at any required step gives
 * the same -1 as no match.
 */
#include "sip/wave_endpoint_map.h"

#include <plat/coreaudio.h>
#include <plat/heap.h>
#include <plat/wave.h>

#include <vector>

namespace {

// Folds only the ASCII letters; any other character must match exactly.
WCHAR Lower(WCHAR c) { return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c - u'A' + u'a') : c; }

// The last comparison is true only when both strings ended together, so "abc" does not match
// "abcd".
bool SameNoCase(const WCHAR* a, const WCHAR* b) {
  for (; *a && *b; ++a, ++b)
    if (Lower(*a) != Lower(*b)) return false;
  return *a == *b;
}

int32_t Map(int32_t waveIndex, bool capture) {
  auto message = [&](UINT msg, DWORD_PTR p1, DWORD_PTR p2) {
    // The device number travels in the handle argument. Going through uint32_t widens -1 to
    // 0xFFFFFFFF instead of filling all 64 bits.
    const uintptr_t device = static_cast<uintptr_t>(static_cast<uint32_t>(waveIndex));
    return capture ? waveInMessage(reinterpret_cast<HWAVEIN>(device), msg, p1, p2)
                   : waveOutMessage(reinterpret_cast<HWAVEOUT>(device), msg, p1, p2);
  };
  ULONG size = 0;
  if (message(DRV_QUERYFUNCTIONINSTANCEIDSIZE, reinterpret_cast<DWORD_PTR>(&size), 0) != MMSYSERR_NOERROR) return -1;
  // Two bytes more than asked keep the text terminated.
  std::vector<WCHAR> id(size / sizeof(WCHAR) + 1, 0);
  if (message(DRV_QUERYFUNCTIONINSTANCEID, reinterpret_cast<DWORD_PTR>(id.data()), size) != MMSYSERR_NOERROR)
    return -1;
  plat::audio::RegisterCoreAudioClasses();
  IMMDeviceEnumerator* enumerator = nullptr;
  if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                              reinterpret_cast<void**>(&enumerator))) ||
      !enumerator)
    return -1;
  int32_t found = -1;
  IMMDeviceCollection* devices = nullptr;
  if (SUCCEEDED(enumerator->EnumAudioEndpoints(capture ? eCapture : eRender, DEVICE_STATE_ACTIVE, &devices)) &&
      devices) {
    // Stays 0 if GetCount fails, and the loop is then skipped.
    UINT count = 0;
    devices->GetCount(&count);
    for (UINT i = 0; i < count && found < 0; ++i) {
      IMMDevice* device = nullptr;
      // A skipped entry still uses up its index, so the result remains a position in the full
      // collection.
      if (FAILED(devices->Item(i, &device)) || !device) continue;
      LPWSTR endpoint = nullptr;
      if (SUCCEEDED(device->GetId(&endpoint)) && endpoint) {
        if (SameNoCase(endpoint, id.data())) found = static_cast<int32_t>(i);
        // GetId allocates the string and leaves it to the caller to free.
        CoTaskMemFree(endpoint);
      }
      device->Release();
    }
    devices->Release();
  }
  enumerator->Release();
  return found;
}

}  // namespace

int32_t WaveOutToEndpointIndex(int32_t waveIndex) { return Map(waveIndex, false); }
int32_t WaveInToEndpointIndex(int32_t waveIndex) { return Map(waveIndex, true); }
