// The database script class as page script uses it: statements run in
// order until one returns rows, result sets and their rows, the values of
// each column type, SQLite failures in the result object, the busy bound,
// connections replaced and closed under open result sets, and the custom
// LIKE rule.
#include "script/sqlite_object.h"

#include "class_realm.h"
#include "script/return_data.h"

#include <plat/clock.h>

#include <gtest/gtest.h>

#include <plat/testing/heap.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs the database class mostly through script: a case executes a snippet, joins what it saw into
// one text and compares that text whole, so one expected string fixes several results and their
// order. Other cases fetch the same objects natively and call them through InvokeEx, to reach what
// script cannot show: a call without a result, reference and member id counts, and use from
// several threads. Globals stay in the realm between Run calls of one test, so later snippets go
// on with earlier objects. Each test has its own directory for database files.
class SQLiteObjectTest : public script_test::ClassRealmFixture {
 protected:
  void SetUp() override {
    ClassRealmFixture::SetUp();
    dir_ = fs::temp_directory_path() /
           ("qorhs-sqlite-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The seed can be the same in two runs, so files of an earlier run may still be here, and
    // CREATE TABLE would fail on them.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    AddClass(u"QORSQLite", QORSQLite::LookupName, QORSQLite::Invoke);
    SetGlobalText(u"dir", dir_.string());
    // These helpers serve the snippets below. num turns a thrown error into its number, list reads
    // a missing array as an empty one, and made turns a failed Create into a thrown error so that
    // a case stops at the real cause. Synchronous writes are switched off because these files need
    // not survive a power loss, and the many small INSERTs run faster.
    ASSERT_EQ(Run("function num(f) { try { f(); return 'ok'; } catch (e) { return String(e.number); } }"
                  "function list(v) { return v === undefined ? [] : new VBArray(v).toArray(); }"
                  "function made(name) { var d = new QORSQLite(); var r = d.Create(dir + '/' + name);"
                  "  if (!r.Success) throw new Error(r.ErrorDescription);"
                  "  d.Execute('PRAGMA synchronous = OFF'); return d; } ''"),
              "");
  }
  void TearDown() override {
    ClassRealmFixture::TearDown();
    // The limit belongs to no single connection, so the low value one case sets would otherwise
    // carry over into the tests after it.
    QORSQLiteSetBusyLimit(10000);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(SQLiteObjectTest, CreateAndInsertRunBothStatements) {
  // Changed and RowID describe the last statement that ran, TotalChanged the whole connection: the
  // second call inserts two rows and reports 1, 3 and 3. The first result is read only after that
  // call and still says 1 and 1, so a result keeps its own numbers.
  EXPECT_EQ(Run("var db = made('a.db');"
                "var r = db.Execute('CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"
                "                    INSERT INTO t(b) VALUES (\\'x\\')');"
                "var r2 = db.Execute('INSERT INTO t(b) VALUES (\\'y\\'); INSERT INTO t(b) VALUES (\\'z\\');');"
                "[r.Success, r.HasRows, r.Changed, r.RowID, r2.Changed, r2.RowID, r2.TotalChanged,"
                " r.ErrorCode].join(',')"),
            "true,false,1,1,1,3,3,0");
}

TEST_F(SQLiteObjectTest, RowsStopTheTextAndTheRestIsNotRun) {
  // Execute stops at the SELECT, so the DELETE never runs and the final count is still 2. First
  // gives 1, Next gives 2, and each further Next fails with 101, SQLite's code for no more rows.
  // All still returns both rows after that, so it does not depend on where Next stopped.
  EXPECT_EQ(Run("var db = made('b.db');"
                "db.Execute('CREATE TABLE t(n); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)');"
                "var r = db.Execute('SELECT n FROM t ORDER BY n; DELETE FROM t');"
                "var rs = r.Data; var f = rs.First(), n1 = rs.Next(), n2 = rs.Next(), n3 = rs.Next();"
                "var s = [r.Success, r.HasRows, f.Success, f.Columns, f.Data.n, n1.Data.n, n2.Success, n2.ErrorCode,"
                "         n3.Success, n3.ErrorCode];"
                "var all = rs.All(); s.push(all.Success, list(all.Data).length, list(all.Data)[1].n);"
                "s.push(rs.Close().Success);"
                "var c = db.Execute('SELECT count(*) AS c FROM t').Data.First().Data.c; s.push(c);"
                "s.join(',')"),
            "true,true,true,1,1,2,false,101,false,101,true,2,2,true,2");
}

TEST_F(SQLiteObjectTest, ColumnTypesComeBackWhole) {
  // 5000000000 does not fit 32 bits and must not be cut. The text is 6 UTF-16 units long though it
  // takes more bytes in UTF-8, and the blob keeps its zero bytes, so its length cannot come from a
  // terminator.
  EXPECT_EQ(Run("var db = made('c.db');"
                "db.Execute('CREATE TABLE t(i, big, f, s, b, z)');"
                "db.Execute(\"INSERT INTO t VALUES (-1, 5000000000, 2.5, 'ação €', x'41004200ff', NULL)\");"
                "var rs = db.Execute('SELECT * FROM t').Data; var row = rs.First().Data;"
                "var names = list(rs.Names().Data);"
                "[row.i, row.big, row.f, row.s, row.s.length, list(row.b).join(' '), row.z === null,"
                " names.join('|'), rs.Names().Columns].join(',')"),
            "-1,5000000000,2.5,ação €,6,65 0 66 0 255,true,i|big|f|s|b|z,6");
}

TEST_F(SQLiteObjectTest, FailuresComeBackInTheResult) {
  // A failing statement ends the text but does not undo what ran before it. Table t stays, which
  // is why creating it again fails, and u is never made, so its count is 0. Code 14 is SQLite's
  // cannot-open, and 4294967295 is a 32-bit value with all bits set, read as unsigned.
  EXPECT_EQ(Run("var db = new QORSQLite();"
                "var o = db.Open(dir + '/missing.db', true);"
                "var s = [o.Success, o.ErrorCode, o.ErrorDescription, o.SystemErrorCode];"
                "db = made('d.db');"
                "var e = db.Execute('CREATE TABLE t(a); SELEKT 1; CREATE TABLE u(a)');"
                "s.push(e.Success, e.ErrorCode, e.ErrorDescription);"
                "var c = db.Execute(\"SELECT count(*) AS n FROM sqlite_master WHERE name='u'\").Data.First().Data.n;"
                "s.push(c);"
                "var k = db.Execute('CREATE TABLE t(a)'); s.push(k.ErrorCode, k.ErrorDescription);"
                "s.join('|')"),
            "false|14|unable to open database file|4294967295|false|1|near \"SELEKT\": syntax error|0|1|"
            "table t already exists");
}

TEST_F(SQLiteObjectTest, PathsThatAreNoTextCannotOpenAndAnEmptyOneIsATemporaryDatabase) {
  // A path of the wrong type is reported as code 14 in the result and is not thrown. The failed
  // attempts leave the object usable, as the Create after them succeeds.
  EXPECT_EQ(Run("var db = new QORSQLite(); var n = db.Open(5), m = db.Create({});"
                "var t = db.Create(''), w = db.Execute('CREATE TABLE t(a); INSERT INTO t VALUES (1)');"
                "[n.Success, n.ErrorCode, m.ErrorCode, t.Success, w.Changed].join(',')"),
            "false,14,14,true,1");
}

TEST_F(SQLiteObjectTest, CallFormsAndCounts) {
  // A wrong number of arguments is a thrown error, unlike an SQLite failure: -2147352562 is
  // 0x8002000E, DISP_E_BADPARAMCOUNT. The last two entries show that the database and the result
  // set do not share their members.
  EXPECT_EQ(Run("var db = made('e.db'); db.Execute('CREATE TABLE t(a); INSERT INTO t VALUES (1)');"
                "var rs = db.Execute('SELECT a FROM t').Data;"
                "[num(function () { db.Open(); }), num(function () { db.Create('a', 1, 2); }),"
                " num(function () { db.Execute(); }), num(function () { db.Close(1); }),"
                " num(function () { db.SetCustomLike(1); }), num(function () { rs.All(1); }),"
                " num(function () { rs.Next(1); }), typeof rs.Execute, typeof db.All].join(',')"),
            "-2147352562,-2147352562,-2147352562,-2147352562,-2147352562,-2147352562,-2147352562,undefined,"
            "undefined");
}

TEST_F(SQLiteObjectTest, ResultSetKeepsItsDatabaseAndSurvivesItsClose) {
  EXPECT_EQ(Run("var db = made('f.db'); db.Execute('CREATE TABLE t(a); INSERT INTO t VALUES (7)');"
                "var rs = db.Execute('SELECT a FROM t').Data; db = null; ''"),
            "");
  // The database object is gone from script; the set still reads through it.
  EXPECT_EQ(Run("var f = rs.First(); [f.Success, f.Data.a].join(',')"), "true,7");
  // An explicit Close differs from dropping the last script reference: it cuts off the open set.
  // Reading rows then gives 21, SQLite's misuse code. Names still succeeds but carries no Columns,
  // and closing the set still succeeds.
  EXPECT_EQ(Run("var db2 = new QORSQLite(); db2.Open(dir + '/f.db');"
                "var rs2 = db2.Execute('SELECT a FROM t').Data; var c = db2.Close();"
                "var after = rs2.First(), names = rs2.Names();"
                "[c.Success, after.Success, after.ErrorCode, names.Success, typeof names.Columns,"
                " rs2.Close().Success, db2.Execute('SELECT 1').ErrorCode].join(',')"),
            "true,false,21,true,undefined,true,21");
}

TEST_F(SQLiteObjectTest, OpeningAgainClosesTheOldConnectionFirst) {
  // The second Create ends the first connection, so the old set answers 21 and table g is unknown
  // in h.db, code 1. The second argument of Open makes the last connection read-only, so the
  // INSERT gives 8.
  EXPECT_EQ(Run("var db = made('g.db'); db.Execute('CREATE TABLE g(a); INSERT INTO g VALUES (1)');"
                "var rs = db.Execute('SELECT a FROM g').Data;"
                "var o = db.Create(dir + '/h.db');"
                "var s = [o.Success, rs.First().ErrorCode];"
                "s.push(db.Execute('SELECT a FROM g').ErrorCode);"
                "var w = db.Execute('CREATE TABLE h(a)'); s.push(w.Success);"
                "var ro = db.Open(dir + '/h.db', true);"
                "s.push(ro.Success, db.Execute('INSERT INTO h VALUES (1)').ErrorCode);"
                "s.join(',')"),
            "true,21,1,true,true,8");
}

TEST_F(SQLiteObjectTest, WithoutAResultEveryStatementRuns) {
  ASSERT_EQ(Run("var db = made('i.db'); db.Execute('CREATE TABLE t(a)'); ''"), "");
  CQORDispatchEx* db = Global("db");
  ASSERT_NE(db, nullptr);
  // With no result pointer there is nowhere to put rows, so the SELECT does not stop the text and
  // the second INSERT runs. The syntax error does stop it, so 3 is never inserted, yet the call
  // itself still returns S_OK.
  Args args({VStr(u"INSERT INTO t VALUES (1); SELECT a FROM t; INSERT INTO t VALUES (2); SELEKT; "
                  u"INSERT INTO t VALUES (3)")});
  EXPECT_EQ(db->InvokeEx(DISPID_QORSQLITE_EXECUTE, 0, DISPATCH_METHOD, args.Method(), nullptr, nullptr, nullptr),
            S_OK);
  // Global hands out a reference of its own, which has to be given back here.
  db->Release();
  EXPECT_EQ(Run("var l = list(db.Execute('SELECT a FROM t ORDER BY a').Data.All().Data);"
                "var s = []; for (var i = 0; i < l.length; ++i) s.push(l[i].a); s.join(',')"),
            "1,2");
}

// A member of an object read natively (property get by name).
VARIANT Member(IDispatchEx* object, const char16_t* name) {
  VARIANT v;
  VariantInit(&v);
  DISPID id = DISPID_UNKNOWN;
  BSTR text = SysAllocString(name);
  // An unknown name leaves the value VT_EMPTY, so callers check the type before they read it. A
  // text, array or object that comes back belongs to the caller, who must clear it.
  if (object->GetDispID(text, 0, &id) == S_OK) {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    object->InvokeEx(id, 0, DISPATCH_PROPERTYGET, &none, &v, nullptr, nullptr);
  }
  SysFreeString(text);
  return v;
}

TEST_F(SQLiteObjectTest, AllHandsEveryRowOverOnceAndReleasingTheResultFreesThem) {
  ASSERT_EQ(Run("var db = made('k.db'); db.Execute('CREATE TABLE t(n, s, z)');"
                "for (var i = 0; i < 40; ++i) db.Execute(\"INSERT INTO t VALUES (\" + i + \", 'row \" + i + \"', NULL)\");"
                "var rs = db.Execute('SELECT * FROM t ORDER BY n').Data; ''"),
            "");
  CQORDispatchEx* rs = Global("rs");
  ASSERT_NE(rs, nullptr);
  // This is the count to return to. It is taken before any row exists, so a row or member that
  // outlives its round shows up as a difference.
  const std::size_t ids = QORMemberIdCount();
  // The second round shows that All can be called again on the same set and again leaves nothing
  // behind.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    VARIANT result;
    VariantInit(&result);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    ASSERT_EQ(rs->InvokeEx(DISPID_QORSQLITE_ALL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr), S_OK);
    ASSERT_EQ(result.vt, VT_DISPATCH);
    auto* all = static_cast<IDispatchEx*>(result.pdispVal);
    VARIANT columns = Member(all, u"Columns");
    EXPECT_EQ(columns.vt, VT_I4);
    EXPECT_EQ(columns.lVal, 3);
    VARIANT data = Member(all, u"Data");
    ASSERT_EQ(data.vt, VT_ARRAY | VT_VARIANT);
    LONG low = -1, high = -1;
    SafeArrayGetLBound(data.parray, 1, &low);
    SafeArrayGetUBound(data.parray, 1, &high);
    EXPECT_EQ(low, 0);
    // The upper bound is inclusive, so 40 rows run from 0 to 39.
    ASSERT_EQ(high, 39);
    for (LONG i = 0; i <= high; ++i) {
      VARIANT row;
      VariantInit(&row);
      // The element is copied out and holds its own reference to the row, and the QueryInterface
      // below adds another. Both must go before the next row, or the id count at the end of the
      // round would not fall back.
      ASSERT_EQ(SafeArrayGetElement(data.parray, &i, &row), S_OK);
      ASSERT_EQ(row.vt, VT_DISPATCH) << i;
      IDispatchEx* object = nullptr;
      ASSERT_EQ(row.pdispVal->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&object)), S_OK);
      VARIANT n = Member(object, u"n"), text = Member(object, u"s"), z = Member(object, u"z");
      EXPECT_EQ(n.vt, VT_I4);
      EXPECT_EQ(n.lVal, i);
      ASSERT_EQ(text.vt, VT_BSTR);
      EXPECT_EQ(std::u16string(text.bstrVal, SysStringLen(text.bstrVal)), u"row " + script_test::Utf8ToUtf16(std::to_string(i)));
      EXPECT_EQ(z.vt, VT_NULL);
      // Only the text owns memory; the integer and the null need no clearing.
      VariantClear(&text);
      object->Release();
      VariantClear(&row);
    }
    VariantClear(&data);
    VariantClear(&result);
    // Each row was held once by the array alone: with it gone, every row and
    // its members are gone too.
    EXPECT_EQ(QORMemberIdCount(), ids);
  }
  rs->Release();
}

