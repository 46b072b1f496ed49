// The database script class (see sqlite_object.h).
#include "script/sqlite_object.h"

#include "core/text.h"
#include "core/textenc.h"
#include "core/variant.h"
#include "core/vars.h"
#include "script/qorhs.h"
#include "script/qorhs_globals.h"
#include "script/return_data.h"
#include "script/variant_bridge.h"

#include <plat/clock.h>
#include <plat/codepage.h>
#include <plat/heap.h>
#include <plat/path.h>
#include <plat/sync.h>
#include <plat/thread.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr DWORD kObjectFlags = QORDISPEX_RESULTS | QORDISPEX_NAMES;
constexpr DWORD kRowFlags = 0x60011;  // names, ordered, no Define, no built-ins
constexpr DWORD kLockSpin = 4000;
constexpr DWORD kBusyStep = 10;
constexpr int kSchemaRetries = 16;

std::atomic<DWORD> g_busyLimit{10000};

// The record of every object this callback makes: a database object or a
// result set.
struct SQLiteData {
  std::string path;               // host path of the last Open or Create
  sqlite3* db = nullptr;          // the connection; null when closed
  DWORD readOnly = 0;
  DWORD customLike = 0;
  sqlite3_stmt* stmt = nullptr;   // result set: its statement; null when closed
  DWORD rowMark = 0;              // result set: 1 once the statement ran to its end
  SQLiteData* owner = nullptr;    // result set: its database's record
  CQORDispatchEx* ownerObject = nullptr;  // result set: its database object (one reference)
  std::vector<SQLiteData*> resultSets;    // database: result sets with an open statement
  CRITICAL_SECTION lock;
};

SQLiteData* Data(CQORDispatchEx* object) { return static_cast<SQLiteData*>(object->instanceData()); }

struct Guard {
  explicit Guard(CRITICAL_SECTION* c) : cs(c) { EnterCriticalSection(cs); }
  ~Guard() { LeaveCriticalSection(cs); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  CRITICAL_SECTION* cs;
};

std::u16string Utf8ToWide(const char* text, int length = -1) {
  if (text == nullptr) return {};
  if (length < 0) length = static_cast<int>(std::strlen(text));
  if (length == 0) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text, length, nullptr, 0);
  std::u16string out(static_cast<std::size_t>(n), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, length, out.data(), n);
  return out;
}

std::string WideToUtf8(const std::u16string& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                    nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// ---- result objects ----

CQORDispatchEx* NewSuccess(HWND owner) {
  CQORDispatchEx* r = QORCreateReturnObject(owner, 1, 1, 0, QORRESULT_NONZERO);
  return r;
}

void SetDescription(CQORDispatchEx* r, const std::u16string& text) {
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS dp{&v, &put, 1, 1};
  r->InvokeEx(DISPID_QOR_ERRORDESCRIPTION, 0, DISPATCH_PROPERTYPUT, &dp, nullptr, nullptr, nullptr);
  VariantClear(&v);
}

// The result state of a SQLite code: Success when it is SQLITE_OK, ErrorCode
// the code, the connection's message (or the code's text without one).
void SetCode(CQORDispatchEx* r, int code, sqlite3* db) {
  if (r == nullptr) return;
  CQORDispatchEx::SetResultState(r, static_cast<DWORD>(code), 0, static_cast<DWORD>(-1), QORRESULT_EQUAL);
  if (code == SQLITE_OK) return;
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  SetDescription(r, Utf8ToWide(text));
}

CQORDispatchEx* NewCodeResult(HWND owner, int code, sqlite3* db) {
  CQORDispatchEx* r = QORCreateReturnObject(owner, static_cast<DWORD>(code), 0, static_cast<DWORD>(-1),
                                            QORRESULT_EQUAL);
  SetCode(r, code, db);
  return r;
}

void Hand(CQORDispatchEx* made, VARIANT* result) {
  if (made == nullptr || result == nullptr) {
    if (made != nullptr) made->Release();
    return;
  }
  result->vt = VT_DISPATCH;
  result->pdispVal = static_cast<IDispatchEx*>(made);
}

// ---- the busy wait ----

// Steps a statement; a busy database is retried every 10 ms until the bound.
int StepRetrying(sqlite3_stmt* stmt) {
  const DWORD start = GetTickCount();
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_BUSY) return rc;
    if (GetTickCount() - start >= g_busyLimit.load()) return rc;
    Sleep(kBusyStep);
  }
}

