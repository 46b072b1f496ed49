/*
 * Builds a one-line description of the running Windows version and writes it to the trace when the
 * utility is initialised. The text is put together as wide characters in a fixed buffer, from the
 * version, service pack, build number and processor type, and is then converted to UTF-8 for the
 * caller. A failure to get a description does not make Init fail.
 */
#include "engine/device/audio_device_utility.h"

#include <plat/codepage.h>
#include <plat/module.h>
#include <plat/sysinfo.h>

#include <cstdio>
#include <cstring>

#include "engine/voice/trace.h"

namespace vox {

AudioDeviceUtilityWindows::AudioDeviceUtilityWindows(int32_t id) : id_(id) {
  Trace::Write(kTraceMemory, kTraceAudioDevice, id_, "%s created",
               "vox::AudioDeviceUtilityWindows::AudioDeviceUtilityWindows");
}

AudioDeviceUtilityWindows::~AudioDeviceUtilityWindows() {
  Trace::Write(kTraceMemory, kTraceAudioDevice, id_, "%s destroyed",
               "vox::AudioDeviceUtilityWindows::~AudioDeviceUtilityWindows");
}

namespace {

constexpr size_t kMaxChars = 256;

// Appends ASCII text to a wide string of at most kMaxChars characters.
void Append(WCHAR* s, size_t& len, const char* text) {
  // One place is kept for the terminator, so at most 255 characters are stored and longer text is
  // cut without notice.
  for (; *text && len + 1 < kMaxChars; ++text) s[len++] = static_cast<WCHAR>(*text);
  s[len] = 0;
}
void AppendWide(WCHAR* s, size_t& len, const WCHAR* text) {
  for (; *text && len + 1 < kMaxChars; ++text) s[len++] = *text;
  s[len] = 0;
}

bool BuildWide(WCHAR* s) {
  size_t len = 0;
  s[0] = 0;
  OSVERSIONINFOEXW v;
  std::memset(&v, 0, sizeof v);
  // GetVersionExW uses this size to tell which structure it was given, and fails when it is not
  // set.
  v.dwOSVersionInfoSize = sizeof v;
  if (!GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&v))) return false;
  if (v.dwPlatformId != VER_PLATFORM_WIN32_NT || v.dwMajorVersion < 5) return false;
  Append(s, len, "Microsoft ");
  const bool workstation = v.wProductType == VER_NT_WORKSTATION;
  // A version without an entry adds no name. Windows 7 with a service pack on a 64-bit processor
  // gives "Microsoft Windows 7  Service Pack 1 (build 7601), 64-bit", with two spaces because the
  // name already ends in one.
  if (v.dwMajorVersion == 6) {
    if (v.dwMinorVersion == 0) Append(s, len, workstation ? "Windows Vista " : "Windows Server 2008 ");
    if (v.dwMinorVersion == 1) Append(s, len, workstation ? "Windows 7 " : "Windows Server 2008 R2 ");
  } else if (v.dwMajorVersion == 5) {
    if (v.dwMinorVersion == 2) {
      Append(s, len, "Windows Server 2003");
    } else if (v.dwMinorVersion == 1) {
      Append(s, len, "Windows XP ");
      Append(s, len, (v.wSuiteMask & 0x200) ? "Home Edition" : "Professional");
    } else if (v.dwMinorVersion == 0) {
      Append(s, len, "Windows 2000 ");
      if (workstation)
        Append(s, len, "Professional");
      else if (v.wSuiteMask & 0x80)
        Append(s, len, "Datacenter Server");
      else if (v.wSuiteMask & 0x2)
        Append(s, len, "Advanced Server");
      else
        Append(s, len, "Server");
    }
  }
  if (v.szCSDVersion[0]) {
    Append(s, len, " ");
    AppendWide(s, len, v.szCSDVersion);
  }
  char build[32];
  std::snprintf(build, sizeof build, " (build %d)", static_cast<int>(v.dwBuildNumber));
  Append(s, len, build);

  SYSTEM_INFO si;
  std::memset(&si, 0, sizeof si);
  using NativeInfoFn = void (*)(LPSYSTEM_INFO);
  auto native = reinterpret_cast<NativeInfoFn>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "GetNativeSystemInfo"));
  if (native)
    native(&si);
  else
    GetSystemInfo(&si);
  if (v.dwMajorVersion >= 6) {
    if (si.wProcessorArchitecture == 9 || si.wProcessorArchitecture == 6)
      Append(s, len, ", 64-bit");
    else if (si.wProcessorArchitecture == 0)
      Append(s, len, ", 32-bit");
  }
  return true;
}

}  // namespace

bool AudioDeviceUtilityWindows::OsDescription(char* out, size_t size) {
  WCHAR wide[kMaxChars];
  if (!out || size == 0 || !BuildWide(wide)) return false;
  // The length of -1 makes the conversion include the terminator. If it fails, for instance
  // because out is too small, a fixed text cut to size replaces the result and the answer is still
  // true.
  int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, static_cast<int>(size), nullptr, nullptr);
  if (n <= 0) std::snprintf(out, size, "%s", "Could not get OS info");
  return true;
}

int32_t AudioDeviceUtilityWindows::Init() {
  char text[kMaxChars];
  if (OsDescription(text, sizeof text)) Trace::Write(kTraceStateInfo, kTraceAudioDevice, id_, "  OS info: %s", text);
  return 0;
}

}  // namespace vox
