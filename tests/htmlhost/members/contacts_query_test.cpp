// QueryLDAPContacts arguments as the contact query reads them: the nine
// script arguments in order, and the database objects that are refused.
#include "htmlhost/members/contacts_query.h"

#include "script/sqlite_object.h"

#include <gtest/gtest.h>

#include <plat/ole.h>

#include <filesystem>
#include <string>

#include "testing/test_dir.h"
#include "tests/htmlhost/ibc_calls.h"
#include "tests/htmlhost/script_fakes.h"

namespace {

using ibc_calls::IbcArgs;
using ibc_calls::IbcInvoke;
using ibc_calls::IbcText;

// A QORSQLite database object made as page script's "new QORSQLite()" makes it.
CQORDispatchEx* NewDatabaseObject() {
  // The window argument is null because these tests open no page; database members are called on
  // the object directly. The caller owns the returned reference.
  return CQORDispatchEx::New(u"QORSQLite", nullptr, QORSQLite::LookupName, QORSQLite::Invoke,
                             QORDISPEX_RESULTS | QORDISPEX_NAMES);
}

// Calls a database member; true when its result object says success.
bool DatabaseCall(CQORDispatchEx* db, DISPID id, IbcArgs& args) {
  VARIANT out;
  if (IbcInvoke(db, id, DISPATCH_METHOD, args, &out, nullptr) != S_OK) return false;
  // A result that is not a dispatch object counts as failure, just like a failed call. The flag is
  // read into a local before either reference goes: r's by Release, the variant's by VariantClear.
  CQORDispatchEx* r = out.vt == VT_DISPATCH ? QueryQORDispatchEx(out.pdispVal) : nullptr;
  const bool success = r != nullptr && r->success();
  if (r != nullptr) r->Release();
  VariantClear(&out);
  return success;
}

// AddRef gives the variant a reference of its own, so clearing it leaves the caller's pointer
// valid and the caller still has to release that one.
VARIANT DispatchOf(CQORDispatchEx* object) {
  VARIANT v;
  v.vt = VT_DISPATCH;
  v.pdispVal = static_cast<IDispatchEx*>(object);
  object->AddRef();
  return v;
}

// SetUp makes the database object but opens nothing, so a test that needs a query to be accepted
// calls Create first.
class ContactsQueryArgsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qorhs::testing::TestDir();
    file_ = dir_ + "/contacts.db";
    db_ = NewDatabaseObject();
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override {
    if (db_ != nullptr) db_->Release();
  }
  void Create() {
    IbcArgs a{IbcText(file_)};
    ASSERT_TRUE(DatabaseCall(db_, DISPID_QORSQLITE_CREATE, a));
  }
  // The nine arguments with the given database argument.
  void Nine(IbcArgs& args, VARIANT database) {
    // Tests change single arguments by their index in this list: 2 is the port, 6 the name
    // attribute, 7 the number attribute, and the last one the flags.
    args.values() = {database,
                     IbcText("ldaps://dir.example"),
                     script_fakes::Long(1636),
                     IbcText("cn=reader,dc=example"),
                     IbcText("pa55word"),
                     IbcText("ou=people,dc=example"),
                     IbcText("nick"),
                     IbcText("pager"),
                     script_fakes::Long(1)};
  }
  // DISPPARAMS carries arguments last first, so the script order is turned round: the database at
  // index 0 here ends at rgvarg[8] of nine. The copies are plain structures that share the strings
  // and objects of args, so they are not cleared here.
  bool Read(IbcArgs& args, LDAPContactsQuery* query) {
    std::vector<VARIANT> reversed(args.values().rbegin(), args.values().rend());
    DISPPARAMS p{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    return QORReadContactsQueryArgs(&p, query);
  }
  // Takes the same reversed arguments through the whole service, whose return value is what a
  // script caller would get.
  LONG Service(IbcArgs& args) {
    std::vector<VARIANT> reversed(args.values().rbegin(), args.values().rend());
    DISPPARAMS p{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    return QueryLDAPContactsService({}, &p);
  }
  std::string dir_, file_;
  CQORDispatchEx* db_ = nullptr;
};

TEST_F(ContactsQueryArgsTest, TheNineArgumentsFillTheQueryInScriptOrder) {
  Create();
  IbcArgs args;
  Nine(args, DispatchOf(db_));
  LDAPContactsQuery q;
  ASSERT_TRUE(Read(args, &q));
  // Both sides are made canonical so that two spellings of one path compare equal. That needs an
  // existing file, which Create made.
  EXPECT_EQ(std::filesystem::canonical(q.databasePath), std::filesystem::canonical(file_));
  EXPECT_EQ(q.database, nullptr);
  EXPECT_EQ(q.host, "ldaps://dir.example");
  EXPECT_EQ(q.port, 1636u);
  EXPECT_EQ(q.bindDN, "cn=reader,dc=example");
  EXPECT_EQ(q.password, "pa55word");
  EXPECT_EQ(q.baseDN, "ou=people,dc=example");
  EXPECT_EQ(q.nameAttribute, "nick");
  EXPECT_EQ(q.numberAttribute, "pager");
  EXPECT_EQ(q.flags, 1u);
}

TEST_F(ContactsQueryArgsTest, NumbersGivenAsTextAndLeftOutTextsRead) {
  Create();
  IbcArgs args;
  Nine(args, DispatchOf(db_));
  // Assigning over a VARIANT frees nothing, so the old value is cleared first.
  VariantClear(&args.values()[2]);
  args.values()[2] = IbcText("389");
  // A cleared variant stays in the list as VT_EMPTY, so the count is still nine and only the texts
  // are missing.
  VariantClear(&args.values()[6]);
  VariantClear(&args.values()[7]);  // left empty: no optional attributes
  LDAPContactsQuery q;
  ASSERT_TRUE(Read(args, &q));
  EXPECT_EQ(q.port, 389u);
  EXPECT_EQ(q.nameAttribute, "");
  EXPECT_EQ(q.numberAttribute, "");
}

// What is refused: the query then never starts and the member answers 2.
TEST_F(ContactsQueryArgsTest, ArgumentsWithoutAWritableDatabaseAreRefused) {
  struct Case {
    const char* what;
    // The order of the states matters: the loop creates a real file for every state from 2 up.
    int state;  // 0 not a database, 1 never opened, 2 closed, 3 read-only, 4 temporary, 5 eight arguments
  };
  const Case cases[] = {{"a number", 0},      {"never opened", 1}, {"closed", 2},
                        {"read-only", 3},     {"temporary", 4},    {"eight arguments", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CQORDispatchEx* db = NewDatabaseObject();
    ASSERT_NE(db, nullptr);
    // State 5 keeps this open, writable file, so its only ground for refusal is the missing ninth
    // argument.
    if (c.state >= 2) {
      IbcArgs create{IbcText(file_)};
      ASSERT_TRUE(DatabaseCall(db, DISPID_QORSQLITE_CREATE, create));
    }
    if (c.state == 2) {
      IbcArgs none;
      ASSERT_TRUE(DatabaseCall(db, DISPID_QORSQLITE_CLOSE, none));
    } else if (c.state == 3) {
      // The second argument opens the same file read-only, replacing the writable connection made
      // above.
      IbcArgs open{IbcText(file_), script_fakes::Bool(true)};
      ASSERT_TRUE(DatabaseCall(db, DISPID_QORSQLITE_OPEN, open));
    } else if (c.state == 4) {
      IbcArgs create{IbcText("")};
      ASSERT_TRUE(DatabaseCall(db, DISPID_QORSQLITE_CREATE, create));
    }
    IbcArgs args;
    Nine(args, c.state == 0 ? script_fakes::Long(7) : DispatchOf(db));
    if (c.state == 5) {
      // Dropping the element from the vector would not release what the variant holds, so it is
      // cleared first.
      VariantClear(&args.values().back());
      args.values().pop_back();
    }
    LDAPContactsQuery q;
    // The old host shows that a refused read also resets the query, leaving no half-filled host or
    // password behind.
    q.host = "stale";
    EXPECT_FALSE(Read(args, &q));
    EXPECT_EQ(q.host, "");
    EXPECT_EQ(q.password, "");
    EXPECT_EQ(Service(args), 2);
    db->Release();
  }
}

}  // namespace