// Prepares the next statement of a text; a busy database (its schema cannot
// be read) is retried in the same way.
int PrepareRetrying(sqlite3* db, const char* at, int length, sqlite3_stmt** stmt, const char** tail) {
  const DWORD start = GetTickCount();
  for (;;) {
    const int rc = sqlite3_prepare_v2(db, at, length, stmt, tail);
    if (rc != SQLITE_BUSY) return rc;
    if (GetTickCount() - start >= g_busyLimit.load()) return rc;
    Sleep(kBusyStep);
  }
}

// ---- the connection ----

// Finalises the statements of the database's result sets (they read as
// closed afterwards), then closes the connection, finalising any statement
// still open while it answers busy. Database lock held.
int CloseConnection(SQLiteData* d) {
  for (SQLiteData* rs : d->resultSets) {
    if (rs->stmt != nullptr) sqlite3_finalize(rs->stmt);
    rs->stmt = nullptr;
  }
  d->resultSets.clear();
  if (d->db == nullptr) return SQLITE_OK;
  int rc = sqlite3_close(d->db);
  while (rc == SQLITE_BUSY) {
    while (sqlite3_stmt* s = sqlite3_next_stmt(d->db, nullptr)) sqlite3_finalize(s);
    rc = sqlite3_close(d->db);
  }
  d->db = nullptr;
  d->customLike = 0;
  return rc;
}

void RemoveCustomLike(SQLiteData* d) {
  if (d->db != nullptr && d->customLike) {
    sqlite3_create_function_v2(d->db, "LIKE", 2, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  d->customLike = 0;
}

// ---- the custom LIKE ----

WCHAR LowerLatin(WCHAR c) {
  if (c >= u'A' && c <= u'Z') return static_cast<WCHAR>(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<WCHAR>(c + 32);
  return c;
}

bool IsLetterOrDigit(WCHAR c) {
  if ((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) return true;
  if (c == 0xAA || c == 0xB5 || c == 0xBA) return true;
  if (c >= 0xC0 && c <= 0xFF) return c != 0xD7 && c != 0xF7;
  return c >= 0x100;  // letters of other scripts
}

void FoldWide(std::u16string& text) {
  for (WCHAR& c : text) {
    if (c < 0xC0 || c > 0xFF) continue;
    char one[2] = {static_cast<char>(c), 0};
    FoldAccents(one);
    c = static_cast<WCHAR>(static_cast<unsigned char>(one[0]));
  }
}

void KeepLettersAndDigits(std::u16string& text) {
  text.erase(std::remove_if(text.begin(), text.end(), [](WCHAR c) { return !IsLetterOrDigit(c); }), text.end());
}

std::u16string Lower(std::u16string text) {
  for (WCHAR& c : text) c = LowerLatin(c);
  return text;
}

void LikeFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc != 2) return;
  const auto* pattern = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const auto* value = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  sqlite3_result_int(context, pattern != nullptr && value != nullptr ? QORSQLiteCustomLike(pattern, value) : 0);
}

// ---- rows ----

// The column names of one read, shared by its rows until they make their members.
struct RowNames {
  std::atomic<LONG> refs{1};
  std::vector<std::u16string> names;
  void Release() {
    if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
};

RowNames* ReadNames(sqlite3_stmt* stmt) {
  auto* names = new RowNames;
  const int columns = sqlite3_column_count(stmt);
  names->names.reserve(static_cast<std::size_t>(columns));
  for (int i = 0; i < columns; ++i) {
    const auto* name = static_cast<const WCHAR*>(sqlite3_column_name16(stmt, i));
    names->names.emplace_back(name != nullptr ? name : u"");
  }
  return names;
}

// A row's values until its members are made: one heap block, the count of
// VARIANTs following the record.
struct PendingRow {
  RowNames* names;
  std::size_t count;
  VARIANT* values() { return reinterpret_cast<VARIANT*>(this + 1); }
};
static_assert(sizeof(PendingRow) % alignof(VARIANT) == 0);

void DropRow(CQORDispatchEx*, void* pending) {
  auto* row = static_cast<PendingRow*>(pending);
  for (std::size_t i = 0; i < row->count; ++i) VariantClear(&row->values()[i]);
  row->names->Release();
  HeapFree(GetProcessHeap(), 0, row);
}

// The row's members: one named value per column, in column order.
void MakeRowMembers(CQORDispatchEx* object, void* pending) {
  auto* row = static_cast<PendingRow*>(pending);
  try {
    for (std::size_t i = 0; i < row->count; ++i)
      QORReturnTakeVariant(object, row->names->names[i].c_str(), &row->values()[i]);
  } catch (...) {
    DropRow(object, pending);
    throw;
  }
  // The values taken are left empty: only the block and the names remain.
  DropRow(object, pending);
}

// One column's value.
void ColumnValue(sqlite3_stmt* stmt, int i, VARIANT* out) {
  VARIANT& v = *out;
  VariantInit(&v);
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: {
      const sqlite3_int64 n = sqlite3_column_int64(stmt, i);
      // Whole numbers that fit 32 bits stay integers; larger ones are doubles.
      if (n >= INT32_MIN && n <= INT32_MAX) {
        VariantSetInt(&v, static_cast<LONG>(n));
      } else {
        v.vt = VT_R8;
        v.dblVal = static_cast<double>(n);
      }
      break;
    }
    case SQLITE_FLOAT:
      v.vt = VT_R8;
      v.dblVal = sqlite3_column_double(stmt, i);
      break;
    case SQLITE_TEXT: {
      const void* text = sqlite3_column_text16(stmt, i);
      const int bytes = sqlite3_column_bytes16(stmt, i);
      v.vt = VT_BSTR;
      v.bstrVal = SysAllocStringLen(static_cast<const OLECHAR*>(text), static_cast<UINT>(bytes / 2));
      break;
    }
    case SQLITE_BLOB: {
      const void* blob = sqlite3_column_blob(stmt, i);
      const int bytes = sqlite3_column_bytes(stmt, i);
      SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes));
      if (array != nullptr && bytes > 0) {
        void* at = nullptr;
        if (SafeArrayAccessData(array, &at) == S_OK) {
          std::memcpy(at, blob, static_cast<std::size_t>(bytes));
          SafeArrayUnaccessData(array);
        }
      }
      if (array != nullptr) VariantSetByteSafeArray(&v, array);
      else v.vt = VT_NULL;
      break;
    }
    default: v.vt = VT_NULL;
  }
}

