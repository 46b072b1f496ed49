// The registry: one SQLite database per user ($XDG_CONFIG_HOME/qorhs/
// registry.sqlite, or the file $QORHS_REGISTRY names; ":memory:" keeps it in
// the process). Nothing touches a real machine setting; HKEY_LOCAL_MACHINE is
// part of the same per-user store. Registry functions return the Windows
// error number instead of setting the last error.
//
// Key and value names ignore ASCII case and keep the case first written; '\'
// separates key levels (empty levels are skipped); '/' is an ordinary
// character. Access masks are recorded; a key opened with a mask that lacks
// KEY_SET_VALUE refuses value changes (ERROR_ACCESS_DENIED), while a key
// opened with no mask at all takes them.
#pragma once
#include <plat/types.h>

#include <string>

using LSTATUS = LONG;
using REGSAM = DWORD;
using PHKEY = HKEY*;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003u)))
#define HKEY_PERFORMANCE_DATA (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000004u)))
#define HKEY_CURRENT_CONFIG (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000005u)))
#define HKEY_DYN_DATA (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000006u)))
#define HKEY_PERFORMANCE_TEXT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000050u)))
#define HKEY_PERFORMANCE_NLSTEXT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000060u)))

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_READ 0x00020019u
#define KEY_WRITE 0x00020006u
#define KEY_ALL_ACCESS 0x000F003Fu

#define REG_OPTION_NON_VOLATILE 0u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

// Missing: 2. sub null or empty opens the key itself again.
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR sub, DWORD options, REGSAM sam, PHKEY result);
// Creates every missing level; disposition REG_CREATED_NEW_KEY or
// REG_OPENED_EXISTING_KEY. A level name longer than 255: 87.
LSTATUS RegCreateKeyExA(HKEY key, LPCSTR sub, DWORD reserved, LPSTR cls, DWORD options, REGSAM sam, void* sa,
                        PHKEY result, LPDWORD disposition);
// Roots close successfully and stay usable.
LSTATUS RegCloseKey(HKEY key);
// A checkpoint of the database journal.
LSTATUS RegFlushKey(HKEY key);
// Stores the bytes exactly as given (REG_SZ with the length the caller passed,
// terminator or not). REG_DWORD needs size 4 (else 87). A null or empty name
// is the default value. A key deleted while open: 1018.
LSTATUS RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
// data null answers type and size; a short buffer 234 with the size needed;
// missing 2. String data comes back as stored and *size counts the stored
// bytes; when the buffer has room after them a zero is written there (which
// protects callers that forget the terminator).
LSTATUS RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
// A key with sub-keys: 5; missing: 2. Its values go with it.
LSTATUS RegDeleteKeyA(HKEY key, LPCSTR sub);
// The key named by sub (or key itself when sub is null) loses every sub-key
// and value; a named sub-key is deleted itself as well. Missing: 2.
LSTATUS RegDeleteTreeA(HKEY key, LPCSTR sub);
// Missing: 2.
LSTATUS RegDeleteValueA(HKEY key, LPCSTR name);
// Sub-keys sorted by folded name; past the end 259; a short name buffer 234.
// *nameSize in: characters of room with the terminator; out: the length.
LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved, LPSTR cls,
                      LPDWORD clsSize, FILETIME* writeTime);
LSTATUS RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD size);
// Values in creation order; past the end 259; a short name or data buffer 234.
LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved, LPDWORD type,
                      LPBYTE data, LPDWORD dataSize);
// Counts of sub-keys and values, the longest sub-key name, value name and
// value data, and the write time; every output is optional; class texts are
// empty.
LSTATUS RegQueryInfoKeyA(HKEY key, LPSTR cls, LPDWORD clsSize, LPDWORD reserved, LPDWORD subKeys, LPDWORD maxSubKeyLen,
                         LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen, LPDWORD maxValueLen,
                         LPDWORD securityDescriptor, FILETIME* writeTime);

namespace plat::reg {
// Opens (create: creates) the key at path below an application's own hive
// key, for paths that come from script. The path is data, never a way out:
// a leading '\', a root name as first level ("HKEY_LOCAL_MACHINE", "HKLM",
// ...), an empty level, "." or ".." fail with 5 (ERROR_ACCESS_DENIED), so
// the result is always the hive or a key below it.
LSTATUS OpenInsideHive(HKEY hive, const char* path, bool create, HKEY* result);
}  // namespace plat::reg
