// The settings file: the keys of the process's ".def" file and of the
// loader's definitions, read into the process-wide settings records.
#pragma once
#include <plat/types.h>

#include <cstddef>

struct LLListHolder;

// The process's own ".def" store (null until start-up parsed it); the
// command-line reader consults its "arguments.<name>" keys. The store is not
// owned here: the caller keeps its reference.
LLListHolder* ProcessDefinitionStore();
void SetProcessDefinitionStore(LLListHolder* store);

struct QORStartupSettings {
  char logPath[MAX_PATH + 1];     // the log option's value; log.name replaces it
  LONG logEnabled;                // log on; log.enable overrides when present
  LONG logEnableGiven;            // log.enable is present (it then decides, whatever the option said)
  LONG logIgnoreErrors;           // a log that cannot be opened does not stop start-up
  char coreScript[MAX_PATH + 1];  // qorhs.core script
};

struct QORApplicationSettings {
  char loader[4096];
  char name[1024];
  char version[512];
  LONG id;
  LONG platformId;
  LONG imageId;
  char icon[1024];
  char audioLayer[260];
  LONG vfsRawAccess;
  LONG memoryManagement;
  LONG memoryMaxPerContainer;
  LONG memoryRecycleInterval;
  char publisherName[1024];
  char publisherAlias[512];
  LONG publisherId;
  char publisherDescription[8192];
  char dnsProbeName[256];    // network.dns probe: the domain the internet check asks under (empty: a root server's)
  char monitorHosts[1024];   // network.monitor hosts: the hosts a host monitor pings when it names none, comma-separated
                             // (empty: the built-in list)
  char webSocketOrigins[2048];  // network.websocket origins: web origins a WebSocket server takes, comma-separated
};

struct QORPackageSettings {
  char password[65];  // a secret: never logged; WipePackageSettings clears it
  LONG compress;
  LONG encrypt;
  char manifest[261];
};

// The process-wide records (zero-filled at start, memory defaults 32768 and -1).
QORStartupSettings* StartupSettings();
QORApplicationSettings* ApplicationSettings();
// Back to the start values (tests).
void ResetSettings();

// The application name derived from the executable's file name (without
// folder and extension), into out of size bytes.
void GetExecutableApplicationName(char* out, size_t size);

// arguments (replaces the working command line), the log keys, the core
// script. A null store changes nothing. Returns 1.
LONG ReadStartupSettings(LLListHolder* store);
// The application keys, vfs, memory and publisher keys, the user macros, the
// language and the protocols. A null store sets the name derived from the
// executable and the version "0.0.0000.0000 en-US (DEBUG)". Returns 1.
LONG ReadApplicationSettings(LLListHolder* store);
// The package keys (password, compress, encrypt, manifest); nothing is logged.
void ReadPackageSettings(LLListHolder* store, QORPackageSettings* out);
// Overwrites the whole record with zeros.
void WipePackageSettings(QORPackageSettings* settings);

// A ".def" path value: one pair of surrounding quotes removed, resolved
// against the executable's folder, quotes removed again, normalised; into out
// of size bytes. False when the value is empty.
BOOL ResolveSettingsPath(const char* value, char* out, size_t size);

// Whether the log may be opened with truncation at path: true when nothing is
// there, the file is empty, or its first line is the start or restart mark of
// a log this program wrote; false for any other file or a folder.
BOOL IsLogFileSafeToTruncate(const char* path);
