// The registry over one SQLite database per user.
#include <plat/clock.h>
#include <plat/crt.h>
#include <plat/errors.h>
#include <plat/handles.h>
#include <plat/process.h>
#include <plat/registry.h>
#include <plat/testing/system.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/kernel_internal.h"
#include "platform/sys/sys_internal.h"

namespace {

using plat::sys::Fold;

// Limit for one path level, counted in bytes because it is compared with std::string::size().
// RegCreateKeyExA applies it to each level separately, so the whole path may be longer.
constexpr size_t kMaxKeyName = 255;

// Ties a predefined handle value to the name of its row in the key table. The row id is not fixed,
// so RowOf looks it up by name.
struct Root {
  uint32_t value;
  const char* name;
};
// DbLocked inserts a row for each entry on every open, so an entry added here also appears in
// databases that already exist. RegCloseKey treats these values as handles that need no closing.
constexpr Root kRoots[] = {
    {0x80000000u, "HKEY_CLASSES_ROOT"},     {0x80000001u, "HKEY_CURRENT_USER"},
    {0x80000002u, "HKEY_LOCAL_MACHINE"},    {0x80000003u, "HKEY_USERS"},
    {0x80000004u, "HKEY_PERFORMANCE_DATA"}, {0x80000005u, "HKEY_CURRENT_CONFIG"},
    {0x80000006u, "HKEY_DYN_DATA"},         {0x80000050u, "HKEY_PERFORMANCE_TEXT"},
    {0x80000060u, "HKEY_PERFORMANCE_NLSTEXT"},
};

// What an opened HKEY refers to. It holds only a row id, not the row, so the key can be deleted
// while the handle is open; RowOf checks for that on each use.
class KeyObject final : public plat::KernelObject {
 public:
  KeyObject() : KernelObject(plat::KernelType::Other) {}
  int64_t id = 0;
  uint64_t store = 0;  // which opened database the id belongs to
  // The mask passed at open or create. ValuesWritable is the one place that tests it, and 0 there
  // means that no mask was named.
  REGSAM sam = 0;
};

// Process-wide state, guarded by lock. The mutex is not recursive, so a function that holds it
// must not call another Reg function that takes it.
struct Store {
  std::mutex lock;
  sqlite3* db = nullptr;
  // Starts at 0 and is raised before the first handle can be made, so a real handle carries at
  // least 1. RowOf refuses a handle whose number differs, since its row id would mean another key
  // in the new database.
  uint64_t generation = 0;  // bumped when another database is opened
  std::string overridePath;  // the test hook's database, when set
  bool overridden = false;
  // Set once the exit callback is registered, so that reopening the database does not register it
  // again.
  bool exitHook = false;
};

Store& S() {
  static Store* s = new Store;  // used by the exit flush as well
  return *s;
}

// One statement with bound parameters, finalized on scope end.
class Stmt {
 public:
  // A failed prepare leaves st_ null. The Bind calls then do nothing and Step returns
  // SQLITE_ERROR, so callers can chain the calls and check only the Step result.
  Stmt(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return st_ != nullptr; }
  Stmt& Bind(int i, int64_t v) {
    if (st_) sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  Stmt& Bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call. Callers rely on this when they
    // bind temporaries such as Fold(n), which are gone before Step runs.
    if (st_) sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& BindBlob(int i, const void* p, size_t n) {
    // A null pointer would bind SQL NULL and break the NOT NULL rule on value.data. With n of 0 a
    // non-null pointer is passed instead, which stores an empty blob.
    if (st_) sqlite3_bind_blob(st_, i, n ? p : "", static_cast<int>(n), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return st_ ? sqlite3_step(st_) : SQLITE_ERROR; }
  // The column readers are meaningful only after Step has returned SQLITE_ROW, and columns count
  // from 0 while bind positions count from 1.
  int64_t Int(int c) { return sqlite3_column_int64(st_, c); }
  std::string Text(int c) {
    const auto* p = sqlite3_column_text(st_, c);
    // The length comes from SQLite rather than from a terminator search, so embedded zero bytes
    // survive. It is asked for after sqlite3_column_text, which may convert the value and so
    // change its byte count.
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, c))) : "";
  }
  std::string Blob(int c) {
    const void* p = sqlite3_column_blob(st_, c);
    int n = sqlite3_column_bytes(st_, c);
    // SQLite returns a null pointer for a zero-length blob as well as for NULL; both become an
    // empty string.
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }

