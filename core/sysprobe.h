// System probes: the operating-system version as the container sees it, the
// version banner of the log, the version tag that names the application
// instance, and the random seed.
#pragma once
#include <plat/types.h>

#include <cstddef>

// The container and object-model versions shown in the banner.
constexpr unsigned kQORHSVersionMajor = 3, kQORHSVersionMinor = 7, kQORHSVersionBuild = 132;
constexpr unsigned kQORVersionMajor = 2, kQORVersionMinor = 5;

// What the system reports about itself (the fields the container reads of
// GetVersionEx). This platform has no GetVersionEx: the answer is made here
// from uname: major, minor and build from the kernel release, the NT
// platform id (2) and the system name and release as the service-pack text.
struct OsVersionInfo {
  DWORD major;
  DWORD minor;
  DWORD build;
  DWORD platformId;
  char servicePack[160];
};
void QueryOsVersion(OsVersionInfo* info);

// NT platform and a major version above 5 (Vista) / above 4 (XP).
BOOL IsWindowsVistaOrLater();
BOOL IsWindowsXPOrLater();

// "QORHS Version: %u.%u.%u - QOR Version: %u.%u - Windows version:
// %d.%d.%d.%d (%s) - Code Page: %d" into buffer (size bytes, cut to fit).
// Returns the length written.
size_t FormatVersionBanner(char* buffer, size_t size);

// The tag that names the application instance: the configured tag when one
// is given, else ".QOR{%04X.%04X.%04X.%04X}" of the publisher id, 0, the
// application id and its platform id. tag holds size bytes; an already
// filled tag is kept. Returns 1.
BOOL GetVersionTag(char* tag, size_t size, const char* configured, DWORD publisherId, DWORD applicationId,
                   DWORD applicationPlatformId);

// Seeds the per-thread generator from the tick count, the process id and a
// text, and returns a value drawn from it. The result is guessable by anyone
// who knows the tick count and process id: it is used for ordinary
// randomness only (ids, jitter), never for keys, tokens, nonces or anything
// a peer must not guess.
int GenerateRandomSeed(const char* text);
// GenerateRandomSeed of "user name, process id, class GUID text, version
// text ("%d.%d.%d.%d.%s")", kept in a process-wide buffer.
int SeedRandomFromInstance(const char* classGuidText);
// GenerateRandomSeed of an empty text.
int SeedRandom();
