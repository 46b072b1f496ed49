// Contacts from a directory server (see ldap_contacts.h). Rows go into the
// database through one prepared INSERT with bound values inside a
// transaction, so directory values stay text whatever they hold; a query
// whose rows match (by digest) the rows last written leaves the database as
// it is.
#include "services/ldap_contacts.h"

#include "core/crypto.h"
#include "core/log.h"
#include "core/text.h"
#include "core/textenc.h"
#include "services/shared_helpers.h"

#include <plat/codepage.h>
#include <plat/errors.h>
#include <plat/ldap.h>
#include <plat/ole.h>
#include <plat/handles.h>
#include <plat/thread.h>

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Replaces the LDAP rows of the CONTACT table with the result of a directory search and rebuilds
// the CGROUP table. StartLDAPQueryContacts hands a copy of the query to a new thread, where
// RunLDAPQueryContacts binds, searches, turns entries into ContactRow records and passes them to
// WriteRows. The SQL in WriteRows calls GETGROUPID and CHAR, so both must be registered on the
// connection beforehand. Database work runs under the query's optional lock callbacks, while the
// digest of the last written rows is shared by all queries and has its own mutex. The outcome goes
// to the event callback as well as into the return value.
constexpr const char* kPhoneFilter = "(|(mobile=*)(telephoneNumber=*)(homePhone=*)(ipPhone=*))";
// LDAPContactsFilter puts the phone or attribute filter in place of %s. The dotted number is
// Active Directory's bitwise AND rule, so entries with bit 2 set in userAccountControl are left
// out.
constexpr const char* kPersonFilter =
    "(&(objectClass=person)(!(objectClass=computer))(!(userAccountControl:1.2.840.113556.1.4.803:=2))%s)";

std::mutex g_lastMu;
// Kept in memory only and empty at first, so the first query that finds rows always goes on to
// write them.
std::string g_lastDigest;  // digest of the rows last written

// Values stay in the directory's code page until WriteRows converts them. Name and number must
// both be filled for a row to be kept.
struct ContactRow {
  std::string name, number, home, mobile, commercial, sip, email, website, notes;
};

// A directory value (Windows-1252 from the face) as UTF-8 for the database.
std::string Utf8(const std::string& ansi) {
  if (ansi.empty()) return ansi;
  // A length of -1 makes the count include the terminator, and the fallback to 1 below keeps the
  // buffer valid if the conversion fails.
  const int wide = MultiByteToWideChar(1252, 0, ansi.c_str(), -1, nullptr, 0);
  std::u16string w(static_cast<std::size_t>(wide > 0 ? wide : 1), u'\0');
  MultiByteToWideChar(1252, 0, ansi.c_str(), -1, w.data(), wide);
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, w.data(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), -1, out.data(), bytes, nullptr, nullptr);
  // Cuts off the terminator that the conversion wrote into the string.
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string FirstValue(wldap::LDAP* ld, wldap::LDAPMessage* entry, const std::string& attribute) {
  // An attribute name the query leaves unset gives an empty value without asking the server.
  if (attribute.empty()) return std::string();
  char** values = wldap::ldap_get_values(ld, entry, attribute.c_str());
  // Further values of the attribute are ignored. The text is copied because the array is released
  // on the next line.
  std::string v = values && values[0] ? values[0] : "";
  wldap::ldap_value_free(values);
  return v;
}

std::string TrimQuotes(std::string text) {
  // StrTrimQuotes edits a terminated buffer in place, hence the copy with a zero at its end.
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  StrTrimQuotes(buffer.data());
  return buffer.data();
}

// Holds the query's lock for one scope. It keeps a reference, so the query must outlive it.
// Callers open short blocks for it, which keeps the network calls outside the lock.
class DatabaseLock {
 public:
  explicit DatabaseLock(const LDAPContactsQuery& q) : q_(q) {
    if (q_.lock) q_.lock(q_.lockContext);
  }
  ~DatabaseLock() {
    if (q_.unlock) q_.unlock(q_.lockContext);
  }

 private:
  const LDAPContactsQuery& q_;
};