 private:
  sqlite3_stmt* st_ = nullptr;
};

bool Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The current time as one 64-bit FILETIME count, the form kept in write_time. ToFileTime splits it
// again.
int64_t Now() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

// A non-empty QORHS_REGISTRY is used as the full file path, with no directory created. Otherwise
// the base is XDG_CONFIG_HOME if absolute, else HOME if absolute, else /tmp, the last two with
// /.config added. With HOME=/home/u and nothing else set, the result is
// /home/u/.config/qorhs/registry.sqlite. The mkdir results are ignored because the directories
// usually exist; a real failure shows up when the database is opened.
std::string DefaultPath() {
  const char* env = std::getenv("QORHS_REGISTRY");
  if (env && *env) return env;
  std::string base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home && *home == '/' ? home : "/tmp") + "/.config";
  }
  ::mkdir(base.c_str(), 0700);
  base += "/qorhs";
  ::mkdir(base.c_str(), 0700);
  return base + "/registry.sqlite";
}

void FlushAtExit();

// The database, opened on first use. Store lock held.
sqlite3* DbLocked(Store& s) {
  if (s.db) return s.db;
  std::string path = s.overridden ? s.overridePath : DefaultPath();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite usually hands back a connection even when the open fails, and it must still be
    // closed; closing null does nothing.
    sqlite3_close(db);
    return nullptr;
  }
  // Waits up to 2000 milliseconds for a lock held by another connection before a statement fails
  // with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 2000);
  if (path != ":memory:") Exec(db, "PRAGMA journal_mode=WAL");
  // Rows with parent 0 are the roots, and 0 is never the id of a generated row, which lets Child
  // use it for "not found". UNIQUE(parent, name_fold) makes names that fold alike one key. The seq
  // column records insertion order, which RegEnumValueA follows.
  bool ok = Exec(db,
                 "CREATE TABLE IF NOT EXISTS key(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, name TEXT NOT NULL,"
                 " name_fold TEXT NOT NULL, class TEXT NOT NULL DEFAULT '', write_time INTEGER NOT NULL,"
                 " UNIQUE(parent, name_fold));"
                 "CREATE TABLE IF NOT EXISTS value(key INTEGER NOT NULL, name TEXT NOT NULL, name_fold TEXT NOT NULL,"
                 " type INTEGER NOT NULL, data BLOB NOT NULL, seq INTEGER PRIMARY KEY AUTOINCREMENT,"
                 " UNIQUE(key, name_fold));");
  if (ok) {
    for (const Root& r : kRoots) {
      // OR IGNORE keeps the existing root row, with its id and write time, when the database was
      // set up earlier; the step still ends in SQLITE_DONE.
      Stmt ins(db, "INSERT OR IGNORE INTO key(parent, name, name_fold, write_time) VALUES(0, ?1, ?2, ?3)");
      ins.Bind(1, std::string(r.name)).Bind(2, Fold(r.name)).Bind(3, Now());
      ok &= ins.Step() == SQLITE_DONE;
    }
  }
  if (!ok) {
    sqlite3_close(db);
    return nullptr;
  }
  // The connection is published only after the tables and roots are in place, so a failed setup
  // leaves s.db null and the next call tries again.
  s.db = db;
  ++s.generation;
  if (!s.exitHook) {
    s.exitHook = true;
    plat::AtExitProcess(&FlushAtExit);
  }
  return db;
}

