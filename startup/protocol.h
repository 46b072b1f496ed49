// Protocol table and path mapping: paths that begin with a protocol name and a
// colon (loader:\img\a.png, qorhs:\Loader.html), optionally behind "qor:",
// are rewritten into real paths.
#pragma once
#include <plat/types.h>

#include <string>

// Inserts or replaces a protocol: name (without the colon, compared exactly),
// base folder, and whether mapped paths keep a leading "qor:". False for an
// empty name. This is the process's own registration (the system protocols).
BOOL RegisterProtocol(const char* base, const char* name, BOOL keepPrefix);
// Registration for settings and script: the system protocols "qorhs", "loader"
// and "system" (any case) cannot be redefined and give false.
BOOL RegisterUserProtocol(const char* base, const char* name, BOOL keepPrefix);
// Removes every protocol (start-up teardown and tests).
void ClearProtocols();
// The base folder of a protocol into out (MAX_PATH characters); false when unknown.
BOOL GetProtocolBase(const char* name, char* out, BOOL* keepPrefix);

// *path is a process-heap text of *capacity bytes; it grows when needed. The
// protocol prefix (behind an optional "qor:") is replaced by its base folder; a
// missing separator after the colon is supplied and the result is normalised.
// 1 when a protocol was found and applied.
BOOL MapProtocolPath(char** path, DWORD* capacity, BOOL expand);
// Environment expansion, protocol mapping, and the rules for relative and
// rooted paths (one leading separator: the loader folder; otherwise the base
// folder when given). 1 when a rule changed the path.
BOOL ResolveLoaderPath(char** path, DWORD* capacity, const char* baseFolder);
// The same for a text: the resolved path ("" for an empty one).
std::string ResolveLoaderPathText(const std::string& path, const char* baseFolder);
struct LLListHolder;
// Registers the direct children of the section "protocols" of a settings store
// (a property list) through ApplyProtocolSetting. A null store does nothing.
// Returns 1.
BOOL ReadProtocolSettings(LLListHolder* store);
// One child of the settings section "protocols": one pair of surrounding quotes
// is removed, the path resolved and normalised, and the protocol registered with
// keep-prefix 1; the system protocols are refused with a log line. Returns 1.
BOOL ApplyProtocolSetting(const char* name, const char* value);
