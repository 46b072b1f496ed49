// QueryLDAPContacts from page script against slapd on loopback: the page's
// database object gets the directory's contacts and the main container's
// page hears the end; a repeated query is unchanged; a wrong password reaches the
// page as the bind error and is never logged.
#include "htmlhost/members/contacts_query.h"
#include "htmlhost/members/qoribc_object.h"
#include "script/sqlite_object.h"
#include "testing/eventually.h"
#include "testing/needs.h"
#include "tests/htmlhost/container_fixture.h"

#include "core/msgloop.h"
#include "ui/container_record.h"

#include <plat/sync.h>

#include <fstream>
#include <memory>
#include <string>

#include "tests/services/slapd_fixture.h"

namespace {
namespace contacts_query_peertest {

const char kData[] = R"(dn: dc=test
objectClass: dcObject
objectClass: organization
o: Test
dc: test

dn: cn=Ana,dc=test
objectClass: inetOrgPerson
cn: Ana
sn: Lima
displayName: Ana Lima
mobile: 555-0101

dn: cn=Bob,dc=test
objectClass: inetOrgPerson
cn: Bob
sn: Jones
telephoneNumber: 300

dn: cn=Nobody,dc=test
objectClass: inetOrgPerson
cn: Nobody
sn: None

dn: cn=Zed,dc=test
objectClass: inetOrgPerson
cn: Zed
sn: Run
)";

const char kPage[] =
    "<html><script>\n"
    "var seen = [];\n"
    "function QOROnLDAPContactsChanged() { seen.push('changed'); window.seenText = seen.join(';'); }\n"
    "function QOROnLDAPContactsUnchanged() { seen.push('unchanged'); window.seenText = seen.join(';'); }\n"
    "function QOROnLDAPQueryContactsError(text, hadRows) {\n"
    "  seen.push('error ' + text + ' ' + hadRows); window.seenText = seen.join(';');\n"
    "}\n"
    "function rows() { var r = db.Execute(\"SELECT NAME || '=' || GENERALNUMBER AS v FROM CONTACT"
    " WHERE CUSTOM='LDAP' ORDER BY NAME\");\n"
    "  if (!r.HasRows) return ''; var all = new VBArray(r.Data.All().Data).toArray(), out = [];\n"
    "  for (var i = 0; i < all.length; i++) out.push(all[i].v); return out.join(','); }\n"
    "</script><body></body></html>";

class ContactsQueryPeerTest : public BrowserContainerTest {
 protected:
  void SetUp() override {
    BrowserContainerTest::SetUp();
    QORHS_NEED_PROGRAMS("slapd", "slapadd");
    // The query remembers what it last wrote for the whole process: each test
    // serves a number of its own so that its first query writes.
    static int runs = 0;
    runNumber_ = std::to_string(9000 + ++runs);
    std::ofstream(dir_ + "/data.ldif") << kData << "telephoneNumber: " << runNumber_ << "\n";
    std::ofstream(dir_ + "/slapd.conf")
        << "include /etc/ldap/schema/core.schema\ninclude /etc/ldap/schema/cosine.schema\n"
        << "include /etc/ldap/schema/inetorgperson.schema\n"
        << "pidfile " << dir_ << "/slapd.pid\nmodulepath /usr/lib/ldap\nmoduleload back_mdb\n"
        << "database mdb\nsuffix \"dc=test\"\nrootdn \"cn=admin,dc=test\"\nrootpw secret\n"
        << "directory " << dir_ << "/db\nmaxsize 10485760\n";
    ASSERT_EQ(std::system(("mkdir -p '" + dir_ + "/db' && slapadd -f '" + dir_ + "/slapd.conf' -l '" + dir_ +
                           "/data.ldif' >/dev/null 2>&1")
                              .c_str()),
              0);
    server_ = std::make_unique<slapd_fixture::Slapd>(dir_);
    ASSERT_TRUE(server_->ok());

    QORIBCServices services;
    services.queryLDAPContacts = QueryLDAPContactsService;
    previousServices_ = QORIBCSetServices(services);
    w_ = Open(kPage);
    ASSERT_NE(w_, nullptr);
    // The page is the application's main container; the hidden main window
    // stays what it is.
    previousMain_ = QORIBCMainContainerWindow();
    QORIBCSetMainContainerWindow(w_);
    ibc_ = NewQORIBCObject(GetWindowContainer(w_));
    ASSERT_NE(ibc_, nullptr);
    SetGlobal(w_, u"ibc", ibc_);
    // A database object as "new QORSQLite()" makes it: the class object's
    // construct call.
    CQORDispatchEx* cls = CQORDispatchEx::New(u"QORSQLite", w_, QORSQLite::LookupName, QORSQLite::Invoke,
                                              QORDISPEX_RESULTS | QORDISPEX_NAMES);
    ASSERT_NE(cls, nullptr);
    VARIANT made;
    VariantInit(&made);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    cls->InvokeEx(DISPID_VALUE, 0, DISPATCH_CONSTRUCT, &none, &made, nullptr, nullptr);
    cls->Release();
    ASSERT_EQ(made.vt, VT_DISPATCH);
    db_ = QueryQORDispatchEx(made.pdispVal);
    VariantClear(&made);
    ASSERT_NE(db_, nullptr);
    SetGlobal(w_, u"db", db_);
    ASSERT_EQ(Eval(w_, Wide("String(db.Create('" + dir_ + "/contacts.db').Success && db.Execute("
                            "'CREATE TABLE CONTACT(ID INTEGER PRIMARY KEY, GROUPID, NAME, DEFAULTNUMBER,"
                            " GENERALNUMBER, HOMENUMBER, MOBILENUMBER, COMMERCIALNUMBER, SIPNUMBER, CUSTOM, EMAIL,"
                            " WEBSITE, NOTES, READONLY, BLOCKED, CREATED);"
                            " CREATE TABLE CGROUP(ID INTEGER PRIMARY KEY, NAME, READONLY, CREATED)').Success)")
                           .c_str()),
              "true");
  }
  void TearDown() override {
    if (previousMain_ != nullptr || w_ != nullptr) QORIBCSetMainContainerWindow(previousMain_);
    if (db_ != nullptr) db_->Release();
    if (ibc_ != nullptr) ibc_->Release();
    if (w_ != nullptr && IsWindow(w_)) DestroyWindow(w_);
    QORIBCSetServices(previousServices_);
    server_.reset();
    BrowserContainerTest::TearDown();
  }
  // Starts a query from the page; what the call answered.
  std::string Query(const std::string& password) {
    return Eval(w_, Wide("String(ibc.QueryLDAPContacts(db, '127.0.0.1', " + std::to_string(server_->plain()) +
                         ", 'cn=admin,dc=test', '" + password + "', 'dc=test', '', '', 0))")
                        .c_str());
  }
  // Runs messages until the page heard count events; what it heard.
  std::string Heard(std::size_t count) {
    const auto events = [&] {
      const std::string text = Global(w_, u"seenText");
      return text.empty() ? 0 : 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), ';'));
    };
    qorhs::testing::StepUntil([&] { return events() >= count; }, [] {
      HANDLE none = nullptr;
      WaitForHandleExt(&none, 20, nullptr, QORWAIT_ALLINPUT);
      Pump();
    });
    return Global(w_, u"seenText");
  }

  std::string runNumber_;
  HWND w_ = nullptr;
  HWND previousMain_ = nullptr;
  CQORDispatchEx* ibc_ = nullptr;
  CQORDispatchEx* db_ = nullptr;
  QORIBCServices previousServices_;
  std::unique_ptr<slapd_fixture::Slapd> server_;
};