// Moves the write-ahead log into the main database file and truncates the log. The connection
// stays open, and nothing happens if no database is open at that point.
void FlushAtExit() {
  Store& s = S();
  std::lock_guard g(s.lock);
  if (s.db) sqlite3_wal_checkpoint_v2(s.db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

bool KeyExists(sqlite3* db, int64_t id) {
  Stmt q(db, "SELECT 1 FROM key WHERE id = ?1");
  q.Bind(1, id);
  return q.Step() == SQLITE_ROW;
}

// The row of a handle: a root or an open key. Store lock held.
LSTATUS RowOf(Store& s, sqlite3* db, HKEY key, int64_t* id) {
  uint32_t v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
  for (const Root& r : kRoots) {
    // The second test compares the full pointer value, so a 64-bit handle whose low half merely
    // equals a root value is not taken for that root.
    if (r.value == v && reinterpret_cast<uintptr_t>(key) == v) {
      Stmt q(db, "SELECT id FROM key WHERE parent = 0 AND name_fold = ?1");
      q.Bind(1, Fold(r.name));
      if (q.Step() != SQLITE_ROW) return ERROR_INVALID_HANDLE;
      *id = q.Int(0);
      return ERROR_SUCCESS;
    }
  }
  auto obj = std::dynamic_pointer_cast<KeyObject>(plat::LookupHandle(key, plat::KernelType::Other));
  // The generation is tested before the row id is used, because the same id may exist in a
  // different database.
  if (!obj || obj->store != s.generation) return ERROR_INVALID_HANDLE;
  if (!KeyExists(db, obj->id)) return ERROR_KEY_DELETED;
  *id = obj->id;
  return ERROR_SUCCESS;
}

// Values of a key opened with an access mask can be changed only when the
// mask grants it; a predefined root, or a key opened with no mask named,
// takes changes.
bool ValuesWritable(HKEY key) {
  // A root has no KeyObject, so the lookup yields null and the answer is true. A key opened with
  // KEY_READ alone gives false, as that mask lacks KEY_SET_VALUE.
  auto obj = std::dynamic_pointer_cast<KeyObject>(plat::LookupHandle(key, plat::KernelType::Other));
  return !obj || obj->sam == 0 || (obj->sam & KEY_SET_VALUE) != 0;
}

std::vector<std::string> Levels(const char* sub) {
  std::vector<std::string> out;
  if (!sub) return out;
  std::string cur;
  for (const char* p = sub;; ++p) {
    if (*p == '\\' || !*p) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
      if (!*p) break;
    } else {
      cur += *p;
    }
  }
  return out;
}

// Finds a direct child by its folded name and returns its id, or 0 if there is none. A failed
// query also gives 0.
int64_t Child(sqlite3* db, int64_t parent, const std::string& name) {
  Stmt q(db, "SELECT id FROM key WHERE parent = ?1 AND name_fold = ?2");
  q.Bind(1, parent).Bind(2, Fold(name));
  return q.Step() == SQLITE_ROW ? q.Int(0) : 0;
}

// Stamps the object with the current generation, so the Store lock must be held. The result is
// written only on success; callers have already set it to null.
LSTATUS NewHandle(Store& s, int64_t id, REGSAM sam, PHKEY result) {
  auto obj = std::make_shared<KeyObject>();
  obj->id = id;
  obj->store = s.generation;
  obj->sam = sam;
  HANDLE h = plat::InsertHandle(obj);
  if (!h) return ERROR_NOT_ENOUGH_MEMORY;
  *result = reinterpret_cast<HKEY>(h);
  return ERROR_SUCCESS;
}

// Runs body inside one write transaction; its result decides commit or rollback.
template <class F>
LSTATUS Write(sqlite3* db, F body) {
  // IMMEDIATE takes the write lock before body reads anything, so another process cannot insert
  // the same key or value between a lookup in body and the insert that follows. If the lock cannot
  // be had, the caller gets ERROR_ACCESS_DENIED.
  if (!Exec(db, "BEGIN IMMEDIATE")) return ERROR_ACCESS_DENIED;
  LSTATUS r = body();
  if (r == ERROR_SUCCESS) {
    if (!Exec(db, "COMMIT")) {
      // A failed COMMIT can leave the transaction open, and the next BEGIN on this shared
      // connection would then fail.
      Exec(db, "ROLLBACK");
      return ERROR_ACCESS_DENIED;
    }
  } else {
    Exec(db, "ROLLBACK");
  }
  return r;
}

// Sets the key's write time to now. The result is ignored, so a failed update here does not undo
// the caller's change.
void Touch(sqlite3* db, int64_t id) {
  Stmt u(db, "UPDATE key SET write_time = ?2 WHERE id = ?1");
  u.Bind(1, id).Bind(2, Now());
  u.Step();
}

// Deletes the key and everything below it. Inside a transaction.
bool DeleteSubtree(sqlite3* db, int64_t id, bool self) {
  // The ids are gathered first, so the query is finished before the recursion deletes rows from
  // the table it reads.
  std::vector<int64_t> children;
  {
    Stmt q(db, "SELECT id FROM key WHERE parent = ?1");
    q.Bind(1, id);
    while (q.Step() == SQLITE_ROW) children.push_back(q.Int(0));
  }
  for (int64_t c : children)
    if (!DeleteSubtree(db, c, true)) return false;
  Stmt dv(db, "DELETE FROM value WHERE key = ?1");
  if (dv.Bind(1, id).Step() != SQLITE_DONE) return false;
  if (self) {
    Stmt dk(db, "DELETE FROM key WHERE id = ?1");
    if (dk.Bind(1, id).Step() != SQLITE_DONE) return false;
  }
  return true;
}

// Declares s, g, db and id in the calling function, so the lock is held until that function
// returns, and statements declared later are finalized before it is released. DbLocked must come
// before RowOf: opening may raise the generation, which is what makes handles from an earlier
// database fail.
#define REG_BEGIN(key)                                 \
  Store& s = S();                                      \
  std::lock_guard g(s.lock);                           \
  sqlite3* db = DbLocked(s);                           \
  if (!db) return ERROR_ACCESS_DENIED;                 \
  int64_t id = 0;                                      \
  if (LSTATUS e = RowOf(s, db, key, &id)) return e;

}  // namespace