// First code point of UTF-8 text after blanks and one pair of quotes, folded
// to its plain upper-case letter.
void GroupIdFunction(sqlite3_context* context, int count, sqlite3_value** values) {
  if (count != 1) {
    sqlite3_result_int(context, 0);
    return;
  }
  // SQL NULL comes back as a null pointer and is put in group 0.
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
  if (text == nullptr) {
    sqlite3_result_int(context, 0);
    return;
  }
  // To Windows-1252, where the accent folding works, one character is enough
  // after trimming.
  const int wide = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::u16string w(static_cast<std::size_t>(wide > 0 ? wide : 1), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, w.data(), wide);
  // A character that Windows-1252 lacks becomes "?", so names starting with one share the group of
  // the question mark.
  const int bytes = WideCharToMultiByte(1252, 0, w.data(), -1, nullptr, 0, "?", nullptr);
  std::vector<char> ansi(static_cast<std::size_t>(bytes > 0 ? bytes : 1), '\0');
  WideCharToMultiByte(1252, 0, w.data(), -1, ansi.data(), bytes, "?", nullptr);
  StrTrimQuotes(ansi.data());
  FoldAccents(ansi.data());
  // Read as unsigned so that a byte above 127 does not become a negative id. The buffer has at
  // least one element, and an empty name gives 0; "anna" gives 'A', 65.
  unsigned char first = static_cast<unsigned char>(ansi[0]);
  if (first >= 'a' && first <= 'z') first = static_cast<unsigned char>(first - 'a' + 'A');
  sqlite3_result_int(context, first);
}

void CharFunction(sqlite3_context* context, int count, sqlite3_value** values) {
  if (count != 1) {
    sqlite3_result_null(context);
    return;
  }
  const sqlite3_int64 code = sqlite3_value_int64(values[0]);
  // Staying below 0xD800 keeps surrogates out and lets one UTF-16 unit hold the character. Any
  // other code gives empty text, while 65 gives "A".
  char16_t unit = static_cast<char16_t>(code > 0 && code < 0xD800 ? code : 0);
  char out[8] = {};
  if (unit) WideCharToMultiByte(CP_UTF8, 0, &unit, 1, out, sizeof out - 1, nullptr, nullptr);
  // SQLite has to copy the text, as the buffer is gone once the function returns.
  sqlite3_result_text(context, out, -1, SQLITE_TRANSIENT);
}

int CreateFunction(sqlite3* db, const char* name, void (*fn)(sqlite3_context*, int, sqlite3_value**)) {
  // SQLite answers BUSY when a function is redefined while statements run on the connection, which
  // can happen on a shared one. Up to 11 attempts are made, 10 ms apart.
  int rc = SQLITE_BUSY;
  for (int attempt = 0; attempt <= 10; ++attempt) {
    rc = sqlite3_create_function_v2(db, name, 1, SQLITE_UTF8, nullptr, fn, nullptr, nullptr, nullptr);
    if (rc != SQLITE_BUSY) break;
    Sleep(10);
  }
  return rc;
}