// The rows of one All() as native objects (one reference each), with the
// array itself released.
std::vector<IDispatchEx*> AllRows(CQORDispatchEx* rs) {
  std::vector<IDispatchEx*> rows;
  VARIANT result;
  VariantInit(&result);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  if (rs->InvokeEx(DISPID_QORSQLITE_ALL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr) != S_OK ||
      result.vt != VT_DISPATCH)
    return rows;
  VARIANT data = Member(static_cast<IDispatchEx*>(result.pdispVal), u"Data");
  if (data.vt == (VT_ARRAY | VT_VARIANT)) {
    LONG low = 0, high = -1;
    SafeArrayGetLBound(data.parray, 1, &low);
    SafeArrayGetUBound(data.parray, 1, &high);
    // The starting bounds of 0 and -1 make this loop run zero times if the bounds cannot be read.
    for (LONG i = low; i <= high; ++i) {
      VARIANT row;
      VariantInit(&row);
      SafeArrayGetElement(data.parray, &i, &row);
      IDispatchEx* object = nullptr;
      if (row.vt == VT_DISPATCH)
        row.pdispVal->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&object));
      // Each element gets a place, even one that is no object and is stored as null, so an index
      // in the vector stays the row's index in the array.
      rows.push_back(object);
      VariantClear(&row);
    }
  }
  VariantClear(&data);
  VariantClear(&result);
  return rows;
}