// Walks the path one level at a time, with id moving from the starting key to the last level. A
// null or empty path makes a second handle to the same key.
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR sub, DWORD, REGSAM sam, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  REG_BEGIN(key)
  for (const std::string& level : Levels(sub)) {
    id = Child(db, id, level);
    if (!id) return ERROR_FILE_NOT_FOUND;
  }
  return NewHandle(s, id, sam, result);
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR sub, DWORD, LPSTR cls, DWORD, REGSAM sam, void*, PHKEY result,
                        LPDWORD disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::vector<std::string> levels = Levels(sub);
  // Lengths are checked before the transaction starts, so an overlong level anywhere in the path
  // creates nothing.
  for (const std::string& l : levels)
    if (l.size() > kMaxKeyName) return ERROR_INVALID_PARAMETER;
  REG_BEGIN(key)
  bool created = false;
  // Opens the levels that exist and inserts the rest, all in one transaction. If A exists and
  // A\B\C is asked for, B and C are inserted; should C fail, B is rolled back too.
  LSTATUS r = Write(db, [&]() -> LSTATUS {
    for (const std::string& level : levels) {
      int64_t next = Child(db, id, level);
      if (!next) {
        Stmt ins(db, "INSERT INTO key(parent, name, name_fold, class, write_time) VALUES(?1, ?2, ?3, ?4, ?5)");
        // The class goes to every level created by this call, not just the last; existing levels
        // keep theirs.
        ins.Bind(1, id).Bind(2, level).Bind(3, Fold(level)).Bind(4, std::string(cls ? cls : "")).Bind(5, Now());
        if (ins.Step() != SQLITE_DONE) return ERROR_ACCESS_DENIED;
        next = sqlite3_last_insert_rowid(db);
        // A new subkey counts as a change to its parent, so the parent's write time moves.
        Touch(db, id);
        created = true;
      }
      id = next;
    }
    return ERROR_SUCCESS;
  });
  if (r) return r;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  // Runs after the commit, so the new keys remain even if no handle can be made.
  return NewHandle(s, id, sam, result);
}

LSTATUS RegCloseKey(HKEY key) {
  uintptr_t v = reinterpret_cast<uintptr_t>(key);
  for (const Root& r : kRoots)
    if (r.value == v) return ERROR_SUCCESS;
  // The cast confirms that the handle is a registry key before CloseHandle is called, so other
  // kinds of handle are refused rather than closed.
  auto obj = std::dynamic_pointer_cast<KeyObject>(plat::LookupHandle(key, plat::KernelType::Other));
  if (!obj) return ERROR_INVALID_HANDLE;
  plat::LastErrorKeeper keep;
  CloseHandle(reinterpret_cast<HANDLE>(key));
  return ERROR_SUCCESS;
}