// A row object: one named value per column. Its values are read now; its
// members (names, ids, records) are made when it is first asked about one,
// so rows that script only passes around cost no member table.
CQORDispatchEx* MakeRow(HWND owner, sqlite3_stmt* stmt, RowNames* names) {
  const std::size_t columns = names->names.size();
  const std::size_t bytes = sizeof(PendingRow) + sizeof(VARIANT) * columns;
  auto* pending = static_cast<PendingRow*>(HeapAlloc(GetProcessHeap(), 0, bytes));
  if (pending == nullptr) return nullptr;
  CQORDispatchEx* row = CQORDispatchEx::New(u"QORReturn", owner, QORReturn::LookupName, QORReturn::Invoke, kRowFlags);
  if (row == nullptr) {
    HeapFree(GetProcessHeap(), 0, pending);
    return nullptr;
  }
  pending->count = columns;
  names->refs.fetch_add(1, std::memory_order_relaxed);
  pending->names = names;
  for (std::size_t i = 0; i < columns; ++i) ColumnValue(stmt, static_cast<int>(i), &pending->values()[i]);
  row->DeferMembers(MakeRowMembers, DropRow, pending);
  return row;
}

// The rows as an array of objects (empty with no rows). The array takes the
// references over; rows is left empty.
void RowsToArray(std::vector<CQORDispatchEx*>& rows, VARIANT* out) {
  VariantInit(out);
  if (rows.empty()) return;
  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(rows.size()));
  if (array == nullptr) return;
  VARIANT* items = nullptr;
  if (SUCCEEDED(SafeArrayAccessData(array, reinterpret_cast<void**>(&items)))) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      items[i].vt = VT_DISPATCH;
      items[i].pdispVal = static_cast<IDispatchEx*>(rows[i]);
    }
    rows.clear();
    SafeArrayUnaccessData(array);
  }
  VariantSetVariantSafeArray(out, array);
}