// Rows make their members (names, ids, value records) when first asked about
// one; until then they answer what does not depend on them the same way, and
// rows never asked leave nothing behind.
TEST_F(SQLiteObjectTest, RowsMakeTheirMembersWhenFirstAskedAndAnswerTheSame) {
  // The fourth column repeats the name n on purpose. A row then has four members but three
  // distinct names, and both n columns hold the same value, so a lookup by name gives the same
  // answer whichever one it finds.
  ASSERT_EQ(Run("var db = made('p.db'); db.Execute('CREATE TABLE t(n, s, z)');"
                "for (var i = 0; i < 6; ++i) db.Execute(\"INSERT INTO t VALUES (\" + i + \", 'row \" + i + \"', x'00ff')\");"
                "var rs = db.Execute('SELECT n, s, z, n AS n FROM t ORDER BY n').Data; ''"),
            "");
  CQORDispatchEx* rs = Global("rs");
  ASSERT_NE(rs, nullptr);
  // A first read warms what the set keeps between reads.
  for (IDispatchEx* row : AllRows(rs)) row->Release();
  const std::size_t ids = QORMemberIdCount();
  // Both baselines are taken after the warm-up read, since blocks the set allocates once and keeps
  // would otherwise be reported as leaks.
  plat::testing::HeapLiveBlocks before;
  {
    // Never asked: released without a member ever made (each row's table
    // holds its own key id meanwhile).
    std::vector<IDispatchEx*> rows = AllRows(rs);
    ASSERT_EQ(rows.size(), 6u);
    const std::size_t withRows = QORMemberIdCount();
    for (IDispatchEx* row : rows) {
      ASSERT_NE(row, nullptr);
      // The value starts non-zero so that the 0 expected below shows the call really wrote it.
      DWORD props = 0xFFFF;
      // What a script proxy asks of every object it wraps.
      EXPECT_EQ(row->GetMemberProperties(DISPID_VALUE, fdexPropCanCall | fdexPropCanConstruct, &props), S_OK);
      EXPECT_EQ(props, 0u);
    }
    // Asking about the default member must not make a row build its members, or the proxies would
    // undo the saving for each row they wrap.
    EXPECT_EQ(QORMemberIdCount(), withRows);
    for (IDispatchEx* row : rows) row->Release();
  }
  // The block above has ended, so the vector's own storage is freed and cannot be counted as new.
  EXPECT_TRUE(before.NewSince().empty());
  EXPECT_EQ(QORMemberIdCount(), ids);

  // What a value of a row object made the direct way answers.
  DWORD valueProps = 0;
  {
    CQORDispatchEx* reference =
        CQORDispatchEx::New(u"QORReturn", nullptr, QORReturn::LookupName, QORReturn::Invoke, 0x60011);
    QORReturnAddInt(reference, u"x", 1);
    DISPID id = DISPID_UNKNOWN;
    ASSERT_EQ(CQORDispatchEx::LookupMember(reference, u"x", &id), S_OK);
    // A mask of 0 is passed, yet the readable bit is expected back, so for these objects a mask of
    // 0 does not hide the properties.
    ASSERT_EQ(reference->GetMemberProperties(id, 0, &valueProps), S_OK);
    EXPECT_TRUE(valueProps & fdexPropCanGet);
    // The reference object is released before the next id count is taken, so its ids do not
    // distort it.
    reference->Release();
  }
  std::vector<IDispatchEx*> rows = AllRows(rs);
  ASSERT_EQ(rows.size(), 6u);
  const std::size_t withRows = QORMemberIdCount();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(r);
    IDispatchEx* row = rows[r];
    // Member names by position in column order, the repeated name twice.
    std::vector<std::u16string> names;
    std::vector<DISPID> memberIds;
    // Here the ids are positions from 0 upward and not registry ids; the first one without a name
    // ends the list.
    for (DISPID position = 0;; ++position) {
      BSTR name = nullptr;
      if (row->GetMemberName(position, &name) != S_OK) break;
      names.emplace_back(name, SysStringLen(name));
      SysFreeString(name);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"n", u"s", u"z", u"n"}));
    // Each row asked so far adds four ids, one per column with the repeated name counted twice: 4
    // after the first row and 24 after the sixth. Rows not yet reached add nothing, which shows
    // that members are made row by row.
    EXPECT_EQ(QORMemberIdCount(), withRows + 4 * (r + 1));
    // Each value has its own registry id, readable only as a property.
    for (const char16_t* name : {u"n", u"s", u"z"}) {
      BSTR text = SysAllocString(name);
      DISPID id = DISPID_UNKNOWN;
      EXPECT_EQ(row->GetDispID(text, 0, &id), S_OK);
      SysFreeString(text);
      EXPECT_TRUE(QORIsMemberIdRange(id));
      memberIds.push_back(id);
      DWORD props = 0;
      EXPECT_EQ(row->GetMemberProperties(id, 0, &props), S_OK);
      EXPECT_EQ(props, valueProps);
    }
    EXPECT_NE(memberIds[0], memberIds[1]);
    EXPECT_NE(memberIds[1], memberIds[2]);
    VARIANT n = Member(row, u"n"), s = Member(row, u"s"), z = Member(row, u"z");
    EXPECT_EQ(n.vt, VT_I4);
    EXPECT_EQ(n.lVal, static_cast<LONG>(r));
    ASSERT_EQ(s.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(s.bstrVal, SysStringLen(s.bstrVal)),
              u"row " + script_test::Utf8ToUtf16(std::to_string(r)));
    EXPECT_EQ(z.vt, VT_ARRAY | VT_UI1);
    VariantClear(&s);
    VariantClear(&z);
    // Asked again: the same members, nothing made twice.
    BSTR text = SysAllocString(u"s");
    DISPID again = DISPID_UNKNOWN;
    EXPECT_EQ(row->GetDispID(text, 0, &again), S_OK);
    SysFreeString(text);
    EXPECT_EQ(again, memberIds[1]);
    EXPECT_EQ(QORMemberIdCount(), withRows + 4 * (r + 1));
  }
  for (IDispatchEx* row : rows) row->Release();
  // Releasing the rows gives back the ids made on demand as well as the key ids they started with.
  EXPECT_EQ(QORMemberIdCount(), ids);
}