LSTATUS RegFlushKey(HKEY key) {
  REG_BEGIN(key)
  (void)id;
  // A passive checkpoint copies what it can without waiting for other readers or writers. Its
  // result is not reported, so success means only that the key was valid.
  sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  // Fixed-size types must have their exact size, so a REG_DWORD of 2 bytes is refused. Null data
  // is accepted only with size 0, which stores an empty value.
  if ((type == REG_DWORD && size != 4) || (type == REG_QWORD && size != 8) || (!data && size)) {
    return ERROR_INVALID_PARAMETER;
  }
  // A null name and an empty name both mean the key's unnamed value.
  std::string n = name ? name : "";
  REG_BEGIN(key)
  if (!ValuesWritable(key)) return ERROR_ACCESS_DENIED;
  return Write(db, [&]() -> LSTATUS {
    // Updating first keeps the row's seq, so an overwritten value holds its place in
    // RegEnumValueA. It also keeps the spelling of the name from the first write.
    Stmt up(db, "UPDATE value SET type = ?3, data = ?4 WHERE key = ?1 AND name_fold = ?2");
    up.Bind(1, id).Bind(2, Fold(n)).Bind(3, static_cast<int64_t>(type)).BindBlob(4, data, size);
    if (up.Step() != SQLITE_DONE) return ERROR_ACCESS_DENIED;
    // SQLite counts matched rows even if the contents are the same, so 0 means the value does not
    // exist yet. This has to be read before Touch, whose own UPDATE replaces the count.
    if (sqlite3_changes(db) == 0) {
      Stmt ins(db, "INSERT INTO value(key, name, name_fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5)");
      ins.Bind(1, id).Bind(2, n).Bind(3, Fold(n)).Bind(4, static_cast<int64_t>(type)).BindBlob(5, data, size);
      if (ins.Step() != SQLITE_DONE) return ERROR_ACCESS_DENIED;
    }
    Touch(db, id);
    return ERROR_SUCCESS;
  });
}

namespace {
bool IsString(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Copies stored data out by the query rules.
LSTATUS CopyData(DWORD type, const std::string& bytes, LPBYTE data, LPDWORD size) {
  // Without a size pointer the caller can only ask whether the value exists; a buffer of unknown
  // length is refused.
  if (!size) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  DWORD n = static_cast<DWORD>(bytes.size());
  if (!data) {
    *size = n;
    return ERROR_SUCCESS;
  }
  // The buffer is left untouched when it is too small, and size reports what is needed. For 10
  // stored bytes and a size of 4, the caller gets ERROR_MORE_DATA and 10.
  if (*size < n) {
    *size = n;
    return ERROR_MORE_DATA;
  }
  std::memcpy(data, bytes.data(), n);
  // Strings are stored exactly as given, perhaps without a terminator. If there is room one zero
  // byte is added but not counted: "abc" stored as 3 bytes in an 8-byte buffer sets data[3] to 0
  // and reports 3.
  if (IsString(type) && *size > n) data[n] = 0;
  *size = n;
  return ERROR_SUCCESS;
}
}  // namespace

LSTATUS RegQueryValueExA(HKEY key, LPCSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
  std::string n = name ? name : "";
  REG_BEGIN(key)
  Stmt q(db, "SELECT type, data FROM value WHERE key = ?1 AND name_fold = ?2");
  q.Bind(1, id).Bind(2, Fold(n));
  if (q.Step() != SQLITE_ROW) return ERROR_FILE_NOT_FOUND;
  DWORD t = static_cast<DWORD>(q.Int(0));
  // Set before the copy, so the caller learns the type even when CopyData returns ERROR_MORE_DATA.
  if (type) *type = t;
  return CopyData(t, q.Blob(1), data, size);
}

LSTATUS RegDeleteKeyA(HKEY key, LPCSTR sub) {
  if (!sub || !*sub) return ERROR_ACCESS_DENIED;  // a key cannot delete itself through this call
  REG_BEGIN(key)
  for (const std::string& level : Levels(sub)) {
    id = Child(db, id, level);
    if (!id) return ERROR_FILE_NOT_FOUND;
  }
  {
    Stmt q(db, "SELECT 1 FROM key WHERE parent = ?1");
    // A key with subkeys is refused here; RegDeleteTreeA is the call that removes a whole branch.
    if (q.Bind(1, id).Step() == SQLITE_ROW) return ERROR_ACCESS_DENIED;
  }
  return Write(db, [&]() -> LSTATUS { return DeleteSubtree(db, id, true) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED; });
}

LSTATUS RegDeleteTreeA(HKEY key, LPCSTR sub) {
  REG_BEGIN(key)
  std::vector<std::string> levels = Levels(sub);
  for (const std::string& level : levels) {
    id = Child(db, id, level);
    if (!id) return ERROR_FILE_NOT_FOUND;
  }
  // With a path, the named key goes along with its contents. Without one, the key behind the
  // handle is emptied but kept, so the handle stays usable.
  bool self = !levels.empty();
  return Write(db, [&]() -> LSTATUS { return DeleteSubtree(db, id, self) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED; });
}

LSTATUS RegDeleteValueA(HKEY key, LPCSTR name) {
  std::string n = name ? name : "";
  REG_BEGIN(key)
  if (!ValuesWritable(key)) return ERROR_ACCESS_DENIED;
  return Write(db, [&]() -> LSTATUS {
    Stmt d(db, "DELETE FROM value WHERE key = ?1 AND name_fold = ?2");
    if (d.Bind(1, id).Bind(2, Fold(n)).Step() != SQLITE_DONE) return ERROR_ACCESS_DENIED;
    // Nothing matched, so the error makes Write roll back and the key's write time stays as it
    // was. The count must be read before Touch runs its UPDATE.
    if (sqlite3_changes(db) == 0) return ERROR_FILE_NOT_FOUND;
    Touch(db, id);
    return ERROR_SUCCESS;
  });
}

namespace {
// The reverse of the packing in Now: 0x0000000200000005 gives a high part of 2 and a low part of
// 5.
void ToFileTime(int64_t v, FILETIME* ft) {
  ft->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(v) & 0xFFFFFFFFu);
  ft->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(v) >> 32);
}
}  // namespace

