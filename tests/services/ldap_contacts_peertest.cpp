// The directory contacts query against slapd on loopback (plain and over
// TLS with a test CA): rows compared with ldapsearch of the same filter
// through sqlite3, a repeated query unchanged, the É group, a wrong password,
// and a directory value that looks like SQL staying text.
#include "services/ldap_contacts.h"

#include <gtest/gtest.h>
#include <plat/env.h>
#include <plat/ldap.h>

#include <sqlite3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/inet/inet_peer.h"
#include "slapd_fixture.h"
#include "testing/needs.h"
#include "testing/test_dir.h"

namespace ldap_contacts_peertest {

// Defines the attributes the test entries need beyond the stock schemas. testContact is AUXILIARY,
// so an entry can carry it beside inetOrgPerson. Its MAY list names info without defining it, so
// slapd.conf has to include this schema after the stock ones.
const char kSchema[] = R"(attributetype ( 1.3.6.1.4.1.99999.1.1 NAME 'ipPhone' EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.99999.1.2 NAME 'wWWHomePage' EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
objectclass ( 1.3.6.1.4.1.99999.2.1 NAME 'testContact' SUP top AUXILIARY MAY ( ipPhone $ wWWHomePage $ info ) )
)";

// Each person covers one case of the name and number rules: Élida has a displayName and a mobile;
// Bob has neither, so he becomes "Bob Jones" with ipPhone 2001 as both number and SIP number;
// Mallory's displayName holds quotes and SQL; Nobody has a name but no number and must yield no
// row. The blank lines separate LDIF entries and must stay.
const char kData[] = R"(dn: dc=test
objectClass: dcObject
objectClass: organization
o: Test
dc: test

dn: cn=Elida,dc=test
objectClass: inetOrgPerson
objectClass: testContact
cn: Elida
sn: Souza
displayName: Élida Souza
mobile: 555-0101
mail: elida@example.test
info: first

dn: cn=Bob,dc=test
objectClass: inetOrgPerson
objectClass: testContact
cn: Bob
sn: Jones
ipPhone: 2001

dn: cn=Mallory,dc=test
objectClass: inetOrgPerson
cn: Mallory
sn: X
displayName: '); DROP TABLE CONTACT;--
telephoneNumber: 300

dn: cn=Nobody,dc=test
objectClass: inetOrgPerson
cn: Nobody
sn: None
displayName: Nobody
)";

using slapd_fixture::Slapd;

// The rows ldapsearch finds for the filter, made by the query's rules (name:
// displayName, else "cn sn"; number: mobile, telephoneNumber, homePhone,
// ipPhone), one "name|number|sip" line each, sorted.
const char kExpected[] = R"PY(
import base64, subprocess, sys
port, filt = sys.argv[1], sys.argv[2]
out = subprocess.run(["ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H", "ldap://127.0.0.1:" + port,
                      "-D", "cn=admin,dc=test", "-w", "secret", "-b", "dc=test", filt],
                     capture_output=True, check=True).stdout.decode()
rows = []
for block in out.strip().split("\n\n"):
    a = {}
    for line in block.splitlines():
        if ":: " in line:
            k, v = line.split(":: ", 1); v = base64.b64decode(v).decode()
        elif ": " in line:
            k, v = line.split(": ", 1)
        else:
            continue
        a.setdefault(k, v)
    name = a.get("displayName") or (a.get("cn", "") + " " + a.get("sn", ""))
    number = a.get("mobile") or a.get("telephoneNumber") or a.get("homePhone") or a.get("ipPhone") or ""
    if name and number:
        rows.append("%s|%s|%s" % (name, number, a.get("ipPhone", "")))
print("\n".join(sorted(rows)))
)PY";

// Collects what the query reports. The three vectors grow together under the mutex, so one index
// describes one event in all of them. The tests read them without the lock, after the query call
// has returned.
struct Events {
  std::mutex mu;
  std::vector<std::string> names;
  std::vector<std::string> errors;
  std::vector<bool> hadRows;
  // Static so that it fits the query's plain callback pointer; the context must therefore point to
  // an Events object. A null error text is stored as "", since a std::string can't be built from
  // null.
  static void Record(void* context, const char* event, const char* errorText, bool hadRows) {
    auto* self = static_cast<Events*>(context);
    std::lock_guard<std::mutex> g(self->mu);
    self->names.push_back(event);
    self->errors.push_back(errorText ? errorText : "");
    self->hadRows.push_back(hadRows);
  }
};