// Threads asking about the same fresh rows at once see one set of members.
TEST_F(SQLiteObjectTest, RowsAskedFromManyThreadsMakeTheirMembersOnce) {
  ASSERT_EQ(Run("var db = made('q.db'); db.Execute('CREATE TABLE t(n, s)');"
                "for (var i = 0; i < 50; ++i) db.Execute(\"INSERT INTO t VALUES (\" + i + \", 'v\" + i + \"')\");"
                "var rs = db.Execute('SELECT n, s FROM t ORDER BY n').Data; ''"),
            "");
  CQORDispatchEx* rs = Global("rs");
  ASSERT_NE(rs, nullptr);
  const std::size_t ids = QORMemberIdCount();
  for (int round = 0; round < 4; ++round) {
    // A row makes its members only once, so each round needs fresh rows to give the threads
    // another chance to collide.
    std::vector<IDispatchEx*> rows = AllRows(rs);
    ASSERT_EQ(rows.size(), 50u);
    const std::size_t withRows = QORMemberIdCount();
    constexpr int kThreads = 4;
    // seen[t][r]: the id of row r's "s" as thread t saw it.
    std::vector<std::vector<DISPID>> seen(kThreads, std::vector<DISPID>(rows.size(), DISPID_UNKNOWN));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&rows, &seen, t] {
        // Half the threads start from the last row.
        for (std::size_t k = 0; k < rows.size(); ++k) {
          // With 50 rows, threads 0 and 2 start at row 0 and threads 1 and 3 at row 49. Each pair
          // competes for the same untouched rows, and the two directions meet in the middle.
          const std::size_t r = t % 2 ? rows.size() - 1 - k : k;
          BSTR text = SysAllocString(u"s");
          DISPID id = DISPID_UNKNOWN;
          rows[r]->GetDispID(text, 0, &id);
          SysFreeString(text);
          seen[t][r] = id;
          VARIANT n = Member(rows[r], u"n");
          EXPECT_EQ(n.vt, VT_I4);
          EXPECT_EQ(n.lVal, static_cast<LONG>(r));
        }
      });
    }
    for (auto& th : threads) th.join();
    for (DISPID id : seen[0]) EXPECT_TRUE(QORIsMemberIdRange(id));
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]) << t;
    // 50 rows with 2 columns must add exactly 100 ids. Members built twice by racing threads would
    // push the count higher, even if all threads had seen the same id.
    EXPECT_EQ(QORMemberIdCount(), withRows + 2 * rows.size());
    for (IDispatchEx* row : rows) row->Release();
    EXPECT_EQ(QORMemberIdCount(), ids);
  }
}

