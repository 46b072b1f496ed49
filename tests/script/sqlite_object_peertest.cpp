// The database script class against the sqlite3 program: a database the
// program made reads back in script exactly as `sqlite3 -json` shows it, and
// rows script writes read back in the program.
#include "script/sqlite_object.h"

#include "class_realm.h"
#include "testing/needs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Both files hold JSON; python3 compares the values (not the spelling).
constexpr char kCompare[] =
    "import json, sys\n"
    "a = json.load(open(sys.argv[1], encoding='utf-8'))\n"
    "b = json.load(open(sys.argv[2], encoding='utf-8'))\n"
    "if a != b:\n"
    "    print('differ:\\n', json.dumps(a, ensure_ascii=False), '\\n', json.dumps(b, ensure_ascii=False))\n"
    "    sys.exit(1)\n";

// Checks the database class in both directions against the sqlite3 program. In one case the
// program builds a database and script reads it; in the other script writes and the program reads.
// Either way the rows end up in two JSON files, which a small python3 script loads and compares as
// values. Each test works in its own directory, which holds that comparison script, the databases
// and the JSON, and which script sees as the global `dir`.
class SQLitePeerTest : public script_test::ClassRealmFixture {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("sqlite3", "python3");
    ClassRealmFixture::SetUp();
    dir_ = fs::temp_directory_path() /
           ("qorhs-sqlite-peer-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // The name is the same on every run, so a leftover made.db would already hold table t and the
    // CREATE TABLE in make.sql would fail.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "compare.py") << kCompare;
    AddClass(u"QORSQLite", QORSQLite::LookupName, QORSQLite::Invoke);
    SetGlobalText(u"dir", dir_.string());
  }
  void TearDown() override {
    // The directory goes last, because the reading case never closes its database and the files
    // should outlast the base fixture's teardown.
    ClassRealmFixture::TearDown();
    fs::remove_all(dir_);
  }
  // Runs a shell command bounded in time; its exit status.
  static int Shell(const std::string& command) { return std::system(("timeout 60 " + command).c_str()); }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  void WriteFile(const char* name, const std::string& text) {
    std::ofstream out(dir_ / name, std::ios::binary);
    out << text;
  }
  bool SameJson(const char* a, const char* b) {
    // Only exit status 0 counts as equal. Differing values, a file that is not JSON and a timeout
    // all give another status, so each reads as a mismatch.
    return Shell("python3 '" + Path("compare.py") + "' '" + Path(a) + "' '" + Path(b) + "'") == 0;
  }
  fs::path dir_;
};

// Script that turns every row of a SELECT into a plain object (blobs as
// texts of their bytes, the form `sqlite3 -json` prints them in).
constexpr char kRowsAsJson[] =
    "function rowsAsJson(db, sql) {"
    "  var rs = db.Execute(sql).Data;"
    "  var names = new VBArray(rs.Names().Data).toArray();"
    "  var rows = new VBArray(rs.All().Data).toArray(), out = [];"
    "  for (var i = 0; i < rows.length; ++i) {"
    "    var o = {};"
    "    for (var k = 0; k < names.length; ++k) {"
    "      var v = rows[i][names[k]];"
    "      if (typeof v === 'unknown' || (v !== null && typeof v === 'object')) {"
    "        var bytes = new VBArray(v).toArray(), t = '';"
    "        for (var j = 0; j < bytes.length; ++j) t += String.fromCharCode(bytes[j]);"
    "        v = t;"
    "      }"
    "      o[names[k]] = v;"
    "    }"
    "    out.push(o);"
    "  }"
    "  return JSON.stringify(out);"
    "}";

TEST_F(SQLitePeerTest, DatabaseMadeByTheProgramReadsBackAsItShowsIt) {
  // The integers sit on both sides of the 32-bit limits, and -9007199254740992 is -2^53, the edge
  // of the range where a script number holds every integer exactly. The blobs include zero bytes
  // and an empty one, which would show a length taken from a terminator.
  WriteFile("make.sql",
            "CREATE TABLE t(id INTEGER PRIMARY KEY, n, f, s, b);\n"
            "INSERT INTO t(n, f, s, b) VALUES (-1, 2.5, 'plain', x'00');\n"
            "INSERT INTO t(n, f, s, b) VALUES (5000000000, -0.125, 'ação é €', x'41004200');\n"
            "INSERT INTO t(n, f, s, b) VALUES (2147483647, 1e100, '日本語 – ok', x'');\n"
            "INSERT INTO t(n, f, s, b) VALUES (-2147483648, 0.0, '', x'0000007a');\n"
            "INSERT INTO t(n, f, s, b) VALUES (2147483648, NULL, NULL, NULL);\n"
            "INSERT INTO t(n, f, s, b) VALUES (-9007199254740992, 3.0, 'tab\tand\nline', x'7f');\n");
  ASSERT_EQ(Shell("sqlite3 '" + Path("made.db") + "' < '" + Path("make.sql") + "'"), 0);
  ASSERT_EQ(Shell("sqlite3 -json '" + Path("made.db") + "' 'SELECT * FROM t ORDER BY id' > '" + Path("cli.json") +
                  "'"),
            0);
  // A function declaration gives no text as its result; the function stays defined in the realm
  // for the next Run.
  ASSERT_EQ(Run(kRowsAsJson), "(not a text)");
  const std::string ours =
      Run("var db = new QORSQLite(); var o = db.Open(dir + '/made.db', true);"
          "if (!o.Success) throw new Error(o.ErrorDescription);"
          "rowsAsJson(db, 'SELECT * FROM t ORDER BY id')");
  // A failure inside the script comes back as text, so it is caught here before it is written out
  // as if it were JSON.
  ASSERT_EQ(ours.rfind("error:", 0), std::string::npos) << ours;
  WriteFile("ours.json", ours);
  EXPECT_TRUE(SameJson("cli.json", "ours.json")) << ours;
}

TEST_F(SQLitePeerTest, RowsWrittenByScriptReadBackInTheProgram) {
  // Changed counts the last INSERT alone, which is 1, while TotalChanged adds up all three. Close
  // runs before the program opens the file.
  const std::string made =
      Run("var db = new QORSQLite(); db.Create(dir + '/written.db');"
          "var r = db.Execute(\"CREATE TABLE w(id INTEGER PRIMARY KEY, n, s, b);"
          "  INSERT INTO w(n, s, b) VALUES (-1, 'ação é €', x'410042');"
          "  INSERT INTO w(n, s, b) VALUES (5000000000, '日本語', x'00');"
          "  INSERT INTO w(n, s, b) VALUES (7, 'it''s', NULL)\");"
          "var c = db.Close(); [r.Success, r.Changed, r.TotalChanged, c.Success].join(',')");
  ASSERT_EQ(made, "true,1,3,true");
  ASSERT_EQ(Shell("sqlite3 -json '" + Path("written.db") + "' 'SELECT * FROM w ORDER BY id' > '" +
                  Path("cli.json") + "'"),
            0);
  // The doubled backslashes leave JSON escapes in the file, so x'410042' is expected as A, a zero
  // character and B. Key order is free, but row order counts, hence the ORDER BY.
  WriteFile("expected.json",
            "[{\"id\":1,\"n\":-1,\"s\":\"ação é €\",\"b\":\"A\\u0000B\"},"
            "{\"id\":2,\"n\":5000000000,\"s\":\"日本語\",\"b\":\"\\u0000\"},"
            "{\"id\":3,\"n\":7,\"s\":\"it's\",\"b\":null}]");
  EXPECT_TRUE(SameJson("cli.json", "expected.json"));
}

}  // namespace
