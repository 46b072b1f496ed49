// Small shared routines (see shared_helpers.h).
#include "services/shared_helpers.h"

#include "core/wbflags.h"

#include <plat/file.h>
#include <plat/thread.h>

#include <sqlite3.h>

#include <cstdio>

namespace {

// Stateless translations and small system helpers. The two attribute converters walk one pair
// table in opposite directions, so a row added there serves both, and a third converter uses the
// same scheme with its own table. The SQLite helpers both react to SQLITE_BUSY, one by finalizing
// statements, the other by waiting and retrying.
struct AttributePair {
  DWORD script;
  DWORD attribute;
};
constexpr AttributePair kAttributePairs[] = {
    {0x01, FILE_ATTRIBUTE_NORMAL},  {0x02, FILE_ATTRIBUTE_ARCHIVE}, {0x04, FILE_ATTRIBUTE_READONLY},
    {0x08, FILE_ATTRIBUTE_HIDDEN},  {0x10, FILE_ATTRIBUTE_SYSTEM},  {0x20, FILE_ATTRIBUTE_OFFLINE},
    {0x40, FILE_ATTRIBUTE_NOT_CONTENT_INDEXED}, {0x80, FILE_ATTRIBUTE_TEMPORARY},
};

struct OptionPair {
  DWORD flag;
  DWORD option;
};
// The columns are separate bit spaces: 0x2000000 is the option for WB_MODAL in one row and an
// input flag yielding 0x80000 in another.
constexpr OptionPair kOptionPairs[] = {
    {WB_MODAL, 0x2000000},          {WB_DONTMOVEFRAME, 0x8},       {WB_ALLOWSMINIMIZE, 0x10},
    {WB_ALLOWSMAXIMIZE, 0x20},      {WB_ALLOWSFULLSCREEN, 0x4000}, {WB_ALLOWSRESIZEGRIP, 0x400000},
    {WB_DENYCLOSE, 0x40},           {WB_ALLOWSTITLEICON, 0x200},   {0x2000000, 0x80000},
};

constexpr int kFunctionRetries = 10;
constexpr DWORD kFunctionRetryWaitMs = 10;

}  // namespace

// Bits without a row are dropped: 0x05 gives NORMAL | READONLY, and 0 gives 0.
DWORD ScriptToFileAttributes(DWORD scriptBits) {
  DWORD attributes = 0;
  for (const AttributePair& p : kAttributePairs)
    if (scriptBits & p.script) attributes |= p.attribute;
  return attributes;
}

DWORD FileToScriptAttributes(DWORD attributes) {
  DWORD bits = 0;
  for (const AttributePair& p : kAttributePairs)
    if (attributes & p.attribute) bits |= p.script;
  return bits;
}

DWORD ContainerFlagsToWindowOptions(DWORD containerFlags) {
  DWORD options = 0;
  for (const OptionPair& p : kOptionPairs)
    if (containerFlags & p.flag) options |= p.option;
  return options;
}

// Finalizing is tried only after a busy close, because sqlite3_close refuses while statements
// remain. The statements die here, so callers must not use them afterwards.
int CloseSQLiteDatabase(sqlite3** database) {
  if (database == nullptr || *database == nullptr) return 1;
  int rc = sqlite3_close(*database);
  while (rc == SQLITE_BUSY) {
    while (sqlite3_stmt* s = sqlite3_next_stmt(*database, nullptr)) sqlite3_finalize(s);
    rc = sqlite3_close(*database);
  }
  *database = nullptr;
  return rc;
}

int CreateSQLiteFunctionWithRetry(sqlite3* database, QORSQLiteFunction function, const char* name) {
  int rc = SQLITE_BUSY;
  // Attempt 0 runs without a wait, so a database that stays busy sees 11 calls and 10 waits.
  for (int attempt = 0; attempt <= kFunctionRetries; ++attempt) {
    if (attempt > 0) Sleep(kFunctionRetryWaitMs);
    rc = sqlite3_create_function_v2(database, name, 1, SQLITE_UTF8, nullptr, function, nullptr, nullptr, nullptr);
    if (rc != SQLITE_BUSY) return rc;
  }
  return rc;
}

BOOL PackageCreateContinue() { return 1; }

void FormatHexWide(DWORD value, WCHAR* buffer) {
  char narrow[16];
  // A 32-bit value has at most 8 hex digits, so nine wide characters including the terminator are
  // enough.
  std::snprintf(narrow, sizeof narrow, "%x", value);
  size_t i = 0;
  for (; narrow[i] != '\0'; ++i) buffer[i] = static_cast<WCHAR>(narrow[i]);
  buffer[i] = 0;
}

BOOL IsContainerErrorCode(DWORD code) {
  return (code >= 0x80000000u && code <= 0x80000006u) || code == 0x80000050u || code == 0x80000060u ? TRUE : FALSE;
}