TEST_F(SQLiteObjectTest, BusyDatabaseIsRetriedUpToTheBoundThenReported) {
  // The limit is in milliseconds and is kept short, because the blocked INSERT below waits it out
  // in full.
  QORSQLiteSetBusyLimit(150);
  ASSERT_EQ(Run("var a = made('j.db'); a.Execute('CREATE TABLE t(x)');"
                "var b = new QORSQLite(); b.Open(dir + '/j.db');"
                "String(a.Execute('BEGIN EXCLUSIVE').Success)"),
            "true");
  const DWORD start = GetTickCount();
  EXPECT_EQ(Run("var r = b.Execute('INSERT INTO t VALUES (1)');"
                "[r.Success, r.ErrorCode, r.ErrorDescription].join(',')"),
            "false,5,database is locked");
  // Unsigned subtraction stays right even if the tick counter wraps in between. Only a lower bound
  // is checked, so a slow machine cannot fail the test.
  const DWORD waited = GetTickCount() - start;
  EXPECT_GE(waited, 150u);
  // Once the lock is gone, the connection that was refused works again without being reopened.
  EXPECT_EQ(Run("a.Execute('COMMIT'); var r = b.Execute('INSERT INTO t VALUES (1)'); String(r.Changed)"), "1");
}

TEST_F(SQLiteObjectTest, ExecuteFromTwoThreadsOnOneDatabase) {
  ASSERT_EQ(Run("var db = made('m.db'); db.Execute('CREATE TABLE t(a)');"
                "var rs = db.Execute('SELECT 1 AS one').Data; ''"),
            "");
  // The references are taken on this thread before the others start, so the workers call the
  // native objects directly and never enter the script engine.
  CQORDispatchEx* db = Global("db");
  CQORDispatchEx* rs = Global("rs");
  ASSERT_NE(db, nullptr);
  ASSERT_NE(rs, nullptr);
  constexpr int kEach = 50;
  auto insert = [db] {
    for (int i = 0; i < kEach; ++i) {
      Args args({VStr(u"INSERT INTO t VALUES (1)")});
      VARIANT r;
      VariantInit(&r);
      db->InvokeEx(DISPID_QORSQLITE_EXECUTE, 0, DISPATCH_METHOD, args.Method(), &r, nullptr, nullptr);
      VariantClear(&r);
    }
  };
  // A third thread reads the open result set while the others write.
  auto read = [rs] {
    for (int i = 0; i < kEach; ++i) {
      DISPPARAMS none{nullptr, nullptr, 0, 0};
      VARIANT r;
      VariantInit(&r);
      rs->InvokeEx(DISPID_QORSQLITE_ALL, 0, DISPATCH_METHOD, &none, &r, nullptr, nullptr);
      VariantClear(&r);
    }
  };
  std::thread a(insert), b(insert), c(read);
  a.join();
  b.join();
  c.join();
  // Close the database while the set is still held: the set reads as closed.
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  std::thread closer(
      [db, &none] { db->InvokeEx(DISPID_QORSQLITE_CLOSE, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr); });
  // The close runs on a thread that did not open the database, and is joined before the references
  // are given back.
  closer.join();
  rs->Release();
  db->Release();
  // The old set answers 21, the same database object can be opened again, and the count is 100:
  // two threads with 50 INSERTs each, none lost.
  EXPECT_EQ(Run("[rs.First().ErrorCode, db.Open(dir + '/m.db').Success,"
                " db.Execute('SELECT count(*) AS n FROM t').Data.First().Data.n].join(',')"),
            "21,true,100");
}

