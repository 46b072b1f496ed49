// Log files: byte-exact marks, headers and layouts on the virtual clock.
#include "core/log.h"

#include "core/crypto.h"
#include "core/crypto_key.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <plat/clock.h>
#include <plat/errors.h>
#include <plat/file.h>
#include <plat/heap.h>
#include <plat/testing/clock.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace log_test {
namespace {

// Fixed banner text for the marks, so the expected bytes do not depend on the machine the test
// runs on.
const char kBanner[] =
    "QORHS Version: 3.7.132 - QOR Version: 2.5 - Windows version: 6.1.7601.2 (Service Pack 1) - Code Page: 1252";
// Passed to the logger in place of the real thread number and printed in eight hexadecimal digits,
// as 00001234.
constexpr DWORD kThread = 0x1234;

// Binary mode keeps CR LF as written. A file that does not exist reads as an empty string, which
// the tests use to show that nothing has been created yet.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream closes on return, so the data is in the file before a logger opens it.
void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Goes through LogWriteV, which takes the thread number as an argument, so the header column is
// predictable.
void Line(QORHSLogger* logger, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  LogWriteV(fmt, logger, kThread, &args);
  va_end(args);
}

// Builds a rule line from blanks, a label and hyphens, ending in CR LF: 42 + 12 + 100 + 2 = 156
// characters for the one with the warning label.
std::string Rule(size_t blanks, const std::string& middle, size_t hyphens) {
  return std::string(blanks, ' ') + middle + std::string(hyphens, '-') + "\r\n";
}

// Every test starts at 09:26:53.000 on a clock that moves by Advance alone, which allows whole
// files to be compared byte for byte.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Time stamps are compared as text, so the zone is fixed; tzset makes the C library take up
    // the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    SYSTEMTIME st{};
    st.wYear = 2026;
    st.wMonth = 3;
    st.wDay = 14;
    st.wHour = 9;
    st.wMinute = 26;
    st.wSecond = 53;
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    clock_.SetWallTime(ft);
    LogSetBanner(kBanner);
    // The limit is shared by the whole process, so it is lifted both here and in TearDown, or one
    // test's limit would truncate another's file.
    LogSetSizeLimit(kLogNoLimit);
    // The process number and test name keep files apart when tests run in parallel.
    path_ = ::testing::TempDir() + std::to_string(getpid()) + "_qorhs_log_test_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
            ".log";
    std::remove(path_.c_str());
    LogInit(&logger_);
  }
  void TearDown() override {
    LogFree(&logger_);
    LogSetSizeLimit(kLogNoLimit);
    std::remove(path_.c_str());
  }

  // The mark and the banner line that a fresh or truncated file begins with.
  std::string Started(const char* stamp) {
    return std::string("       [STARTED] ") + stamp + "\r\n       " + kBanner + "\r\n";
  }

  // Declared before the logger, so it is constructed first and outlives it.
  plat::testing::VirtualClock clock_{1000};
  QORHSLogger logger_;
  std::string path_;
};

// Lines written before the file is opened are held with their own times. They follow a STARTED
// mark that carries a later time, 100 ms, because the mark is written at opening and the held
// lines at the flush.
TEST_F(LogFile, HeldLinesFollowTheStartedMark) {
  Line(&logger_, "first %d", 1);
  clock_.Advance(50);
  Line(&logger_, "second");
  EXPECT_EQ(ReadAll(path_), "");
  clock_.Advance(50);
  ASSERT_TRUE(LogOpen(&logger_, path_.c_str(), TRUE));
  // A second open is refused and must not write another mark, as the next check shows.
  EXPECT_FALSE(LogOpen(&logger_, path_.c_str(), TRUE));  // already open
  EXPECT_EQ(ReadAll(path_), Started("14/03/2026 09:26:53:100"));
  ASSERT_TRUE(LogFlushPending(&logger_));
  EXPECT_EQ(ReadAll(path_), Started("14/03/2026 09:26:53:100") +
                                "       00001234 09:26:53 000000.000 000000.000 - first 1\r\n"
                                "       00001234 09:26:53 000000.050 000000.050 - second\r\n");
}

