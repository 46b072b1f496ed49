// The database script class "QORSQLite": page script opens SQLite database
// files, runs SQL text and reads result rows. One callback serves the
// database objects and the result sets that Execute makes. SQLite failures
// never fail the call: they come back in the result object (Success false,
// ErrorCode the SQLite code, ErrorDescription SQLite's message).
#pragma once
#include "script/dispatch.h"

#include <plat/ole.h>

#include <string>

// Database object members.
constexpr DISPID DISPID_QORSQLITE_CREATE = 1;
constexpr DISPID DISPID_QORSQLITE_OPEN = 2;
constexpr DISPID DISPID_QORSQLITE_EXECUTE = 3;
constexpr DISPID DISPID_QORSQLITE_CLOSE = 4;
constexpr DISPID DISPID_QORSQLITE_SETCUSTOMLIKE = 5;
// Result-set members.
constexpr DISPID DISPID_QORSQLITE_ALL = 30;
constexpr DISPID DISPID_QORSQLITE_FIRST = 31;
constexpr DISPID DISPID_QORSQLITE_NEXT = 33;
constexpr DISPID DISPID_QORSQLITE_NAMES = 34;
constexpr DISPID DISPID_QORSQLITE_SETCLOSE = 35;

namespace QORSQLite {
HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD grfdex, DISPID* id);
HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepInfo, IServiceProvider* caller);
}  // namespace QORSQLite

// How long a statement that finds the database busy is retried (every 10 ms,
// on the platform clock) before SQLITE_BUSY is reported; answers the
// previous bound. Process-wide; 10000 ms unless changed.
DWORD QORSQLiteSetBusyLimit(DWORD milliseconds);

// The custom LIKE rule on two texts (UTF-8): 1 when the value matches the
// pattern. A pattern may start with "*" (accented Latin letters compare as
// their plain letters) and "#" (only letters and digits count); then "%text%"
// matches values that contain the text, "$list" a comma-separated wildcard
// list, anything else the whole value; letter case is ignored.
int QORSQLiteCustomLike(const char* pattern, const char* value);

// The file of a QORSQLite database object whose connection is open for
// writing: its full host path. False for any other object, a closed or
// read-only database, and SQLite's private temporary or in-memory ones.
bool QORSQLiteWritableFile(CQORDispatchEx* object, std::string* path);

// Gives the page's QORSQLite class these callbacks.
void QORSQLiteInstallClass();