TEST_F(ContactsQueryPeerTest, PageQueryFillsItsDatabaseAndHearsTheEnd) {
  ASSERT_EQ(Query("secret"), "0");
  EXPECT_EQ(Heard(1), "changed");
  EXPECT_EQ(Eval(w_, u"rows()"), "Ana Lima=555-0101,Bob Jones=300,Zed Run=" + runNumber_);
  // The same directory again: nothing to write.
  ASSERT_EQ(Query("secret"), "0");
  EXPECT_EQ(Heard(2), "changed;unchanged");
  // The page's own connection still works beside the query's.
  EXPECT_EQ(Eval(w_, u"String(db.Execute('SELECT COUNT(*) FROM CGROUP').Success)"), "true");
}

TEST_F(ContactsQueryPeerTest, AWrongPasswordIsTheBindErrorAndNeverLogged) {
  // The fixture captures the log for the whole test.
  ASSERT_EQ(Query("Wr0ngPa55"), "0");
  const std::string heard = Heard(1);
  // 49: invalid credentials; no LDAP rows were there before.
  EXPECT_EQ(heard, "error #0004-49 false");
  EXPECT_EQ(Eval(w_, u"rows()"), "");
  EXPECT_NE(LinesWith("ldap_simple_bind_s"), "");
  EXPECT_EQ(LinesWith("Wr0ngPa55"), "");
}

}  // namespace contacts_query_peertest
}  // namespace