// The first character of a line picks its layout and is not printed. The last two header columns
// are the seconds since the previous line and the running total.
TEST_F(LogFile, LayoutsAndMarkers) {
  ASSERT_TRUE(LogOpen(&logger_, path_.c_str(), TRUE));
  std::string expect = Started("14/03/2026 09:26:53:000");
  Line(&logger_, "plain");
  expect += "       00001234 09:26:53 000000.000 000000.000 - plain\r\n";

  // A leading "!" puts "[!]" in the marker column and draws one rule above and one below the line.
  Line(&logger_, "!Something failed");
  expect += Rule(42, "--- WARNING ", 100);
  expect += "[!]    00001234 09:26:53 000000.000 000000.000 - Something failed\r\n";
  expect += Rule(42, "", 112);

  Line(&logger_, "-Step");
  expect += "       00001234 09:26:53 000000.000 000000.000 - -- Step " + std::string(156, '-') + "\r\n";
  // A long text gets the leading dashes but no trailing hyphens.
  std::string longDash(100, 'd');
  Line(&logger_, "-%s", longDash.c_str());
  expect += "       00001234 09:26:53 000000.000 000000.000 - -- " + longDash + "\r\n";

  Line(&logger_, ".no header");
  expect += "no header\r\n";
  Line(&logger_, "~tilde");
  // 7 + 39 + 3 blanks are as wide as the 49 characters of a full header, so the text lines up with
  // that of ordinary lines.
  expect += "       " + std::string(39, ' ') + "   tilde\r\n";
  // The escape ends after FF, because "q" is not a hexadecimal digit.
  Line(&logger_, "\xFFqor line");
  expect += "       00001234 09:26:53 000000.000 000000.000 - [QOR] qor line\r\n";
  Line(&logger_, "@at sign");
  expect += "       00001234 09:26:53 000000.000 000000.000 - at sign\r\n";
  // A line feed inside the text is followed by seven blanks, the width of the marker column, and
  // no CR is added to it.
  Line(&logger_, "first\nsecond");
  expect += "       00001234 09:26:53 000000.000 000000.000 - first\n       second\r\n";
  // A leading CR LF is written ahead of the header, so the blank line comes first; the seven
  // blanks due after a line feed stay with the text.
  Line(&logger_, "\r\nafter");
  expect += "\r\n       00001234 09:26:53 000000.000 000000.000 -        after\r\n";

  // A gap of 300 ms since the previous line already earns the "[$]" marker.
  clock_.Advance(300);
  Line(&logger_, "slow");
  expect += "[$]    00001234 09:26:53 000000.300 000000.300 - slow\r\n";
  clock_.Advance(1300);
  // Both markers at once: the word gives "[!]" and the 1.3 seconds give "[$]". The total is 0.300
  // + 1.300 = 1.600.
  Line(&logger_, "an ERROR late");
  expect += "[!][$] 00001234 09:26:54 000001.300 000001.600 - an ERROR late\r\n";
  // "retry" is marked like an error although the line has no leading "!"; no rules are drawn for
  // marks that come from words.
  Line(&logger_, "retry soon");
  expect += "[!]    00001234 09:26:54 000000.000 000001.600 - retry soon\r\n";
  EXPECT_EQ(ReadAll(path_), expect);

  // Each warning rule is 156 characters with its CR LF.
  EXPECT_EQ(Rule(42, "--- WARNING ", 100).size(), 156u);
  EXPECT_EQ(Rule(42, "", 112).size(), 156u);

  clock_.Advance(5);
  ASSERT_TRUE(LogClose(&logger_));
  // The closing mark ends without CR LF, and its time is 54.600 plus the 5 ms just added.
  expect += std::string("\r\n       ") + kBanner + "[CLOSED] 14/03/2026 09:26:54:605";
  EXPECT_EQ(ReadAll(path_), expect);
  EXPECT_FALSE(LogClose(&logger_));
}

// Line feeds in the banner get the same seven blanks as those in a line, in the opening mark and
// in the closing one.
TEST_F(LogFile, BannerLineFeedsAreIndented) {
  LogSetBanner("first\nsecond");
  ASSERT_TRUE(LogOpen(&logger_, path_.c_str(), TRUE));
  ASSERT_TRUE(LogClose(&logger_));
  EXPECT_EQ(ReadAll(path_), "       [STARTED] 14/03/2026 09:26:53:000\r\n       first\n       second\r\n"
                            "\r\n       first\n       second[CLOSED] 14/03/2026 09:26:53:000");
}

