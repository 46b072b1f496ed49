// The contact query behind QueryLDAPContacts (see contacts_query.h).
#include "htmlhost/members/contacts_query.h"

#include "core/heap.h"
#include "core/log.h"
#include "core/variant.h"
#include "htmlhost/calls/apc.h"
#include "script/dispatch.h"
#include "script/qorhs.h"
#include "script/return_data.h"
#include "script/sqlite_object.h"
#include "ui/container_record.h"

#include <plat/heap.h>
#include <plat/user.h>

#include <sqlite3.h>

#include <cstring>
#include <string>

namespace contacts_query {

// How long the query's connection waits for the script's statements, as the
// script object waits by default.
constexpr int kBusyMilliseconds = 10000;

std::string ArgText(const DISPPARAMS* params, UINT i) {
  const VARIANT* v = QORHSArg(params, i);
  if (v == nullptr) return {};
  char* a = VariantToAnsi(*v, 0);
  if (a == nullptr) return {};
  std::string out = a;
  // The block may hold the password: it is wiped before it goes back.
  SecureZeroBlock(a, std::strlen(a));
  HeapFree(GetProcessHeap(), 0, a);
  return out;
}

LONG ArgInt(const DISPPARAMS* params, UINT i) {
  const VARIANT* v = QORHSArg(params, i);
  return v != nullptr ? VariantToInt(*v) : 0;
}

void Wipe(std::string& text) {
  for (char& c : text) *const_cast<volatile char*>(&c) = 0;
  text.clear();
}

// What the query's events need: the connection it uses.
struct QueryEnd {
  sqlite3* db = nullptr;
};

// The end goes to the application's main container, as it is when the
// query ends (script may have named another one meanwhile).
void Deliver(const char* event, const char* errorText, bool hadRows) {
  HWND target = QORIBCMainContainerWindow();
  if (target == nullptr || !IsWindow(target)) {
    LogPrint("thLDAPQueryContacts: [ERROR] No main container for \"%s\"", event);
    return;
  }
  std::u16string name;
  for (const char* p = event; *p; ++p) name += static_cast<char16_t>(static_cast<unsigned char>(*p));
  JSARRAY list;
  if (errorText != nullptr) {
    QORArgListAddString(&list, errorText);
    QORArgListAddBool(&list, hadRows ? TRUE : FALSE, QORARG_END);
  }
  QORInvokeEvent(target, name.c_str(), &list, nullptr, QORAPC_EXPAND | QORAPC_NOIBC, nullptr, 0, nullptr, {});
}

// The query tells exactly one of its events, after its last statement: the
// connection ends here.
void QueryEvent(void* context, const char* event, const char* errorText, bool hadRows) {
  auto* end = static_cast<QueryEnd*>(context);
  const bool error = std::strcmp(event, "QOROnLDAPQueryContactsError") == 0;
  Deliver(event, error ? (errorText != nullptr ? errorText : "") : nullptr, hadRows);
  sqlite3_close(end->db);
  delete end;
}

}  // namespace contacts_query

bool QORReadContactsQueryArgs(const DISPPARAMS* params, LDAPContactsQuery* query) {
  using namespace contacts_query;
  *query = LDAPContactsQuery();
  if (QORHSArgCount(params) != 9) return false;
  const VARIANT* object = QORHSArg(params, 0);
  CQORDispatchEx* database = object != nullptr ? QORVariantToDispatchEx(*object) : nullptr;
  std::string path;
  const bool writable = QORSQLiteWritableFile(database, &path);
  if (database != nullptr) database->Release();
  if (!writable) return false;
  query->databasePath = path;
  query->host = ArgText(params, 1);
  query->port = static_cast<ULONG>(ArgInt(params, 2));
  query->bindDN = ArgText(params, 3);
  query->password = ArgText(params, 4);
  query->baseDN = ArgText(params, 5);
  query->nameAttribute = ArgText(params, 6);
  query->numberAttribute = ArgText(params, 7);
  query->flags = static_cast<DWORD>(ArgInt(params, 8));
  return true;
}

LONG QueryLDAPContactsService(const SharedHandle<QORBASECONTAINER>&, const DISPPARAMS* params) {
  using namespace contacts_query;
  LDAPContactsQuery query;
  if (!QORReadContactsQueryArgs(params, &query)) return 2;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(query.databasePath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    Wipe(query.password);
    return 2;
  }
  sqlite3_busy_timeout(db, kBusyMilliseconds);
  auto* end = new QueryEnd{db};
  query.database = db;
  query.events = QueryEvent;
  query.eventContext = end;
  const DWORD started = StartLDAPQueryContacts(query);
  // The query's thread holds its own copy of the password.
  Wipe(query.password);
  if (started != 0) {
    sqlite3_close(db);
    delete end;
  }
  return static_cast<LONG>(started);
}