// Each call runs its own query and keeps no position between calls. Adding or deleting a subkey
// can therefore shift the indexes that follow it in folded-name order.
LSTATUS RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD, LPSTR cls, LPDWORD clsSize,
                      FILETIME* writeTime) {
  if (!name || !nameSize) return ERROR_INVALID_PARAMETER;
  REG_BEGIN(key)
  Stmt q(db, "SELECT name, class, write_time FROM key WHERE parent = ?1 ORDER BY name_fold LIMIT 1 OFFSET ?2");
  // Widening keeps large indexes positive: 0xFFFFFFFF becomes 4294967295 and finds no row, whereas
  // SQLite treats a negative OFFSET as 0.
  q.Bind(1, id).Bind(2, static_cast<int64_t>(index));
  if (q.Step() != SQLITE_ROW) return ERROR_NO_MORE_ITEMS;
  std::string n = q.Text(0), c = q.Text(1);
  // On input the size includes room for the terminator, on output it does not. The name Run needs
  // a size of 4 and reports 3; when the buffer is too small the size is left unchanged.
  if (n.size() + 1 > *nameSize) return ERROR_MORE_DATA;
  std::memcpy(name, n.c_str(), n.size() + 1);
  *nameSize = static_cast<DWORD>(n.size());
  if (cls && clsSize) {
    if (c.size() + 1 > *clsSize) return ERROR_MORE_DATA;
    std::memcpy(cls, c.c_str(), c.size() + 1);
    *clsSize = static_cast<DWORD>(c.size());
  }
  if (writeTime) ToFileTime(q.Int(2), writeTime);
  return ERROR_SUCCESS;
}

// Takes no lock of its own, since RegEnumKeyExA does. The size is passed as a local copy, so the
// name's length is not reported back.
LSTATUS RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD size) {
  DWORD n = size;
  return RegEnumKeyExA(key, index, name, &n, nullptr, nullptr, nullptr, nullptr);
}

LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD, LPDWORD type, LPBYTE data,
                      LPDWORD dataSize) {
  if (!name || !nameSize) return ERROR_INVALID_PARAMETER;
  REG_BEGIN(key)
  Stmt q(db, "SELECT name, type, data FROM value WHERE key = ?1 ORDER BY seq LIMIT 1 OFFSET ?2");
  q.Bind(1, id).Bind(2, static_cast<int64_t>(index));
  if (q.Step() != SQLITE_ROW) return ERROR_NO_MORE_ITEMS;
  std::string n = q.Text(0);
  if (n.size() + 1 > *nameSize) return ERROR_MORE_DATA;
  std::memcpy(name, n.c_str(), n.size() + 1);
  *nameSize = static_cast<DWORD>(n.size());
  DWORD t = static_cast<DWORD>(q.Int(1));
  if (type) *type = t;
  return CopyData(t, q.Blob(2), data, dataSize);
}