// All (1), First (2) or Next (3) of a result set.
HRESULT ReadRows(CQORDispatchEx* object, SQLiteData* d, int mode, DISPPARAMS* params, VARIANT* result) {
  if (QORHSArgCount(params) != 0) return DISP_E_BADPARAMCOUNT;
  CQORDispatchEx* r = result != nullptr ? NewSuccess(object->owner()) : nullptr;
  SQLiteData* db = d->owner;
  Guard guard(&db->lock);
  if (d->stmt == nullptr) {
    // The statement was closed (by Close of the set or of its database).
    SetCode(r, SQLITE_MISUSE, nullptr);
    Hand(r, result);
    return S_OK;
  }
  if (mode != 3) {
    sqlite3_reset(d->stmt);
    d->rowMark = 0;
  }
  // All's rows, each holding one reference until the array takes them over.
  std::vector<CQORDispatchEx*> rows;
  CQORDispatchEx* single = nullptr;
  RowNames* names = nullptr;
  int read = 0;
  int rc = SQLITE_DONE;
  // A statement that ran to its end stays there until All or First restarts it.
  while (d->rowMark == 0) {
    rc = StepRetrying(d->stmt);
    if (rc != SQLITE_ROW) {
      if (rc == SQLITE_DONE) d->rowMark = 1;
      break;
    }
    ++read;
    if (r != nullptr) {
      if (names == nullptr) names = ReadNames(d->stmt);
      CQORDispatchEx* row = MakeRow(object->owner(), d->stmt, names);
      if (mode == 1) {
        if (row != nullptr) rows.push_back(row);
      } else {
        single = row;
      }
    }
    if (mode != 1) break;
  }
  if (r != nullptr) {
    if ((rc == SQLITE_ROW || rc == SQLITE_DONE) && read > 0) {
      QORReturnAddInt(r, u"Columns", sqlite3_column_count(d->stmt));
      if (mode == 1) {
        VARIANT data;
        RowsToArray(rows, &data);
        QORReturnTakeVariant(r, u"Data", &data);
      }
      else QORReturnAddDispatch(r, u"Data", static_cast<IDispatchEx*>(single));
    } else {
      SetCode(r, rc, db->db);
      if (rc == SQLITE_DONE) SetDescription(r, u"");
    }
  }
  if (single != nullptr) single->Release();
  for (CQORDispatchEx* row : rows) row->Release();
  if (names != nullptr) names->Release();
  Hand(r, result);
  return S_OK;
}

HRESULT Names(CQORDispatchEx* object, SQLiteData* d, DISPPARAMS* params, VARIANT* result) {
  if (QORHSArgCount(params) != 0) return DISP_E_BADPARAMCOUNT;
  if (result == nullptr) return S_OK;
  CQORDispatchEx* r = NewSuccess(object->owner());
  Guard guard(&d->owner->lock);
  if (d->stmt != nullptr) {
    const int columns = sqlite3_column_count(d->stmt);
    JSARRAY names;
    for (int i = 0; i < columns; ++i) {
      const auto* name = static_cast<const WCHAR*>(sqlite3_column_name16(d->stmt, i));
      QORArgListAddBSTR(&names, name != nullptr ? name : u"", QORARG_END);
    }
    QORReturnAddInt(r, u"Columns", columns);
    QORReturnAddArgList(r, u"Data", &names);
  }
  Hand(r, result);
  return S_OK;
}

// Finalises a result set's statement and leaves its database's list. The
// caller holds the database lock (when there is a database).
int CloseResultSet(SQLiteData* d) {
  int rc = SQLITE_OK;
  if (d->stmt != nullptr) rc = sqlite3_finalize(d->stmt);
  d->stmt = nullptr;
  {
    auto& sets = d->owner->resultSets;
    sets.erase(std::remove(sets.begin(), sets.end(), d), sets.end());
  }
  return rc;
}

HRESULT SetClose(CQORDispatchEx* object, SQLiteData* d, DISPPARAMS* params, VARIANT* result) {
  if (QORHSArgCount(params) != 0) return DISP_E_BADPARAMCOUNT;
  int rc;
  {
    Guard guard(&d->owner->lock);
    rc = CloseResultSet(d);
  }
  if (result != nullptr) Hand(NewCodeResult(object->owner(), rc, nullptr), result);
  return S_OK;
}

// ---- database members ----