std::string Digest(const std::vector<ContactRow>& rows) {
  MD5Context md5;
  MD5Init(&md5);
  auto add = [&](const std::string& s) {
    // The length goes in before the text so that field borders count: "ab", "c" and "a", "bc"
    // would otherwise give the same digest.
    const uint32_t n = static_cast<uint32_t>(s.size());
    MD5Update(&md5, &n, sizeof n);
    MD5Update(&md5, s.data(), n);
  };
  // Rows are hashed in the order the server returned them, so the same contacts in another order
  // count as a change.
  for (const ContactRow& r : rows)
    for (const std::string* f : {&r.name, &r.number, &r.home, &r.mobile, &r.commercial, &r.sip, &r.email,
                                 &r.website, &r.notes})
      add(*f);
  uint8_t digest[16];
  MD5Final(digest, &md5);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// Writes the rows in one transaction; SQLITE_OK or the failing code.
int WriteRows(sqlite3* db, const std::vector<ContactRow>& rows) {
  auto exec = [&](const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); };
  // IMMEDIATE takes the write lock at once, so a busy database fails here, before anything is
  // deleted and with nothing to roll back.
  int rc = exec("BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) return rc;
  sqlite3_stmt* insert = nullptr;
  // Contacts from other sources are kept. The groups are removed entirely because they are rebuilt
  // from all contacts further down.
  rc = exec("DELETE FROM CONTACT WHERE CUSTOM='LDAP'");
  if (rc == SQLITE_OK) rc = exec("DELETE FROM CGROUP");
  if (rc == SQLITE_OK) {
    // OR IGNORE passes over a row that breaks a uniqueness rule instead of failing the whole run.
    // GROUPID is 0 until the UPDATE below.
    rc = sqlite3_prepare_v2(db,
                            "INSERT OR IGNORE INTO CONTACT( GROUPID, NAME, DEFAULTNUMBER, GENERALNUMBER, HOMENUMBER, "
                            "MOBILENUMBER, COMMERCIALNUMBER, SIPNUMBER, CUSTOM, EMAIL, WEBSITE, NOTES, READONLY, "
                            "BLOCKED, CREATED ) VALUES( 0, ?, 'GENERALNUMBER', ?, ?, ?, ?, ?, 'LDAP', ?, ?, ?, "
                            "'true', 'false', DATETIME( 'NOW' ))",
                            -1, &insert, nullptr);
  }
  for (std::size_t i = 0; rc == SQLITE_OK && i < rows.size(); ++i) {
    const ContactRow& r = rows[i];
    int column = 1;
    // The order of the fields has to match the nine question marks of the INSERT.
    for (const std::string* f : {&r.name, &r.number, &r.home, &r.mobile, &r.commercial, &r.sip, &r.email,
                                 &r.website, &r.notes}) {
      const std::string v = Utf8(*f);
      // SQLITE_TRANSIENT makes SQLite take its own copy, since v ends with this pass of the loop.
      sqlite3_bind_text(insert, column++, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    rc = sqlite3_step(insert);
    // A finished INSERT reports SQLITE_DONE; mapping it to SQLITE_OK lets the loop go on, and
    // anything else ends it.
    rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
    // The statement must be reset before new values can be bound to it.
    sqlite3_reset(insert);
    sqlite3_clear_bindings(insert);
  }
  // Done before the transaction ends, and harmless when the statement was never prepared, as
  // SQLite accepts null here.
  sqlite3_finalize(insert);
  if (rc == SQLITE_OK) {
    // Contacts whose names yield the same id form one group, and CHAR turns that id back into the
    // letter shown as its name.
    rc = exec(
        "INSERT OR IGNORE INTO CGROUP SELECT GETGROUPID(NAME) as ID, CHAR(GETGROUPID(NAME)) as NAME, READONLY "
        "false, max(CREATED) as CREATED FROM CONTACT GROUP BY GETGROUPID(CONTACT.NAME)");
  }
  if (rc == SQLITE_OK) rc = exec("UPDATE CONTACT SET GROUPID = GETGROUPID(NAME)");
  if (rc == SQLITE_OK) rc = exec("COMMIT");
  // A failed COMMIT ends up here too, so the former contacts and groups stay as they were.
  if (rc != SQLITE_OK) exec("ROLLBACK");
  return rc;
}

// The thread owns the heap copy that StartLDAPQueryContacts made and deletes it after the run.
DWORD QueryThread(LPVOID param) {
  auto* query = static_cast<LDAPContactsQuery*>(param);
  RunLDAPQueryContacts(std::move(*query));
  delete query;
  return 0;
}

}  // namespace

std::string LDAPContactsFilter(const std::string& nameAttribute, const std::string& numberAttribute, DWORD flags) {
  std::string filter = kPhoneFilter;
  if (!nameAttribute.empty() || !numberAttribute.empty()) {
    // A name attribute replaces the phone filter, while a number attribute is added to what is
    // there. "cn" and "mobile" give "(&(cn=*)(mobile=*))"; "mobile" alone gives the phone filter
    // and "(mobile=*)" joined by "&".
    if (!nameAttribute.empty()) filter = "(" + nameAttribute + "=*)";
    if (!numberAttribute.empty()) filter += "(" + numberAttribute + "=*)";
    filter = "(&" + filter + ")";
  }
  if (flags & 1) {
    char buffer[1024];
    std::snprintf(buffer, sizeof buffer, kPersonFilter, filter.c_str());
    filter = buffer;
  }
  return filter;
}

int RegisterContactGroupFunctions(sqlite3* database) {
  int rc = CreateFunction(database, "GETGROUPID", GroupIdFunction);
  if (rc != SQLITE_OK) LogPrint("thLDAPQueryContacts: [ERROR] SQL Create Function GETGROUPID - Error: %d", rc);
  const int rc2 = CreateFunction(database, "CHAR", CharFunction);
  if (rc2 != SQLITE_OK) LogPrint("thLDAPQueryContacts: [ERROR] SQL Create Function CHAR - Error: %d", rc2);
  // The second function is registered even if the first failed; the first error is the one
  // returned.
  return rc != SQLITE_OK ? rc : rc2;
}

DWORD RunLDAPQueryContacts(LDAPContactsQuery q) {
  LogPrint("thLDAPQueryContacts: [ENTER] DN: \"%s\"", q.baseDN.c_str());
  CoInitializeEx(nullptr, 0);
  // Failure is assumed until the search has succeeded, so the early breaks need not set it.
  DWORD result = 2;
  std::string error;
  sqlite3* db = q.database;
  bool opened = false;
  LONG count = 0;
  wldap::LDAP* ld = nullptr;
  // The loop runs once; a break leaves it for the shared cleanup below.
  do {
    if (db == nullptr) {
      // Without the CREATE flag a missing file is an error and no empty database appears.
      const int rc = sqlite3_open_v2(q.databasePath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
      if (rc != SQLITE_OK) {
        LogPrint("thLDAPQueryContacts: [ERROR] %d Opening DB - Path: \"%s\"", rc, q.databasePath.c_str());
        error = "#0001-" + std::to_string(rc);
        // SQLite usually hands out a connection even when opening fails, and it still has to be
        // closed.
        if (db) sqlite3_close(db);
        db = nullptr;
        break;
      }
      opened = true;
    }
    {
      DatabaseLock lock(q);
      sqlite3_stmt* st = nullptr;
      int rc = sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM CONTACT WHERE CUSTOM='LDAP'", -1, &st, nullptr);
      if (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
        // Needed only for the error event, whose last argument tells whether LDAP contacts are
        // already stored. A failed count is logged and does not stop the query.
        count = sqlite3_column_int(st, 0);
        rc = SQLITE_OK;
      }
      if (rc != SQLITE_OK)
        LogPrint("thLDAPQueryContacts: [ERROR] Count LDAP Contacts - Error: %d \"%s\"", rc, sqlite3_errmsg(db));
      sqlite3_finalize(st);
    }
    ld = wldap::ldap_init(q.host.c_str(), q.port);
    if (ld == nullptr) {
      LogPrint("thLDAPQueryContacts: [ERROR] ldap_init - DN: \"%s\"", q.baseDN.c_str());
      error = "#0003-0";
      break;
    }
    const ULONG version = wldap::LDAP_VERSION3;
    // The protocol version has to be set before the bind.
    wldap::ldap_set_option(ld, wldap::LDAP_OPT_PROTOCOL_VERSION, &version);
    // The password is never logged.
    ULONG code = wldap::ldap_simple_bind_s(ld, q.bindDN.c_str(), q.password.c_str());
    if (code != wldap::LDAP_SUCCESS) {
      LogPrint("thLDAPQueryContacts: [ERROR] ldap_simple_bind_s - DN: \"%s\", \"%s\"", q.baseDN.c_str(),
               wldap::ldap_err2string(code));
      error = "#0004-" + std::to_string(code);
      break;
    }
    const std::string filter = LDAPContactsFilter(q.nameAttribute, q.numberAttribute, q.flags);
    wldap::LDAPMessage* found = nullptr;
    code = wldap::ldap_search_ext_s(ld, q.baseDN.c_str(), wldap::LDAP_SCOPE_SUBTREE, filter.c_str(), nullptr, 0,
                                    nullptr, nullptr, nullptr, 0, &found);
    if (code != wldap::LDAP_SUCCESS) {
      LogPrint("thLDAPQueryContacts: [ERROR] ldap_search_ext_s - DN: \"%s\", \"%s\"", q.baseDN.c_str(),
               wldap::ldap_err2string(code));
      error = "#0005-" + std::to_string(code);
      break;
    }
    {
      DatabaseLock lock(q);
      // The functions belong to a connection, so they are registered on every run, before
      // WriteRows uses them.
      RegisterContactGroupFunctions(db);
    }
    std::vector<ContactRow> rows;
    for (wldap::LDAPMessage* e = wldap::ldap_first_entry(ld, found); e; e = wldap::ldap_next_entry(ld, e)) {
      const std::string cn = FirstValue(ld, e, "cn"), sn = FirstValue(ld, e, "sn");
      const std::string display = FirstValue(ld, e, "displayName");
      ContactRow r;
      r.mobile = FirstValue(ld, e, "mobile");
      r.commercial = FirstValue(ld, e, "telephoneNumber");
      r.home = FirstValue(ld, e, "homePhone");
      r.sip = FirstValue(ld, e, "ipPhone");
      r.email = FirstValue(ld, e, "mail");
      r.website = FirstValue(ld, e, "wWWHomePage");
      r.notes = FirstValue(ld, e, "info");
      const std::string customName = FirstValue(ld, e, q.nameAttribute);
      const std::string customNumber = FirstValue(ld, e, q.numberAttribute);
      r.name = !display.empty() ? display : cn + " " + sn;
      // An attribute chosen in the query wins over displayName, which in turn wins over cn and sn.
      if (!customName.empty()) r.name = customName;
      r.name = TrimQuotes(r.name);
      // The first filled value wins: an entry with only telephoneNumber and ipPhone gets the
      // telephoneNumber.
      r.number = !customNumber.empty() ? customNumber
                 : !r.mobile.empty()    ? r.mobile
                 : !r.commercial.empty() ? r.commercial
                 : !r.home.empty()       ? r.home
                                         : r.sip;
      r.number = TrimQuotes(r.number);
      if (!r.name.empty() && !r.number.empty()) rows.push_back(std::move(r));
    }
    // The entries belong to the search result, so it is released only after the loop has copied
    // their values.
    wldap::ldap_msgfree(found);
    result = 0;
    const std::string digest = Digest(rows);
    // A search without usable rows counts as unchanged, so it does not wipe the stored contacts.
    bool unchanged = rows.empty();
    if (!unchanged) {
      std::lock_guard<std::mutex> g(g_lastMu);
      unchanged = digest == g_lastDigest;
    }
    if (unchanged) {
      if (q.events) q.events(q.eventContext, "QOROnLDAPContactsUnchanged", nullptr, false);
      break;
    }
    int rc;
    {
      DatabaseLock lock(q);
      rc = WriteRows(db, rows);
      if (rc != SQLITE_OK) LogPrint("thLDAPQueryContacts: [ERROR] SQL Exec - Error: %d \"%s\"", rc, sqlite3_errmsg(db));
    }
    if (rc != SQLITE_OK) {
      result = 2;
      error = "#0008-" + std::to_string(rc);
      break;
    }
    {
      // Stored only after the commit, so rows whose write failed are tried again by the next
      // query.
      std::lock_guard<std::mutex> g(g_lastMu);
      g_lastDigest = digest;
    }
    if (q.events) q.events(q.eventContext, "QOROnLDAPContactsChanged", nullptr, false);
  } while (false);
  if (ld) wldap::ldap_unbind(ld);
  // Statements a failed step left open are finalised, so the close cannot stay busy.
  if (opened) CloseSQLiteDatabase(&db);
  if (result != 0 && q.events) q.events(q.eventContext, "QOROnLDAPQueryContactsError", error.c_str(), count > 0);
  // Writing through a volatile pointer keeps the compiler from dropping the wipe of a string that
  // is about to be destroyed.
  for (char& c : q.password) *const_cast<volatile char*>(&c) = 0;
  CoUninitialize();
  LogPrint("thLDAPQueryContacts: [LEAVE] DN: \"%s\"", q.baseDN.c_str());
  return result;
}

DWORD StartLDAPQueryContacts(const LDAPContactsQuery& query) {
  // The copy lets the caller's query go out of scope at once, but a database connection it points
  // to must stay valid until the thread is done.
  auto* copy = new LDAPContactsQuery(query);
  HANDLE thread = CreateThread(nullptr, 0, QueryThread, copy, 0, nullptr);
  if (thread == nullptr) {
    const DWORD error = GetLastError();
    delete copy;
    // Never 0 on this path, since 0 tells the caller that the thread was started.
    return error ? error : 2;
  }
  // Closing the handle does not stop the thread. Its result reaches the caller only through the
  // events.
  CloseHandle(thread);
  return 0;
}