TEST_F(LogFile, ConsoleEcho) {
  ASSERT_TRUE(LogOpen(&logger_, path_.c_str(), TRUE));
  ::testing::internal::CaptureStdout();
  // One ">" echoes the line and is removed in both places. Two of them switch the echo off, and
  // the line reaches the file with both characters kept.
  Line(&logger_, ">echo me");
  Line(&logger_, ">>not echoed");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "echo me\n");
  EXPECT_EQ(ReadAll(path_), Started("14/03/2026 09:26:53:000") +
                                "       00001234 09:26:53 000000.000 000000.000 - echo me\r\n"
                                "       00001234 09:26:53 000000.000 000000.000 - >>not echoed\r\n");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(ConsolePrint("ends\n"));
  // A newline is added unless the text already ends in one; here the last character is a blank, so
  // one is added. An empty text prints nothing and still succeeds.
  EXPECT_TRUE(ConsolePrint("x\n "));
  EXPECT_TRUE(ConsolePrint(""));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ends\nx\n \n");
}

TEST(ConsolePrintTest, WithoutStandardOutputNothingIsShown) {
  ::fflush(stdout);
  // Keeps a duplicate of standard output, so that descriptor 1 can be closed for one call and put
  // back before any expectation prints.
  int saved = ::dup(1);
  ASSERT_GE(saved, 0);
  ::close(1);
  BOOL shown = ConsolePrint("lost");
  ::dup2(saved, 1);
  ::close(saved);
  EXPECT_FALSE(shown);
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(ConsolePrint("back"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "back\n");
}

// Reverses the steps of a span: Base64 to bytes, then Blowfish in CBC mode in place. The zero
// padding stays in the result, so callers compare with the padded text.
std::string DecipherSpan(const std::string& base64, const char* key) {
  std::string bytes(base64.size(), '\0');
  Base64DecodeState st;
  DWORD n = Base64DecodeText(&st, base64.c_str(), reinterpret_cast<uint8_t*>(bytes.data()));
  bytes.resize(n);
  BlowfishContext ctx;
  BlowfishInit(key, &ctx, static_cast<DWORD>(std::strlen(key)), nullptr);
  if (!BlowfishDecryptBuffer(n, bytes.data(), kBlowfishCBC, &ctx, bytes.data())) return "<bad length>";
  return bytes;
}

// Gives the part between "{{\\" and "/}}", skipping the three opening characters, or an empty
// string if either end is absent.
std::string SpanOf(const std::string& text) {
  size_t a = text.find("{{\\");
  size_t b = text.find("/}}", a);
  if (a == std::string::npos || b == std::string::npos) return "";
  return text.substr(a + 3, b - a - 3);
}

TEST_F(LogFile, EncipheredSpans) {
  ASSERT_TRUE(LogOpen(&logger_, path_.c_str(), TRUE));
  size_t startLen = ReadAll(path_).size();
  // The text before the comma is enciphered with the key after it; the blank and the quotes around
  // the key are not part of it.
  Line(&logger_, "pw {{\\abc, \"key\"/}} end");
  std::string text = ReadAll(path_).substr(startLen);
  std::string span = SpanOf(text);
  // "abc" is filled up to 8 bytes, which Base64 turns into 12 characters with a single "=" at the
  // end.
  ASSERT_EQ(span.size(), 12u);
  EXPECT_EQ(span.back(), '=');
  EXPECT_NE(span[10], '=');
  EXPECT_EQ(DecipherSpan(span, "key"), std::string("abc\0\0\0\0\0", 8));
  EXPECT_EQ(text.find("abc"), std::string::npos);
  EXPECT_NE(text.find(" end\r\n"), std::string::npos);

  // Eight characters grow to 16 bytes (24 characters); without a comma the
  // default key applies. A quoted comma does not split.
  startLen = ReadAll(path_).size();
  Line(&logger_, "{{\\\"a,bcdefg\"/}}");
  span = SpanOf(ReadAll(path_).substr(startLen));
  ASSERT_EQ(span.size(), 24u);
  char key[kKeyTextSize];
  GetDefaultPackageKey(key, 0);
  EXPECT_EQ(DecipherSpan(span, key), std::string("a,bcdefg") + std::string(8, '\0'));

  // An opening without a closing stays as written; two spans both change.
  startLen = ReadAll(path_).size();
  Line(&logger_, "{{\\x,k/}} and {{\\y,k/}} and {{\\open");
  text = ReadAll(path_).substr(startLen);
  EXPECT_EQ(text.find("x,k"), std::string::npos);
  EXPECT_EQ(text.find("y,k"), std::string::npos);
  EXPECT_NE(text.find("and {{\\open\r\n"), std::string::npos);
  // The marker column does not look into the plain span text.
  startLen = ReadAll(path_).size();
  Line(&logger_, "{{\\error,k/}}");
  // The column stays blank although the plain text contained "error", so the log does not hint at
  // what was enciphered.
  EXPECT_EQ(ReadAll(path_).substr(startLen, 3), "   ");
}

TEST_F(LogFile, LogEncryptTextPadsByOneToEight) {
  for (const char* t : {"", "1234567", "12345678"}) {
    char* c = LogEncryptText(t, "k");
    ASSERT_NE(c, nullptr);
    // A full block is added when the length is already a multiple of 8: 0 and 7 characters become
    // 8 bytes, and 8 become 16, giving 12, 12 and 24 Base64 characters.
    size_t padded = std::strlen(t) / 8 * 8 + 8;
    EXPECT_EQ(std::strlen(c), (padded + 2) / 3 * 4) << t;
    HeapFree(GetProcessHeap(), 0, c);
  }
  EXPECT_EQ(LogEncryptText(nullptr, "k"), nullptr);
}

// Opening looks at the end of the old file. A last line without the CLOSED mark sets the flag, one
// with the mark clears it, and a file without a line feed leaves it as it was.
TEST_F(LogFile, PreviousRunFlag) {
  struct {
    std::string content;
    LONG before;
    LONG after;
  } cases[] = {
      {"       [STARTED] x\r\n       line\r\n", 0, 1},                        // ended without closing
      {"x\r\n       banner[CLOSED] 14/03/2026 09:00:00:000", 1, 0},             // closed properly
      {"no line feed at all", 1, 1},                                           // flag stays
      {"no line feed at all", 0, 0},
  };
  for (const auto& c : cases) {
    WriteAll(path_, c.content);
    logger_.previousRunNotClosed = c.before;
    ASSERT_TRUE(LogOpen(&logger_, path_.c_str(), FALSE));
    EXPECT_EQ(logger_.previousRunNotClosed, c.after) << c.content;
    ASSERT_TRUE(LogClose(&logger_));
    // Opened without truncation: the old text, CR LF and seven blanks, then the mark.
    std::string all = ReadAll(path_);
    // Searching backwards from position 0 can match only there, so this tests that the file starts
    // with the given text.
    EXPECT_EQ(all.rfind(c.content + "\r\n       " + "       [STARTED] ", 0), 0u);
  }
  // A closed file read again clears the flag; truncation drops the old text.
  logger_.previousRunNotClosed = 1;
  // The old end is examined before the file is truncated, or the flag could not be cleared here.
  ASSERT_TRUE(LogOpen(&logger_, path_.c_str(), TRUE));
  EXPECT_EQ(logger_.previousRunNotClosed, 0);
  EXPECT_EQ(ReadAll(path_), Started("14/03/2026 09:26:53:000"));
}

TEST_F(LogFile, RestartAtSizeLimit) {
  ASSERT_TRUE(LogOpen(&logger_, path_.c_str(), TRUE));
  LogSetSizeLimit(1000);
  // One character more than the limit, so this single line is enough to trigger a restart.
  std::string big(1001, 'b');
  // The line's text takes the file past the limit; its CR LF, the next piece,
  // is preceded by the truncation and the restart mark.
  Line(&logger_, ".%s", big.c_str());
  std::string restarted = std::string("       [RESTARTED] 14/03/2026 09:26:53:000\r\n       ") + kBanner + "\r\n";
  // The long text is gone with the truncation, and its own CR LF is the first thing after the
  // restart mark.
  EXPECT_EQ(ReadAll(path_), restarted + "\r\n");
  clock_.Advance(10);
  Line(&logger_, "after");
  EXPECT_EQ(ReadAll(path_), restarted + "\r\n       00001234 09:26:53 000000.010 000000.010 - after\r\n");
  // A limit smaller than the restart mark does not restart while the mark is written.
  LogSetSizeLimit(10);
  Line(&logger_, "tiny");
  std::string all = ReadAll(path_);
  EXPECT_EQ(all.rfind("       [RESTARTED] ", 0), 0u);
  // The search starts behind the first mark, which begins at position 7, and so finds a second one
  // if there is any.
  EXPECT_EQ(all.find("[RESTARTED]", 20), std::string::npos);
}

TEST_F(LogFile, HeldLinesAreBoundedAndNothingIsHeldAfterClose) {
  std::string piece(64 * 1024, 'h');
  // The first 16 pieces, 1 MiB together, must be accepted; later ones may be refused. The write
  // stands on the left of the "or", so it is carried out for all 40.
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(LogWriteRaw(&logger_, piece.c_str()) || i >= 16);
  ASSERT_TRUE(LogOpen(&logger_, path_.c_str(), TRUE));
  ASSERT_TRUE(LogFlushPending(&logger_));
  std::string all = ReadAll(path_);
  // The extra 1024 bytes leave room for the opening mark and the notice about dropped lines.
  EXPECT_LE(all.size(), kLogHeldCapBytes + 1024);
  size_t marker = all.find("Held log lines dropped");
  ASSERT_NE(marker, std::string::npos);
  // One notice covers all the dropped pieces, and no held text may come after it.
  EXPECT_EQ(all.find("Held log lines dropped", marker + 1), std::string::npos);
  EXPECT_EQ(all.find(std::string(64, 'h'), marker), std::string::npos);

  ASSERT_TRUE(LogClose(&logger_));
  // Holding applies before the first opening. After a close the line is dropped, so the next
  // opening must not bring it back.
  Line(&logger_, "after close");
  EXPECT_FALSE(LogFlushPending(&logger_));
  ASSERT_TRUE(LogOpen(&logger_, path_.c_str(), TRUE));
  ASSERT_TRUE(LogFlushPending(&logger_));
  EXPECT_EQ(ReadAll(path_).find("after close"), std::string::npos);
}

// Unlike LogWriteV, LogPrintTo holds nothing for a file that is not open yet.
TEST_F(LogFile, LogPrintToDropsWhileClosed) {
  LogPrintTo(&logger_, "dropped %d", 1);
  ASSERT_TRUE(LogOpen(&logger_, path_.c_str(), TRUE));
  ASSERT_TRUE(LogFlushPending(&logger_));
  LogPrintTo(&logger_, "kept %d", 2);
  std::string all = ReadAll(path_);
  EXPECT_EQ(all.find("dropped"), std::string::npos);
  EXPECT_NE(all.find("kept 2\r\n"), std::string::npos);
}

LogPostRecord* g_posted = nullptr;
// Plays the window's part: it takes the record and reports success, and the test delivers it
// later.
BOOL HoldPost(LogPostRecord* r) {
  g_posted = r;
  return 1;
}

TEST_F(LogFile, LogPostWritesWhenTheWindowDelivers) {
  ASSERT_TRUE(LogOpen(&logger_, path_.c_str(), TRUE));
  size_t startLen = ReadAll(path_).size();
  LogSetPostHandler(&HoldPost);
  LogPost(&logger_, "posted %s", "line");
  // The handler is shared by the whole process, so it is removed before any assertion can end the
  // test.
  LogSetPostHandler(nullptr);
  ASSERT_NE(g_posted, nullptr);
  EXPECT_EQ(ReadAll(path_).size(), startLen);
  // The text is formatted at the time of posting, so the arguments need not live until delivery.
  EXPECT_STREQ(g_posted->text, "posted line");
  // Replaces the real thread number, which would differ from run to run.
  g_posted->threadId = kThread;
  clock_.Advance(20);
  // The header shows 20 ms, the time of delivery and not of posting.
  LogDeliverPosted(g_posted);
  g_posted = nullptr;
  EXPECT_EQ(ReadAll(path_).substr(startLen), "       00001234 09:26:53 000000.020 000000.020 - posted line\r\n");
  // Without a handler the line is written at once.
  LogPost(&logger_, "direct");
  EXPECT_NE(ReadAll(path_).find("- direct\r\n"), std::string::npos);
}

// A logger that can only drop lines (its held lines past the cap, or closed
// for good) says so, posts nothing to the window and still echoes '>' lines.
TEST_F(LogFile, ALoggerThatDropsLinesTakesNoneAndStillEchoes) {
  EXPECT_TRUE(LogTakesLines(&logger_));  // held for the file to come
  EXPECT_FALSE(LogIsOpen(&logger_));
  ASSERT_TRUE(LogOpen(&logger_, path_.c_str(), TRUE));
  EXPECT_TRUE(LogTakesLines(&logger_));
  EXPECT_TRUE(LogIsOpen(&logger_));
  ASSERT_TRUE(LogClose(&logger_));
  // A close is final for held lines: before the first opening the logger takes lines without a
  // file, after a close it does not.
  EXPECT_FALSE(LogTakesLines(&logger_));
  EXPECT_FALSE(LogIsOpen(&logger_));

  LogSetPostHandler(&HoldPost);
  LogPost(&logger_, "posted after close");
  EXPECT_EQ(g_posted, nullptr);
  ::testing::internal::CaptureStdout();
  // Still posted, because the echo is wanted even though the file can no longer take the line.
  LogPost(&logger_, ">echoed after close");
  LogSetPostHandler(nullptr);
  // Echoes at once, while the posted line waits for its delivery, so it comes out first despite
  // being sent second.
  Line(&logger_, ">written after close");
  if (g_posted) LogDeliverPosted(g_posted);
  const bool posted = g_posted != nullptr;
  g_posted = nullptr;
  EXPECT_TRUE(posted);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "written after close\nechoed after close\n");

  LogFree(&logger_);
  LogInit(&logger_);
  std::string piece(64 * 1024, 'h');
  // 17 pieces of 64 KiB exceed the cap; opening the file lets the logger take lines again.
  for (int i = 0; i < 17; ++i) LogWriteRaw(&logger_, piece.c_str());
  EXPECT_FALSE(LogTakesLines(&logger_));  // past the cap
  ASSERT_TRUE(LogOpen(&logger_, path_.c_str(), TRUE));
  EXPECT_TRUE(LogTakesLines(&logger_));
}