// Runs a shell command and returns its standard output without trailing newlines, so a one-value
// result compares equal to "69" rather than "69\n". The exit status is dropped: a command that
// fails without printing gives "", as does a failed popen.
std::string Output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Gives a test a populated slapd, a contacts database with empty tables and a recorder for the
// query's events.
class LdapContactsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("slapd", "slapadd", "ldapsearch", "sqlite3", "openssl", "/usr/bin/python3");
    dir_ = qorhs::testing::TestDir();
    ASSERT_TRUE(inetpeer::MakeTestCertificates(dir_));
    // Each of these streams is a temporary, closed at the end of its statement, so the file is
    // complete on disk before slapadd reads it.
    std::ofstream(dir_ + "/test.schema") << kSchema;
    std::ofstream(dir_ + "/data.ldif") << kData;
    // The rootdn, rootpw and suffix must agree with Query() and with the ldapsearch call in
    // kExpected, which bind with the same values.
    std::ofstream(dir_ + "/slapd.conf")
        << "include /etc/ldap/schema/core.schema\ninclude /etc/ldap/schema/cosine.schema\n"
        << "include /etc/ldap/schema/inetorgperson.schema\ninclude " << dir_ << "/test.schema\n"
        << "pidfile " << dir_ << "/slapd.pid\nmodulepath /usr/lib/ldap\nmoduleload back_mdb\n"
        << "TLSCACertificateFile " << dir_ << "/ca.pem\nTLSCertificateFile " << dir_ << "/server.pem\n"
        << "TLSCertificateKeyFile " << dir_ << "/server.key\n"
        << "database mdb\nsuffix \"dc=test\"\nrootdn \"cn=admin,dc=test\"\nrootpw secret\n"
        << "directory " << dir_ << "/db\nmaxsize 10485760\n";
    // slapadd writes straight into the database directory, so the directory must exist first and
    // the load must finish before the server starts on it.
    ASSERT_EQ(inetpeer::Run("mkdir -p '" + dir_ + "/db' && slapadd -f '" + dir_ + "/slapd.conf' -l '" + dir_ +
                            "/data.ldif' >/dev/null 2>&1"),
              0);
    server_ = std::make_unique<Slapd>(dir_);
    ASSERT_TRUE(server_->ok());
    tlsPort_ = server_->tls();
    db_ = dir_ + "/contacts.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    // The columns without a type have no affinity, so SQLite keeps a value as it was stored and
    // doesn't turn a number held as text into an integer.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE CONTACT(ID INTEGER PRIMARY KEY, GROUPID, NAME, DEFAULTNUMBER, GENERALNUMBER,"
                           " HOMENUMBER, MOBILENUMBER, COMMERCIALNUMBER, SIPNUMBER, CUSTOM, EMAIL, WEBSITE, NOTES,"
                           " READONLY, BLOCKED, CREATED);"
                           "CREATE TABLE CGROUP(ID INTEGER PRIMARY KEY, NAME, READONLY, CREATED);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // The variable belongs to the whole process. Clearing it here, which also happens after a failed
  // assertion, keeps one test's CA file from reaching the next.
  void TearDown() override { SetEnvironmentVariableA("QORHS_CA_FILE", nullptr); }

  // Builds a query for the plain port. It carries a pointer to events_, so it must not be used
  // after the fixture is gone.
  LDAPContactsQuery Query(const char* password = "secret") {
    LDAPContactsQuery q;
    q.databasePath = db_;
    q.host = "127.0.0.1";
    q.port = static_cast<ULONG>(server_->plain());
    q.bindDN = "cn=admin,dc=test";
    q.password = password;
    q.baseDN = "dc=test";
    q.events = &Events::Record;
    q.eventContext = &events_;
    return q;
  }
  // The statement sits inside double quotes on a shell command line: single quotes in it are fine,
  // but a double quote, dollar sign or backtick would be taken by the shell.
  std::string Sql(const std::string& sql) { return Output("sqlite3 '" + db_ + "' \"" + sql + "\""); }

  std::string dir_, db_;
  int tlsPort_ = 0;
  std::unique_ptr<Slapd> server_;
  Events events_;
};

TEST_F(LdapContactsPeer, RowsMatchTheDirectoryAndRepeatIsUnchanged) {
  EXPECT_EQ(RunLDAPQueryContacts(Query()), 0u);
  ASSERT_EQ(events_.names, std::vector<std::string>{"QOROnLDAPContactsChanged"});
  // The script and the filter are passed in single quotes, so neither may contain one; the filter
  // needs them because of its parentheses, bars and asterisks.
  const std::string expected =
      Output("/usr/bin/python3 -c '" + std::string(kExpected) + "' " + std::to_string(server_->plain()) + " '" +
             LDAPContactsFilter("", "", 0) + "'");
  // ORDER BY compares bytes and Python sorts by code point, which agree for UTF-8, so "Élida"
  // comes after "Bob" on both sides. A NULL in one of the columns would make the whole joined line
  // NULL.
  EXPECT_EQ(Sql("SELECT NAME || '|' || GENERALNUMBER || '|' || SIPNUMBER FROM CONTACT WHERE CUSTOM='LDAP' "
                "ORDER BY 1"),
            expected);
  // Guards the comparison above, which two empty outputs would also satisfy.
  EXPECT_NE(expected.find("Bob Jones|2001|2001"), std::string::npos);
  // A value that reads as SQL stays text, and the table is still there.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM CONTACT WHERE NAME = '''); DROP TABLE CONTACT;--'"), "1");
  // É folds to E: group 69, named "E".
  EXPECT_EQ(Sql("SELECT GROUPID FROM CONTACT WHERE MOBILENUMBER = '555-0101'"), "69");
  EXPECT_EQ(Sql("SELECT NAME FROM CGROUP WHERE ID = 69"), "E");
  EXPECT_EQ(Sql("SELECT EMAIL || ',' || NOTES || ',' || READONLY FROM CONTACT WHERE MOBILENUMBER = '555-0101'"),
            "elida@example.test,first,true");

  // Nothing changed in the directory, so the second run must end with the other event. The names
  // accumulate over both runs, hence back().
  EXPECT_EQ(RunLDAPQueryContacts(Query()), 0u);
  EXPECT_EQ(events_.names.back(), "QOROnLDAPContactsUnchanged");
}

