// The list and database classes as page script of a real container makes
// them: the page's class objects answer `new` with working instances.
#include "tests/htmlhost/container_fixture.h"

#include <filesystem>
#include <string>
#include "testing/test_dir.h"

namespace {

using DataClassesTest = BrowserContainerTest;

TEST_F(DataClassesTest, PageMakesListsAndDatabases) {
  const auto db = std::filesystem::path(qorhs::testing::TestDir()) / "qorhs-page-data-classes.db";
  std::filesystem::remove(db);
  HWND w = Open(
      "<html><QOR:Initialize /><script>\n"
      "var r = [];\n"
      "var l = new QORList(); l.AddLast('x'); r.push(l.Length, l.Get(0).Param1);\n"
      "var b = new QORBinaryList(); b.AddToken('k', 1); r.push(b.Get('K').Token);\n"
      "var d = new QORSQLite(); r.push(d.Create('" + db.string() + "').Success);\n"
      "r.push(d.Execute('CREATE TABLE t(a); INSERT INTO t VALUES (42)').Changed);\n"
      "r.push(d.Execute('SELECT a FROM t').Data.First().Data.a, d.Close().Success);\n"
      "var trace = r.join(',');\n"
      "</script></html>");
  EXPECT_EQ(Global(w, u"trace"), "1,x,k,true,1,42,true");
  DestroyWindow(w);
  std::filesystem::remove(db);
}

}  // namespace
