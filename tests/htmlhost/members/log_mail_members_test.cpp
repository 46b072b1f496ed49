// The log members of the QORHS object called by a real page: lines written
// as text, starting, restarting and reading back the container log.
#include "htmlhost/members/log_mail_members.h"

#include "core/list.h"
#include "core/log.h"
#include "startup/globals.h"
#include "ui/container_record.h"

#include <fstream>
#include <sstream>
#include <string>

#include "tests/htmlhost/container_fixture.h"

namespace {
namespace log_mail_members_test {

const char kPage[] =
    "<html><script>\n"
    "var got = [];\n"
    "function onEntry(ibc, e) { got.push(e.Type + ':' + e.Id); return e.Id != 'stop'; }\n"
    "</script><body></body></html>";

class LogMembersTest : public PageHostTest {
 protected:
  void SetUp() override {
    // A logger as the process starts with: no file yet, lines held for one
    // (a closed logger drops them for good).
    LogClose(LogGlobal());
    LogFree(LogGlobal());
    LogInit(LogGlobal());
    ASSERT_NO_FATAL_FAILURE(StartHost("qlogmembers"));
    w_ = OpenPage("log", WritePage(kPage));
    ASSERT_NE(w_, nullptr);
  }
  void TearDown() override {
    if (w_ != nullptr) DestroyWindow(w_);
    LogClose(LogGlobal());
    StopBrowser();
    StopHost();
  }
  std::string Run(const std::string& expr) {
    return RunAndRead(w_, u"window.__r = 'threw'; window.__r = String(" + Wide(expr) + u");");
  }
  // The script text of a path under the test's folder.
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  static std::string Quoted(const std::string& text) { return "'" + text + "'"; }
  // The same path as script names files on a drive.
  std::string DrivePath(const char* name) const { return "C:" + Path(name); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }

  HWND w_ = nullptr;
};

TEST_F(LogMembersTest, StartingTheLogOnceAndRestartingIt) {
  // Nothing to restart before a log is open.
  EXPECT_EQ(Run("external.QORClearLogFile(0)"), "2");
  EXPECT_EQ(Run("external.QORLog('held before the file')"), "0");
  const std::string path = Path("logs/app.log");
  EXPECT_EQ(Run("external.QORStartLogFile(" + Quoted(path) + ")"), "0," + path);
  EXPECT_EQ(std::string(QORHSProcess()->logPath), path);
  // A second start names the open log and changes nothing.
  EXPECT_EQ(Run("external.QORStartLogFile(" + Quoted(Path("other.log")) + ", false)"), "105," + path);
  EXPECT_EQ(std::string(QORHSProcess()->logPath), path);
  EXPECT_EQ(Run("external.QORLog('after opening')"), "0");
  std::string text = Read(path);
  // The line written while no file was open comes first.
  const size_t held = text.find("[QOR] held before the file");
  ASSERT_NE(held, std::string::npos) << text;
  EXPECT_LT(held, text.find("[QOR] after opening")) << text;
  EXPECT_FALSE(std::ifstream(Path("other.log")).good());

  EXPECT_EQ(Run("external.QORClearLogFile(7)"), "0");
  text = Read(path);
  EXPECT_EQ(text.find("after opening"), std::string::npos) << text;
  EXPECT_NE(text.find("[RESTARTED]"), std::string::npos) << text;
}

TEST_F(LogMembersTest, OnlyASignedBuildMayKeepAnOldLog) {
  const struct {
    BOOL signedBuild;
    const char* truncate;  // the second argument, or none
    bool kept;
  } cases[] = {
      {FALSE, nullptr, false}, {FALSE, "false", false}, {TRUE, nullptr, false},
      {TRUE, "true", false},   {TRUE, "false", true},
  };
  const std::string path = Path("kept.log");
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::binary) << "earlier run\r\n";
    QORHSProcess()->signedBuild = c.signedBuild;
    const std::string call = "external.QORStartLogFile(" + Quoted(path) +
                             (c.truncate != nullptr ? std::string(", ") + c.truncate : std::string()) + ")";
    EXPECT_EQ(Run(call), "0," + path) << call;
    LogClose(LogGlobal());
    EXPECT_EQ(Read(path).find("earlier run") != std::string::npos, c.kept) << c.signedBuild << " " << call;
  }
}