TEST(LogPostRecordTest, ClearEmptiesThePayloadOnly) {
  char text[] = "line";
  // The logger pointer is a made-up address and the text a local array, so clearing may neither
  // follow the one nor free the other.
  LogPostRecord record{77, reinterpret_cast<QORHSLogger*>(text), text};
  LogPostRecordClear(&record);
  EXPECT_EQ(record.threadId, 77u);
  EXPECT_EQ(record.logger, nullptr);
  EXPECT_EQ(record.text, nullptr);
  LogPostRecordClear(nullptr);
}

struct Captured {
  std::vector<std::string> lines;
};
void Capture(const char* line, void* c) { static_cast<Captured*>(c)->lines.push_back(line); }

TEST_F(LogFile, LogPrintFeedsTheSinkAndKeepsTheLastError) {
  Captured cap;
  void* prevCtx = nullptr;
  // The previous sink and its context are kept to be put back, since the new context is a local
  // that ends with this test.
  LogSink prev = SetLogSink(&Capture, &cap, &prevCtx);
  SetLastError(1234);
  // The sink gets the formatted line with its leading "@", which the file layout would remove.
  LogPrint("@x %d", 7);
  LogPrint("secret {{\\hunter2,k/}}");
  // Logging must not disturb the caller's error code, which may be read after a log call.
  EXPECT_EQ(GetLastError(), 1234u);
  SetLogSink(prev, prevCtx);
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_EQ(cap.lines[0], "@x 7");
  // Spans are enciphered before the line reaches the sink, so the plain text does not leave
  // through this path either.
  EXPECT_EQ(cap.lines[1].find("hunter2"), std::string::npos);
  EXPECT_EQ(cap.lines[1].rfind("secret {{\\", 0), 0u);
}

}  // namespace
}  // namespace log_test
