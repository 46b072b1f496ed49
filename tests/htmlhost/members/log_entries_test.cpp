// Parseable log entries delivered to a real page's callback, one call per
// entry in file order, with the callback able to stop the reading.
#include "htmlhost/members/log_entries.h"

#include "tests/htmlhost/container_fixture.h"

#include <fstream>

namespace {

// Feeds log files to ReadParseableLogEntries and compares what the page's callback saw. The
// callback turns each entry into one text joined with '|' and collects it in got, which lasts as
// long as the page, so later checks in a test also see earlier entries. It returns false for the
// Id 'stop'. The strict comparison with 0x80004005 holds only if ResultCode arrives as a positive
// number, not as a negative 32-bit one. A missing HRCounter or Note joins as empty text.
const char kPage[] =
    "<html><script>\n"
    "var got = [];\n"
    "function onEntry(ibc, e) {\n"
    "  got.push([e.Type, e.Id, e.ResultCode === 0x80004005 ? 'rc' : String(e.ResultCode), e.HRCounter,\n"
    "            JSON.stringify(e.Contents), e.Note].join('|'));\n"
    "  return e.Id != 'stop';\n"
    "}\n"
    "</script><body></body></html>";

// The fixture only runs the host; a test opens its page and destroys it before TearDown stops the
// browser.
class LogEntriesTest : public PageHostTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartHost("qlogentries")); }
  void TearDown() override {
    StopBrowser();
    StopHost();
  }
  // Binary mode keeps the \r\n line ends as written. The stream is a temporary, so the file is
  // closed before its path is returned, and another call replaces the text.
  std::string WriteLog(const std::string& text) {
    const std::string path = dir_ + "/app.log";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  static std::string Got(HWND w) {
    return RunAndRead(w, u"window.__r = got.join(' / ');");
  }
};

// The entry without an Id is skipped, and D is not delivered because the callback returned false
// for 'stop'. Stopping this way still gives true. Quotes around values and the '#' of "#7" are
// removed, and the two content lines are joined by a single \n.
TEST_F(LogEntriesTest, EntriesReachThePageInOrderUntilTheCallbackSaysStop) {
  HWND w = OpenPage("log", WritePage(kPage));
  ASSERT_NE(w, nullptr);
  const std::string path = WriteLog(
      "noise before\r\n"
      "<<\\Type=\"A\", Id=\"1\", Note=\"x, y\"\r\nline one\r\nline two\r\n"
      "ResultCode=\"80004005\", HRCounter=\"#7\"\r\n/>>\r\n"
      "<<\\Type=B, Id=2\r\nNote='two lines'\r\n/>>\r\n"
      "<<\\Type=NoId\r\nNote=skipped\r\n/>>\r\n"
      "<<\\Type=C, Id=stop\r\nNote=last\r\n/>>\r\n"
      "<<\\Type=D, Id=4\r\nNote=never\r\n/>>\r\n");
  EXPECT_TRUE(ReadParseableLogEntries(path.c_str(), GetWindowContainer(w), u"onEntry"));
  EXPECT_EQ(Got(w),
            "A|1|rc|7|\"line one\\nline two\"|x, y / "
            "B|2|undefined||\"\"|two lines / "
            "C|stop|undefined||\"\"|last");
  DestroyWindow(w);
}

// The long line has 0x10001 = 65537 characters. Entry A has already reached the page by then, so a
// false result does not mean that nothing was delivered; C is never reached.
TEST_F(LogEntriesTest, FilesWithoutEntriesOrWithAnOverlongOneGiveFalse) {
  HWND w = OpenPage("log", WritePage(kPage));
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(ReadParseableLogEntries(WriteLog("plain log line\r\n/>>\r\n").c_str(), GetWindowContainer(w),
                                       u"onEntry"));
  EXPECT_FALSE(ReadParseableLogEntries((dir_ + "/missing.log").c_str(), GetWindowContainer(w), u"onEntry"));
  EXPECT_EQ(Got(w), "");
  // The first entry is delivered; the over-long one stops the reading and the result is false.
  const std::string path = WriteLog("<<\\Type=A, Id=1\r\nEnd=1\r\n/>>\r\n<<\\Type=B, Id=2\r\n" +
                                    std::string(0x10001, 'x') + "\r\nEnd=1\r\n/>>\r\n<<\\Type=C, Id=3\r\nE=1\r\n/>>");
  EXPECT_FALSE(ReadParseableLogEntries(path.c_str(), GetWindowContainer(w), u"onEntry"));
  EXPECT_EQ(Got(w), "A|1|undefined||\"\"|");
  // Without a callback name the entries are only counted.
  EXPECT_TRUE(ReadParseableLogEntries(WriteLog("<<\\Type=A, Id=9\r\nE=1\r\n/>>").c_str(), GetWindowContainer(w),
                                      nullptr));
  // The page still holds only A from the file before, so Id 9 was not delivered.
  EXPECT_EQ(Got(w), "A|1|undefined||\"\"|");
  DestroyWindow(w);
}

}  // namespace
