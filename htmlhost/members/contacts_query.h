// The directory contact query of a container object's QueryLDAPContacts: its
// nine script arguments become a contacts query that writes into the file of
// a QORSQLite database object, and the query's closing event reaches the
// main window's script.
#pragma once
#include "core/sharedhandle.h"
#include "services/ldap_contacts.h"

#include <plat/ole.h>

struct QORBASECONTAINER;

// Reads the arguments in script order: the QORSQLite database object, host,
// port, bind DN, password, base DN, name attribute, number attribute, flags.
// Fills the query's server, texts and flags and sets its database path to
// the object's file; false (the query left empty) when there are not nine
// arguments or the first is not a database object open for writing.
bool QORReadContactsQueryArgs(const DISPPARAMS* params, LDAPContactsQuery* query);

// The QORIBCServices entry: starts the query on a connection of its own to
// the object's file (it waits for the script's statements like the object
// does) and answers what starting the query answers: 0, or the thread's
// creation error; 2 when the arguments name no writable database. The
// connection ends with the query's one closing event, which goes to the main
// window's script: "QOROnLDAPContactsChanged", "QOROnLDAPContactsUnchanged",
// or "QOROnLDAPQueryContactsError" with the error text and whether LDAP rows
// were there before.
LONG QueryLDAPContactsService(const SharedHandle<QORBASECONTAINER>& container, const DISPPARAMS* params);
