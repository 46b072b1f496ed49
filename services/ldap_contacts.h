// Contacts from a directory server: one thread per query binds, searches a
// base for person entries with telephone numbers and writes them as the
// LDAP rows of the CONTACT table (rebuilding CGROUP), then tells the
// application "QOROnLDAPContactsChanged", "QOROnLDAPContactsUnchanged" or
// "QOROnLDAPQueryContactsError" (with the error text and whether LDAP rows
// were there before).
#pragma once
#include <plat/types.h>

#include <string>

struct sqlite3;

// Where the query's events go: the event name, then for the error event its
// text and whether the table held LDAP rows before the query.
using LDAPContactsEventProc = void (*)(void* context, const char* event, const char* errorText, bool hadRows);

struct LDAPContactsQuery {
  sqlite3* database = nullptr;  // an open database, or null to open databasePath
  std::string databasePath;
  // The database object's lock, taken around every statement (may be null).
  void (*lock)(void* lockContext) = nullptr;
  void (*unlock)(void* lockContext) = nullptr;
  void* lockContext = nullptr;
  std::string host;  // "name", "ldap://name" or "ldaps://name"
  ULONG port = 389;
  std::string bindDN, password, baseDN;
  std::string nameAttribute, numberAttribute;  // optional
  DWORD flags = 0;  // bit 0: only persons that are not computers or disabled accounts
  LDAPContactsEventProc events = nullptr;
  void* eventContext = nullptr;
};

// Starts the query's thread (it owns a copy of the query); 0, or the error
// of the thread's creation.
DWORD StartLDAPQueryContacts(const LDAPContactsQuery& query);
// The query body on the calling thread; 0 on success, 2 on failure.
DWORD RunLDAPQueryContacts(LDAPContactsQuery query);
// The search filter of a query.
std::string LDAPContactsFilter(const std::string& nameAttribute, const std::string& numberAttribute, DWORD flags);
// GETGROUPID and CHAR on a database; SQLITE_OK or the first failure.
int RegisterContactGroupFunctions(sqlite3* database);
