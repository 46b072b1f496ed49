// System probes: the operating-system version as the container sees it, the
// version banner of the log, the version tag that names the application
// instance, and the random seed.
#pragma once
#include <plat/module.h>
#include <plat/process.h>
#include <plat/registry.h>
#include <plat/types.h>

#include <cstddef>

// The container and object-model versions shown in the banner.
constexpr unsigned kQORHSVersionMajor = 3, kQORHSVersionMinor = 7, kQORHSVersionBuild = 132;
constexpr unsigned kQORVersionMajor = 2, kQORVersionMinor = 5;

// What the system reports about itself: the fields the container reads of
// GetVersionEx (major, minor, build, platform id, service-pack text).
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
// GenerateRandomSeed of "user name (GetUserName), process id, class GUID text,
// version text ("%d.%d.%d.%d.%s")", kept in a process-wide buffer.
int SeedRandomFromInstance(const char* classGuidText);
// GenerateRandomSeed of an empty text.
int SeedRandom();

// Loads the optional system entry points of the start-up table (every module,
// then every entry point; a missing module or required entry ends with 0).
// Start-up fails with 0x80000004 on 0.
BOOL LoadDynamicAPIs();
// Frees every module LoadDynamicAPIs loaded; returns 1.
BOOL FreeDynamicAPIs();
// An entry point LoadDynamicAPIs found, by name; null when absent or not loaded.
FARPROC GetDynamicAPI(const char* name);
// The "Version" of HKEY_LOCAL_MACHINE\Software\Microsoft\Internet Explorer
// ("%d.%d.%d.%d"): 0 below 5, or for 5 with a minor version other than 50;
// 1 otherwise, and also when the key or value cannot be read or parsed.
BOOL CheckIEVersion();

// Deletes the key and everything below it (first sub-key first, until none is
// left); 0 or the failing system error (a missing key: 2).
LONG RegDeleteKeyRecursive(HKEY root, const char* subKey);
// REG_SZ of text with its length without the terminator.
LONG RegSetString(HKEY key, const char* valueName, const char* text);

// The process enumerator: the PSAPI or Toolhelp entry points and their
// modules. The walk over the processes belongs to the script system group.
struct ProcessEnumerator {
  DWORD (*getModuleFileNameEx)(HANDLE, HMODULE, LPSTR, DWORD);
  BOOL (*enumProcessModules)(HANDLE, HMODULE*, DWORD, LPDWORD);
  BOOL (*enumProcesses)(DWORD*, DWORD, LPDWORD);
  BOOL (*getModuleInformation)(HANDLE, HMODULE, MODULEINFO*, DWORD);
  HANDLE (*createSnapshot)(DWORD, DWORD);
  BOOL (*process32First)(HANDLE, PROCESSENTRY32*);
  BOOL (*process32Next)(HANDLE, PROCESSENTRY32*);
  BOOL (*module32First)(HANDLE, MODULEENTRY32*);
  BOOL (*module32Next)(HANDLE, MODULEENTRY32*);
  HMODULE psapi;
  HMODULE kernel32;
  BOOL psapiLoaded;
  BOOL toolhelpLoaded;
  int state;   // 0 ready, 1 failed to load
  void* list;  // the enumeration list (a heap block), freed by ProcessEnumFree
};
// PSAPI on NT 5 or later, else Toolhelp; state 0 and 1 on success, state 1
// and 0 otherwise. e is a zero-filled heap record (HeapAlloc).
BOOL ProcessEnumInit(ProcessEnumerator* e);
// Each loader frees its module again when an entry point is missing.
BOOL ProcessEnumLoadPSAPI(ProcessEnumerator* e);
BOOL ProcessEnumLoadToolhelp(ProcessEnumerator* e);
// Frees the modules whose loaded flag is set.
void ProcessEnumFreeModules(ProcessEnumerator* e);
// Clears the loaded flags and the state.
void ProcessEnumClear(ProcessEnumerator* e);
// Frees the enumeration list and the record.
void ProcessEnumFree(ProcessEnumerator* e);