TEST_F(SQLiteObjectTest, CustomLikeInSql) {
  // The same pattern matches nothing before SetCustomLike and finds Café-Bar after it, so the rule
  // is opt-in. '$-ab*,a*' drops abacus and keeps Apple. The last list puts capitals before small
  // letters because ORDER BY still compares bytes; only LIKE changes.
  EXPECT_EQ(Run("var db = made('k.db');"
                "db.Execute(\"CREATE TABLE t(v); INSERT INTO t VALUES ('Café-Bar'); INSERT INTO t VALUES ('abacus');"
                "           INSERT INTO t VALUES ('Apple'); INSERT INTO t VALUES ('banana')\");"
                "function q(p) { var r = db.Execute(\"SELECT v FROM t WHERE v LIKE '\" + p + \"' ORDER BY v\");"
                "  if (!r.HasRows) return '-'; var l = list(r.Data.All().Data), s = [];"
                "  for (var i = 0; i < l.length; ++i) s.push(l[i].v); return s.join('+'); }"
                "var before = q('*#cafebar');"
                "var set = db.SetCustomLike();"
                "var s = [before, set.Success, q('%AN%'), q('*#cafebar'), q('$-ab*,a*'), q('$^-AB*,A*'), q('APPLE'),"
                "         q('%')];"
                "var c = db.Close(); s.push(c.Success); s.join(',')"),
            "-,true,banana,Café-Bar,Apple,Apple,Apple,Apple+Café-Bar+abacus+banana,true");
}