HRESULT OpenDatabase(CQORDispatchEx* object, SQLiteData* d, DISPID id, DISPPARAMS* params, VARIANT* result) {
  const UINT argc = QORHSArgCount(params);
  if (argc < 1 || argc > 2) return DISP_E_BADPARAMCOUNT;
  const VARIANT& pathArg = params->rgvarg[params->cArgs - 1];
  bool readOnly = false;
  if (id == DISPID_QORSQLITE_OPEN && argc == 2) readOnly = VariantToBool(params->rgvarg[params->cArgs - 2]) != 0;
  char* path = VariantToPath(pathArg, 0, TRUE);
  std::string host;
  // An empty path stays empty: SQLite's private temporary database.
  const DWORD mapped = path == nullptr ? 2 : path[0] == 0 ? 0 : plat::fs::ToHostPath(path, &host);
  if (path != nullptr) HeapFree(GetProcessHeap(), 0, path);
  int rc;
  sqlite3* db = nullptr;
  {
    Guard guard(&d->lock);
    // A connection still open is closed before the new one is made.
    RemoveCustomLike(d);
    CloseConnection(d);
    d->readOnly = readOnly ? 1 : 0;
    if (mapped != 0) {
      d->path.clear();
      rc = SQLITE_CANTOPEN;
    } else {
      d->path = host;
      const int openFlags = id == DISPID_QORSQLITE_CREATE ? (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
                            : readOnly                   ? SQLITE_OPEN_READONLY
                                                         : SQLITE_OPEN_READWRITE;
      rc = sqlite3_open_v2(host.c_str(), &db, openFlags, nullptr);
      if (rc == SQLITE_OK) d->db = db;
    }
    if (result != nullptr) Hand(NewCodeResult(object->owner(), rc, db), result);
    // A failed open still hands back a handle that only holds the message.
    if (rc != SQLITE_OK && db != nullptr) sqlite3_close(db);
  }
  return S_OK;
}

HRESULT Close(CQORDispatchEx* object, SQLiteData* d, DISPPARAMS* params, VARIANT* result) {
  if (QORHSArgCount(params) != 0) return DISP_E_BADPARAMCOUNT;
  int rc;
  {
    Guard guard(&d->lock);
    RemoveCustomLike(d);
    rc = CloseConnection(d);
  }
  // The connection is gone: the code's own text describes it.
  if (result != nullptr) Hand(NewCodeResult(object->owner(), rc, nullptr), result);
  return S_OK;
}

HRESULT SetCustomLike(CQORDispatchEx* object, SQLiteData* d, DISPPARAMS* params, VARIANT* result) {
  if (QORHSArgCount(params) != 0) return DISP_E_BADPARAMCOUNT;
  Guard guard(&d->lock);
  int rc = SQLITE_MISUSE;
  if (d->db != nullptr) {
    rc = sqlite3_create_function_v2(d->db, "LIKE", 2, SQLITE_UTF8, nullptr, LikeFunction, nullptr, nullptr,
                                    nullptr);
  }
  d->customLike = rc == SQLITE_OK ? 1 : 0;
  if (result != nullptr) Hand(NewCodeResult(object->owner(), rc, d->db), result);
  return S_OK;
}

// A result set for a statement that returned a row. Database lock held.
CQORDispatchEx* MakeResultSet(CQORDispatchEx* object, SQLiteData* d, sqlite3_stmt* stmt) {
  CQORDispatchEx* rs =
      CQORDispatchEx::New(object->name(), object->owner(), QORSQLite::LookupName, QORSQLite::Invoke, kObjectFlags);
  if (rs == nullptr || Data(rs) == nullptr) {
    if (rs != nullptr) rs->Release();
    return nullptr;
  }
  SQLiteData* rd = Data(rs);
  rd->stmt = stmt;
  rd->owner = d;
  rd->ownerObject = object;
  object->AddRef();  // the set keeps its database alive
  d->resultSets.push_back(rd);
  CQORDispatchEx::RegisterMember(u"All", rs, DISPID_QORSQLITE_ALL, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"First", rs, DISPID_QORSQLITE_FIRST, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"Next", rs, DISPID_QORSQLITE_NEXT, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"Names", rs, DISPID_QORSQLITE_NAMES, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"Close", rs, DISPID_QORSQLITE_SETCLOSE, QORMEMBER_METHOD);
  CQORDispatchEx::SetSuccess(rs);
  return rs;
}

HRESULT Execute(CQORDispatchEx* object, SQLiteData* d, DISPPARAMS* params, VARIANT* result) {
  if (QORHSArgCount(params) != 1) return DISP_E_BADPARAMCOUNT;
  // SQL text goes to SQLite as UTF-8.
  char* sql = VariantToUtf8(params->rgvarg[params->cArgs - 1], 0);
  const std::string text = sql != nullptr ? sql : "";
  if (sql != nullptr) HeapFree(GetProcessHeap(), 0, sql);
  CQORDispatchEx* r = nullptr;
  if (result != nullptr) {
    r = NewSuccess(object->owner());
    QORReturnAddBool(r, u"HasRows", FALSE);
  }
  Guard guard(&d->lock);
  if (d->db == nullptr) {
    SetCode(r, SQLITE_MISUSE, nullptr);
    Hand(r, result);
    return S_OK;
  }
  const char* at = text.c_str();
  const char* end = at + text.size();
  int rc = SQLITE_OK;
  while ((rc == SQLITE_OK || rc == SQLITE_SCHEMA) && at < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    rc = PrepareRetrying(d->db, at, static_cast<int>(end - at), &stmt, &tail);
    if (rc != SQLITE_OK) {
      SetCode(r, rc, d->db);
      break;
    }
    at = tail != nullptr ? tail : end;
    if (stmt == nullptr) continue;  // blank text or a comment
    bool stop = false;
    // A schema that keeps changing under the statement is reported, not chased for ever.
    int schemaRetries = 0;
    for (;;) {
      rc = StepRetrying(stmt);
      if (rc == SQLITE_SCHEMA && ++schemaRetries <= kSchemaRetries) continue;
      if (rc == SQLITE_ROW && r == nullptr) continue;  // rows nobody reads
      break;
    }
    if (rc == SQLITE_DONE || rc == SQLITE_OK) {
      if (r != nullptr) {
        CQORDispatchEx::SetSuccess(r);
        QORReturnAddDouble(r, u"RowID", static_cast<double>(sqlite3_last_insert_rowid(d->db)));
        QORReturnAddInt(r, u"Changed", sqlite3_changes(d->db));
        QORReturnAddInt(r, u"TotalChanged", sqlite3_total_changes(d->db));
      }
      sqlite3_finalize(stmt);
      rc = SQLITE_OK;
    } else if (rc == SQLITE_ROW) {
      // The statement stays open for its result set; the rest of the text is not run.
      CQORDispatchEx* rs = MakeResultSet(object, d, stmt);
      if (rs == nullptr) {
        sqlite3_finalize(stmt);
        SetCode(r, SQLITE_NOMEM, nullptr);
      } else {
        CQORDispatchEx::SetSuccess(r);
        QORReturnAddBool(r, u"HasRows", TRUE);
        QORReturnAddDispatch(r, u"Data", static_cast<IDispatchEx*>(rs));
        rs->Release();
      }
      stop = true;
    } else {
      SetCode(r, rc, d->db);
      sqlite3_finalize(stmt);
      stop = true;
    }
    if (stop) break;
  }
  Hand(r, result);
  return S_OK;
}

void RegisterDatabaseMembers(CQORDispatchEx* made) {
  CQORDispatchEx::RegisterMember(u"Create", made, DISPID_QORSQLITE_CREATE, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"Open", made, DISPID_QORSQLITE_OPEN, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"Execute", made, DISPID_QORSQLITE_EXECUTE, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"Close", made, DISPID_QORSQLITE_CLOSE, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"SetCustomLike", made, DISPID_QORSQLITE_SETCUSTOMLIKE, QORMEMBER_METHOD);
}

HRESULT Construct(CQORDispatchEx* object, VARIANT* result) {
  CQORDispatchEx* made =
      CQORDispatchEx::New(object->name(), object->owner(), QORSQLite::LookupName, QORSQLite::Invoke, kObjectFlags);
  if (made == nullptr || Data(made) == nullptr) {
    if (made != nullptr) made->Release();
    if (result != nullptr) result->vt = VT_NULL;
    return S_OK;
  }
  RegisterDatabaseMembers(made);
  CQORDispatchEx::SetSuccess(made);
  if (result != nullptr) {
    result->vt = VT_DISPATCH;
    result->pdispVal = static_cast<IDispatchEx*>(made);
  } else {
    made->Release();
  }
  return S_OK;
}

void Destroy(CQORDispatchEx* object) {
  SQLiteData* d = Data(object);
  if (d == nullptr) return;
  object->setInstanceData(nullptr);
  CQORDispatchEx* database = d->ownerObject;
  if (d->owner != nullptr) {
    Guard guard(&d->owner->lock);
    CloseResultSet(d);
  } else {
    Guard guard(&d->lock);
    CloseConnection(d);
  }
  DeleteCriticalSection(&d->lock);
  delete d;
  // Last: this may end the database object too.
  if (database != nullptr) database->Release();
}

}  // namespace