TEST_F(LogMembersTest, ScriptTextIsWrittenAsItIs) {
  const std::string path = Path("app.log");
  ASSERT_EQ(Run("external.QORStartLogFile(" + Quoted(path) + ")"), "0," + path);
  const struct {
    const char* script;
    const char* expected;
  } cases[] = {
      {"'%d %s %n'", "[QOR] %d %s %n\r\n"},
      {"'100%'", "[QOR] 100%\r\n"},
      {"'%%'", "[QOR] %%\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(std::string("external.QORAppendToLog(") + c.script + ")"), "0") << c.script;
  }
  // Ten thousand "%" arrive whole, each as one.
  EXPECT_EQ(Run("external.QORLog(new Array(10001).join('%'))"), "0");
  const std::string text = Read(path);
  for (const auto& c : cases) EXPECT_NE(text.find(c.expected), std::string::npos) << c.expected << "\n" << text;
  EXPECT_NE(text.find("[QOR] " + std::string(10000, '%') + "\r\n"), std::string::npos);
  EXPECT_EQ(Count(text, "%"), 10000u + 6u);
  // A null or missing text writes nothing and answers 2.
  EXPECT_EQ(Run("external.QORLog(null)"), "2");
  EXPECT_EQ(Run("external.QOROutputToConsole(null)"), "2");
  EXPECT_EQ(Run("external.QOROutputToConsole('to the console')"), "0");
  // Argument counts are checked.
  EXPECT_EQ(Run("(function(){ try { external.QORLog('a', 'b'); return 'ran'; } catch (e) { return 'threw'; } })()"),
            "threw");
  EXPECT_EQ(Run("(function(){ try { external.QORStartLogFile(); return 'ran'; } catch (e) { return 'threw'; } })()"),
            "threw");
}

TEST_F(LogMembersTest, ParseableEntriesReachTheNamedFunction) {
  const std::string entries = Path("entries.log");
  std::ofstream(entries, std::ios::binary) << "<<\\Type=A, Id=1\r\nE=1\r\n/>>\r\n"
                                              "<<\\Type=B, Id=stop\r\nE=2\r\n/>>\r\n"
                                              "<<\\Type=C, Id=3\r\nE=3\r\n/>>\r\n";
  EXPECT_EQ(Run("external.QORGetLogParseableEntries(" + Quoted("C:" + entries) + ", 'onEntry', 0)"), "0");
  EXPECT_EQ(Run("got.join(',')"), "A:1,B:stop");
  EXPECT_EQ(Run("external.QORGetLogParseableEntries(" + Quoted(DrivePath("missing.log")) + ", 'onEntry', 0)"), "2");
  std::ofstream(Path("plain.log"), std::ios::binary) << "no entries here\r\n";
  EXPECT_EQ(Run("external.QORGetLogParseableEntries(" + Quoted(DrivePath("plain.log")) + ", 'onEntry', 0)"), "2");
  EXPECT_EQ(Run("got.length"), "2");
}

// The browser host control (id 2000) of the top-level window takes the
// entries: its container is the page's own, and the window itself carries
// none.
TEST_F(LogMembersTest, ParseableEntriesGoToTheBrowserHostControl) {
  HWND host = GetBrowserControlWindow(w_);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(GetParent(host), w_);
  EXPECT_FALSE(GetBaseContainer(w_).HasObject());
  const std::string entries = Path("hosted.log");
  std::ofstream(entries, std::ios::binary) << "<<\\Type=H, Id=1\r\nE=1\r\n/>>\r\n";
  EXPECT_EQ(Run("external.QORGetLogParseableEntries(" + Quoted("C:" + entries) + ", 'onEntry', 0)"), "0");
  EXPECT_EQ(Run("got.join(',')"), "H:1");
}

}  // namespace log_mail_members_test
}  // namespace