TEST_F(LdapContactsPeer, WrongPasswordAndTls) {
  EXPECT_EQ(RunLDAPQueryContacts(Query("wrong")), 2u);
  ASSERT_EQ(events_.names.back(), "QOROnLDAPQueryContactsError");
  // The part after the dash is the LDAP result code; 49 is invalidCredentials.
  EXPECT_EQ(events_.errors.back(), "#0004-49");

  // Over TLS: the test CA is trusted; an unknown CA makes the bind fail.
  LDAPContactsQuery tls = Query();
  tls.host = "ldaps://127.0.0.1";
  tls.port = static_cast<ULONG>(tlsPort_);
  SetEnvironmentVariableA("QORHS_CA_FILE", (dir_ + "/other.pem").c_str());
  EXPECT_EQ(RunLDAPQueryContacts(tls), 2u);
  EXPECT_EQ(events_.errors.back(), "#0004-81");  // server down: the handshake failed
  SetEnvironmentVariableA("QORHS_CA_FILE", (dir_ + "/ca.pem").c_str());
  EXPECT_EQ(RunLDAPQueryContacts(tls), 0u) << events_.errors.back();
  EXPECT_NE(events_.names.back(), "QOROnLDAPQueryContactsError");
  // The three rows are Élida, Bob and Mallory; Nobody has no number.
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM CONTACT WHERE CUSTOM='LDAP'"),
            events_.names.back() == "QOROnLDAPContactsChanged" ? "3" : "0");
}

// Runs the upgrade on the plain port twice, first with a CA that didn't sign the server's
// certificate, then with the right one. The password is sent only in the second round, once TLS is
// up.
TEST_F(LdapContactsPeer, StartTlsChecksTheCertificateBeforeTheBind) {
  for (const bool trusted : {false, true}) {
    SetEnvironmentVariableA("QORHS_CA_FILE", (dir_ + (trusted ? "/ca.pem" : "/other.pem")).c_str());
    wldap::LDAP* ld = wldap::ldap_init("127.0.0.1", static_cast<ULONG>(server_->plain()));
    ASSERT_NE(ld, nullptr);
    // StartTLS is an extended operation, which exists only from LDAP version 3 on, so the version
    // is set before the call.
    const ULONG version = wldap::LDAP_VERSION3;
    EXPECT_EQ(wldap::ldap_set_option(ld, wldap::LDAP_OPT_PROTOCOL_VERSION, &version), 0u);
    const ULONG tls = wldap::ldap_start_tls_s(ld);
    if (trusted) {
      EXPECT_EQ(tls, 0u);
      EXPECT_EQ(wldap::ldap_simple_bind_s(ld, "cn=admin,dc=test", "secret"), 0u);
    } else {
      EXPECT_NE(tls, 0u);
    }
    wldap::ldap_unbind(ld);
  }
}

// With no arguments the filter asks for one of the four number attributes. A first argument
// replaces that group with its own presence test, while a second is added by AND: "pager" alone
// gives the group and (pager=*). A last argument of 1 wraps the result in conditions that keep
// persons, drop computers and drop entries whose userAccountControl has the bit of value 2 set.
TEST(LdapContactsFilter, Forms) {
  EXPECT_EQ(LDAPContactsFilter("", "", 0), "(|(mobile=*)(telephoneNumber=*)(homePhone=*)(ipPhone=*))");
  EXPECT_EQ(LDAPContactsFilter("nick", "", 0), "(&(nick=*))");
  EXPECT_EQ(LDAPContactsFilter("", "pager", 0), "(&(|(mobile=*)(telephoneNumber=*)(homePhone=*)(ipPhone=*))(pager=*))");
  EXPECT_EQ(LDAPContactsFilter("nick", "pager", 1),
            "(&(objectClass=person)(!(objectClass=computer))(!(userAccountControl:1.2.840.113556.1.4.803:=2))"
            "(&(nick=*)(pager=*)))");
}

}  // namespace ldap_contacts_peertest