bool QORSQLiteWritableFile(CQORDispatchEx* object, std::string* path) {
  if (object == nullptr || path == nullptr || object->invokeCallback() != QORSQLite::Invoke) return false;
  SQLiteData* d = Data(object);
  if (d == nullptr || d->owner != nullptr) return false;
  Guard guard(&d->lock);
  if (d->db == nullptr || d->readOnly != 0 || sqlite3_db_readonly(d->db, "main") != 0) return false;
  const char* file = sqlite3_db_filename(d->db, "main");
  if (file == nullptr || *file == 0) return false;
  *path = file;
  return true;
}

DWORD QORSQLiteSetBusyLimit(DWORD milliseconds) { return g_busyLimit.exchange(milliseconds); }

int QORSQLiteCustomLike(const char* pattern, const char* value) {
  if (pattern == nullptr || value == nullptr) return 0;
  std::u16string p = Utf8ToWide(pattern);
  std::u16string v = Utf8ToWide(value);
  bool fold = false;
  bool alnum = false;
  while (!p.empty() && (p[0] == u'*' || p[0] == u'#')) {
    (p[0] == u'*' ? fold : alnum) = true;
    p.erase(0, 1);
  }
  if (fold) {
    FoldWide(p);
    FoldWide(v);
  }
  if (alnum) {
    KeepLettersAndDigits(p);
    KeepLettersAndDigits(v);
  }
  if (!p.empty() && p[0] == u'%') {
    std::u16string inner = p.size() >= 2 ? p.substr(1, p.size() - 2) : std::u16string();
    return Lower(v).find(Lower(inner)) != std::u16string::npos ? 1 : 0;
  }
  if (!p.empty() && p[0] == u'$') {
    std::size_t from = 1;
    if (p.size() > 1 && p[1] == u'^') from = 2;
    const std::string list = WideToUtf8(p.substr(from));
    const std::string name = WideToUtf8(v);
    return MatchWildcardList(list.c_str(), name.c_str(), 0) ? 1 : 0;
  }
  return Lower(p) == Lower(v) ? 1 : 0;
}