LSTATUS RegQueryInfoKeyA(HKEY key, LPSTR cls, LPDWORD clsSize, LPDWORD, LPDWORD subKeys, LPDWORD maxSubKeyLen,
                         LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen, LPDWORD maxValueLen,
                         LPDWORD securityDescriptor, FILETIME* writeTime) {
  REG_BEGIN(key)
  if (cls && clsSize && *clsSize) cls[0] = 0;
  if (clsSize) *clsSize = 0;
  {
    // The cast to BLOB makes length count bytes rather than characters, matching the byte sizes
    // used by the enumeration calls: a two-byte UTF-8 letter counts as 2. Terminators are not
    // included, so a caller adds 1 for its buffer. coalesce turns the NULL that max gives for no
    // rows into 0.
    Stmt q(db, "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0), "
               "coalesce(max(length(CAST(class AS BLOB))), 0) FROM key WHERE parent = ?1");
    q.Bind(1, id).Step();
    if (subKeys) *subKeys = static_cast<DWORD>(q.Int(0));
    if (maxSubKeyLen) *maxSubKeyLen = static_cast<DWORD>(q.Int(1));
    if (maxClassLen) *maxClassLen = static_cast<DWORD>(q.Int(2));
  }
  {
    Stmt q(db, "SELECT count(*), coalesce(max(length(CAST(name AS BLOB))), 0), coalesce(max(length(data)), 0) "
               "FROM value WHERE key = ?1");
    q.Bind(1, id).Step();
    if (values) *values = static_cast<DWORD>(q.Int(0));
    if (maxValueNameLen) *maxValueNameLen = static_cast<DWORD>(q.Int(1));
    if (maxValueLen) *maxValueLen = static_cast<DWORD>(q.Int(2));
  }
  if (securityDescriptor) *securityDescriptor = 0;
  if (writeTime) {
    Stmt q(db, "SELECT write_time FROM key WHERE id = ?1");
    q.Bind(1, id).Step();
    ToFileTime(q.Int(0), writeTime);
  }
  return ERROR_SUCCESS;
}

namespace plat::reg {

// Opens or creates a path that must stay relative to hive. The text is checked first and then
// passed to the ordinary calls, which take the Store lock themselves. An empty path gives a new
// handle to hive itself.
LSTATUS OpenInsideHive(HKEY hive, const char* path, bool create, HKEY* result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::string p = path ? path : "";
  if (!p.empty()) {
    if (p[0] == '\\') return ERROR_ACCESS_DENIED;
    std::vector<std::string> levels;
    size_t start = 0;
    for (;;) {
      size_t end = p.find('\\', start);
      levels.push_back(p.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    static const char* const kRootNames[] = {"HKLM", "HKCU", "HKCR", "HKU", "HKCC", "HKPD"};
    const std::string& first = levels.front();
    // Only the first level is compared with root names, ignoring case. hklm\Software is refused,
    // while Software\HKLM passes as an ordinary key name.
    if (_strnicmp(first.c_str(), "HKEY_", 5) == 0) return ERROR_ACCESS_DENIED;
    for (const char* r : kRootNames)
      if (_stricmp(first.c_str(), r) == 0) return ERROR_ACCESS_DENIED;
    for (const std::string& l : levels)
      if (l.empty() || l == "." || l == "..") return ERROR_ACCESS_DENIED;
  }
  if (create) return RegCreateKeyExA(hive, p.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, result, nullptr);
  return RegOpenKeyExA(hive, p.c_str(), 0, KEY_ALL_ACCESS, result);
}

}  // namespace plat::reg

namespace plat::testing {

// Only closes the current database and records the path; the next registry call opens it. That
// open raises the generation, so handles made before this point are refused from then on.
ScopedRegistry::ScopedRegistry(const std::string& path) {
  Store& s = S();
  std::lock_guard g(s.lock);
  if (s.db) sqlite3_close_v2(s.db);
  s.db = nullptr;
  s.overridden = true;
  s.overridePath = path;
}

// Goes back to the default path, not to an override set earlier, and the next registry call
// reopens the database. Handles made during the override no longer match the generation.
ScopedRegistry::~ScopedRegistry() {
  Store& s = S();
  std::lock_guard g(s.lock);
  if (s.db) sqlite3_close_v2(s.db);
  s.db = nullptr;
  s.overridden = false;
  s.overridePath.clear();
  ++s.generation;
}

}  // namespace plat::testing