// Calls the matching rule without a database. Case is ignored, accented letters included, and
// without a wildcard the pattern must cover the whole value, so Exact refuses exactly. A leading $
// starts a comma-separated list in which - excludes: for '$-ab*,a*', apple passes, ABACUS is
// excluded by the first entry, and banana matches neither. An empty list accepts any value tried
// here.
TEST(SQLiteCustomLike, Rules) {
  struct Case {
    const char* pattern;
    const char* value;
    int expected;
  } cases[] = {
      {"%text%", "some TEXT here", 1},
      {"%text%", "tex", 0},
      {"%%", "anything", 1},
      {"%", "", 1},
      {"*#cafebar", "Café-Bar", 1},
      {"#*cafebar", "CAFÉ BAR!", 1},
      {"*cafebar", "Café-Bar", 0},       // punctuation counts without #
      {"#cafebar", "Café-Bar", 0},       // the accent counts without *
      {"*%ção%", "AÇÃO", 1},             // both sides folded
      {"%ção%", "ACAO", 0},               // accents count without *
      {"%ção%", "AÇÃO", 1},
      {"*%cao%", "INFORMAÇÃO", 1},
      {"$-ab*,a*", "apple", 1},
      {"$-ab*,a*", "ABACUS", 0},
      {"$-ab*,a*", "banana", 0},
      {"$^a*", "Apple", 1},
      {"$", "whatever", 1},
      {"$*", "whatever", 1},
      {"Exact", "exact", 1},
      {"Exact", "exactly", 0},
      {"", "", 1},
      {"ÀB", "àb", 1},
      {"日本", "日本", 1},
      {"%本%", "日本語", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QORSQLiteCustomLike(c.pattern, c.value), c.expected) << c.pattern << " / " << c.value;
  }
  // A null on either side is no match, and it is not treated as an empty text, which does match an
  // empty pattern above.
  EXPECT_EQ(QORSQLiteCustomLike(nullptr, "x"), 0);
  EXPECT_EQ(QORSQLiteCustomLike("x", nullptr), 0);
}

}  // namespace
