// Small routines that script objects and the HTML host share: file
// attribute and container option translations, two SQLite helpers, the
// default progress answer of package creation, hexadecimal text and the
// container's own error codes.
#pragma once
#include <plat/types.h>

struct sqlite3;
struct sqlite3_context;
struct sqlite3_value;

// Script attribute bits (0x01 normal, 0x02 archive, 0x04 read-only,
// 0x08 hidden, 0x10 system, 0x20 offline, 0x40 not content indexed,
// 0x80 temporary) and Windows attributes, both ways; only those eight.
DWORD ScriptToFileAttributes(DWORD scriptBits);
DWORD FileToScriptAttributes(DWORD attributes);
// The window-flag word of a container's frame from its WB_ flags.
DWORD ContainerFlagsToWindowOptions(DWORD containerFlags);
// Closes the database, finalising the statements still open while the close
// answers SQLITE_BUSY; the handle is cleared. The last close result (1 when
// there was no handle).
int CloseSQLiteDatabase(sqlite3** database);
// Registers a one-argument UTF-8 SQL function; while SQLite answers
// SQLITE_BUSY it waits 10 ms and tries again, at most 10 times.
using QORSQLiteFunction = void (*)(sqlite3_context* context, int count, sqlite3_value** values);
int CreateSQLiteFunctionWithRetry(sqlite3* database, QORSQLiteFunction function, const char* name);
// The default progress callback of package creation: always go on (1).
BOOL PackageCreateContinue();
// "%x" of the value into a wide buffer of 1024 characters.
void FormatHexWide(DWORD value, WCHAR* buffer);
// True for the container's own failure codes: 0x80000000 to 0x80000006,
// 0x80000050 and 0x80000060.
BOOL IsContainerErrorCode(DWORD code);