namespace QORSQLite {

HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
               IServiceProvider*) {
  if (result != nullptr) VariantInit(result);
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    auto* d = new SQLiteData;
    InitializeCriticalSectionAndSpinCount(&d->lock, kLockSpin);
    object->setInstanceData(d);
    return S_OK;
  }
  if (object->inCallback() == QORDISPEX_DESTROYING) {
    Destroy(object);
    return S_OK;
  }
  if (object->inCallback() != 0) return S_OK;
  if (flags & DISPATCH_CONSTRUCT) return Construct(object, result);
  SQLiteData* d = Data(object);
  if (d == nullptr || (flags & DISPATCH_METHOD) == 0) return DISP_E_MEMBERNOTFOUND;
  if (d->ownerObject != nullptr) {
    switch (id) {
      case DISPID_QORSQLITE_ALL: return ReadRows(object, d, 1, params, result);
      case DISPID_QORSQLITE_FIRST: return ReadRows(object, d, 2, params, result);
      case DISPID_QORSQLITE_NEXT: return ReadRows(object, d, 3, params, result);
      case DISPID_QORSQLITE_NAMES: return Names(object, d, params, result);
      case DISPID_QORSQLITE_SETCLOSE: return SetClose(object, d, params, result);
      default: return DISP_E_MEMBERNOTFOUND;
    }
  }
  switch (id) {
    case DISPID_QORSQLITE_CREATE:
    case DISPID_QORSQLITE_OPEN: return OpenDatabase(object, d, id, params, result);
    case DISPID_QORSQLITE_EXECUTE: return Execute(object, d, params, result);
    case DISPID_QORSQLITE_CLOSE: return Close(object, d, params, result);
    case DISPID_QORSQLITE_SETCUSTOMLIKE: return SetCustomLike(object, d, params, result);
    default: return DISP_E_MEMBERNOTFOUND;
  }
}

}  // namespace QORSQLite

void QORSQLiteInstallClass() { QORHSSetClassCallbacks(u"QORSQLite", QORSQLite::LookupName, QORSQLite::Invoke); }
