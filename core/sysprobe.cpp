// System probes: OS version, banner, version tag and the random seed.
#include "core/sysprobe.h"

#include "core/identity.h"

#include <plat/clock.h>
#include <plat/codepage.h>
#include <plat/rand.h>
#include <plat/thread.h>

#include <sys/utsname.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

void QueryOsVersion(OsVersionInfo* info) {
  std::memset(info, 0, sizeof *info);
  info->platformId = 2;
  struct utsname u;
  if (uname(&u) != 0) return;
  unsigned a = 0, b = 0, c = 0;
  std::sscanf(u.release, "%u.%u.%u", &a, &b, &c);
  info->major = a;
  info->minor = b;
  info->build = c;
  std::snprintf(info->servicePack, sizeof info->servicePack, "%s %s", u.sysname, u.release);
}

BOOL IsWindowsVistaOrLater() {
  OsVersionInfo v;
  QueryOsVersion(&v);
  return v.platformId == 2 && v.major > 5;
}

BOOL IsWindowsXPOrLater() {
  OsVersionInfo v;
  QueryOsVersion(&v);
  return v.platformId == 2 && v.major > 4;
}

size_t FormatVersionBanner(char* buffer, size_t size) {
  if (!buffer || !size) return 0;
  OsVersionInfo v;
  QueryOsVersion(&v);
  int n = std::snprintf(buffer, size,
                        "QORHS Version: %u.%u.%u - QOR Version: %u.%u - Windows version: %d.%d.%d.%d (%s) - Code "
                        "Page: %d",
                        kQORHSVersionMajor, kQORHSVersionMinor, kQORHSVersionBuild, kQORVersionMajor, kQORVersionMinor,
                        static_cast<int>(v.major), static_cast<int>(v.minor), static_cast<int>(v.build),
                        static_cast<int>(v.platformId), v.servicePack, static_cast<int>(GetACP()));
  if (n < 0) return 0;
  return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

BOOL GetVersionTag(char* tag, size_t size, const char* configured, DWORD publisherId, DWORD applicationId,
                   DWORD applicationPlatformId) {
  if (!tag || !size) return 0;
  if (configured && *configured) {
    std::snprintf(tag, size, "%s", configured);
  }
  if (!tag[0]) {
    std::snprintf(tag, size, ".QOR{%04X.%04X.%04X.%04X}", static_cast<unsigned>(publisherId), 0u,
                  static_cast<unsigned>(applicationId), static_cast<unsigned>(applicationPlatformId));
  }
  return 1;
}

int GenerateRandomSeed(const char* text) {
  uint32_t h = 0;
  char ticks[16];
  std::snprintf(ticks, sizeof ticks, "%u", static_cast<unsigned>(GetTickCount()));
  auto mix = [&h](const char* s) {
    for (; *s; ++s) h = (h + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*s)))) * 31u + 1u;
  };
  mix(ticks);
  if (text) mix(text);
  uint32_t seed = static_cast<uint32_t>(GetCurrentProcessId()) + h * 31u + 1u;
  plat::srand(seed);
  uint32_t r = seed;
  uint32_t i = 0;
  while ((r >> 16) > i) {
    r = static_cast<uint32_t>(plat::rand());
    ++i;
    r = r * static_cast<uint32_t>(plat::rand());
  }
  return static_cast<int>(r);
}

int SeedRandomFromInstance(const char* classGuidText) {
  static std::mutex lock;
  static std::string buffer;
  char user[256] = {};
  char domain[256] = {};
  GetProcessOwnerAccount(user, sizeof user, domain, sizeof domain);
  OsVersionInfo v;
  QueryOsVersion(&v);
  char version[200];
  std::snprintf(version, sizeof version, "%d.%d.%d.%d.%s", static_cast<int>(v.major), static_cast<int>(v.minor),
                static_cast<int>(v.build), static_cast<int>(v.platformId), v.servicePack);
  std::lock_guard<std::mutex> g(lock);
  buffer = user;
  buffer += std::to_string(GetCurrentProcessId());
  buffer += classGuidText ? classGuidText : "";
  buffer += version;
  return GenerateRandomSeed(buffer.c_str());
}

int SeedRandom() { return GenerateRandomSeed(""); }
