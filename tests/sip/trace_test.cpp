// SIP trace records against golden texts, and outside texts that hold
// format directives.
#include <gtest/gtest.h>

#include <regex>

#include "sip/sip_state.h"
#include "sip/sip_trace.h"
#include "sip_agent_fixture.h"

using namespace sipagent;

namespace trace_test {

// Registers the lock order checks before main through the initializer; googletest takes ownership
// of the object.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new LockOrderEnvironment());

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The account text in a record comes from this hook, so a fixed answer keeps the golden texts
    // stable. The hooks are process-wide, and TearDown sets them back to their defaults.
    SIPGetServiceHooks().connectionUserAndDomain = [](const SIPHandle&, const SIPHandle&) {
      return std::string("alice@example.com");
    };
    // This is the local end in the message records: it appears as the target of an incoming
    // message and as the source of a sent one.
    SIPCopy(account_.root->transport.listenerAddress, "192.0.2.1");
    account_.root->transport.listenerPort = 5060;
  }
  void TearDown() override {
    PopAll();
    SIPGetServiceHooks() = SIPServiceHooks();
  }
  // The ids part of a header for a transaction of the account.
  std::string Ids(const SIPHandle& t, const char* group) {
    char b[128];
    snprintf(b, sizeof b, "Id=\"%08X\", BaseId=\"%08X\", RootId=\"%08X\", GroupId=\"", SIPWeakId(t),
             SIPWeakId(t->basedOn), account_.root->instanceId);
    return std::string(b) + group + "\"";
  }
  Account account_;
};

// Checks the closing time line and returns the record without it.
std::string WithoutTimeLine(const std::string& record) {
  static const std::regex line(
      "\r\nThread=\"[0-9A-F]{8}\", Date=\"[0-9]{2}/[0-9]{2}/[0-9]{4}\", "
      "Time=\"[0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{3}\", HRCounter=\"[0-9]+\"/>>$");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(record, m, line)) << record;
  return m.empty() ? record : record.substr(0, static_cast<size_t>(m.position(0)));
}

// The records of a log file, each from "<<" to "/>>" (the log indents the
// continuation lines of a line by seven blanks; they are taken out).
std::vector<std::string> Records(const std::string& written) {
  std::string log;
  for (size_t i = 0; i < written.size(); ++i) {
    log += written[i];
    // At the last character the comparison starts at the end of the text, which is allowed and
    // simply does not match. Only seven blanks directly after a line feed are dropped, so other
    // blanks in a record stay.
    if (written[i] == '\n' && written.compare(i + 1, 7, "       ") == 0) i += 7;
  }
  std::vector<std::string> out;
  // The search starts again just after each opening, so adjacent records are found separately. The
  // three added to the end keep the closing "/>>", which WithoutTimeLine needs. A record without a
  // closing mark ends the search.
  for (size_t p = log.find("<<\\Type="); p != std::string::npos; p = log.find("<<\\Type=", p + 1)) {
    size_t end = log.find("/>>", p);
    if (end == std::string::npos) break;
    out.push_back(log.substr(p, end + 3 - p));
  }
  return out;
}

// For an incoming message the far address is the source and the text is marked with "<". The body
// follows the header after a single line break, as the builder adds no empty line of its own.
TEST_F(TraceTest, IncomingMessageWithBody) {
  SIPHandle t = account_.Transaction(3);
  SIPCopy(t->msg.callId, "a84b4c76e66710");
  std::string record;
  ASSERT_TRUE(SIPBuildTraceRecord("SIP:Message", "INVITE sip:alice@example.com SIP/2.0\r\nCSeq: 1 INVITE", "v=0", 0,
                                  "", "Direction=\"IN\"", "198.51.100.7", 5062, t, SIPHandle(), &record));
  EXPECT_EQ(WithoutTimeLine(record),
            "<<\\Type=\"SIP:Message\", Account=\"alice@example.com\", Category=\"INVITE\", " + Ids(t, "a84b4c76e66710") +
                ", Target=\"192.0.2.1:5060\", Source=\"198.51.100.7:5062\", ResultCode=\"00000000\", "
                "ResultMessage=\"\", Direction=\"IN\"\r\n< INVITE sip:alice@example.com SIP/2.0\r\nCSeq: 1 "
                "INVITE\r\nv=0");
}

TEST_F(TraceTest, SentMessageWithoutBodyAndAFailure) {
  SIPHandle t = account_.Transaction(14);
  SIPCopy(t->msg.callId, "c-2");
  std::string record;
  // The code is passed as decimal 10065 and written as eight hexadecimal digits, 00002751. With an
  // empty body the record goes straight from the message to the time line, without an extra line
  // break.
  ASSERT_TRUE(SIPBuildTraceRecord("SIP:Message", "OPTIONS sip:bob@example.com SIP/2.0", "", 10065,
                                  "Error Sending QORSIP Message", "Direction=\"OUT\"", "203.0.113.5", 5060, t,
                                  SIPHandle(), &record));
  EXPECT_EQ(WithoutTimeLine(record),
            "<<\\Type=\"SIP:Message\", Account=\"alice@example.com\", Category=\"OPTIONS\", " + Ids(t, "c-2") +
                ", Source=\"192.0.2.1:5060\", Target=\"203.0.113.5:5060\", ResultCode=\"00002751\", "
                "ResultMessage=\"Error Sending QORSIP Message\", Direction=\"OUT\"\r\n> OPTIONS sip:bob@example.com "
                "SIP/2.0");
}

TEST_F(TraceTest, ProbeWithoutTypeCode) {
  SIPHandle child = account_.Transaction(14);
  // The Call-ID is set but must not appear: without a type code both category and group stay
  // empty, and the record is marked as a probe instead.
  SIPHandle probe = SIPNewTransaction(child);  // bare: type code 0
  SIPCopy(probe->msg.callId, "probe-1");
  std::string record;
  ASSERT_TRUE(SIPBuildTraceRecord("SIP:Message", "OPTIONS sip:x SIP/2.0", "", 0, "", "Direction=\"OUT\"", "10.1.1.1",
                                  5060, probe, SIPHandle(), &record));
  EXPECT_EQ(WithoutTimeLine(record),
            "<<\\Type=\"SIP:Message\", Account=\"alice@example.com\", Category=\"\", " + Ids(probe, "") +
                ", Source=\"192.0.2.1:5060\", Target=\"10.1.1.1:5060\", ResultCode=\"00000000\", "
                "ResultMessage=\"\", Direction=\"OUT\", Mode=\"Probe\"\r\n> OPTIONS sip:x SIP/2.0");
}

TEST_F(TraceTest, EventPairAndAlertInTheLog) {
  LogFile file;
  SIPHandle t = account_.Transaction(3);
  SIPCopy(t->msg.callId, "ev-1");
  // The event text joins the first argument with this number, which gives "Code: 481/10054", both
  // in decimal, unlike the hexadecimal result code.
  t->systemError = 10054;
  SIPEventArgs list;
  QORArgListAddUInt(&list, 481, 0);
  // The cancel answer is what sets the two event records apart: the one before the call has result
  // code 00000000, the one after it 00002002.
  account_.container->SetHandler([](const FakeContainer::Call&) -> LONG { return QORACTION_CANCEL; });
  EXPECT_EQ(SIPInvokeEvent(t, "QOROnSIPError", "Call gone", 0, list, 0x200), QORACTION_CANCEL);
  // The step from 0 to 3 is refused, and the refusal itself writes the third record. The order of
  // the records in the file is therefore event in, event out, alert.
  EXPECT_FALSE(SIPSetTransactionState(t, 3));
  std::vector<std::string> records = Records(file.Read());
  ASSERT_EQ(records.size(), 3u);
  const std::string ids = Ids(t, "ev-1");
  EXPECT_EQ(WithoutTimeLine(records[0]),
            "<<\\Type=\"SIP:Event\", Label=\"QOROnSIPError\", Direction=\"IN\", " + ids +
                ", ResultCode=\"00000000\", ResultMessage=\"\"\r\nCall gone\r\nCode: 481/10054");
  EXPECT_EQ(WithoutTimeLine(records[1]),
            "<<\\Type=\"SIP:Event\", Label=\"QOROnSIPError\", Direction=\"OUT\", " + ids +
                ", ResultCode=\"00002002\", ResultMessage=\"\"\r\nCall gone\r\nCode: 481/10054");
  EXPECT_EQ(WithoutTimeLine(records[2]), "<<\\Type=\"SIP:Alert\", " + ids +
                                             ", ResultCode=\"00000000\", ResultMessage=\"\", Label=\"Invalid "
                                             "Status\"\r\nInvalid State - Current: 0 to New: 3");
}

TEST_F(TraceTest, OtherTypesPutTheirAddressByDirection) {
  SIPHandle t = account_.Transaction(4);
  SIPCopy(t->msg.callId, "g");
  std::string record;
  // Both directions are given, and the outgoing one decides, so the address is written as the
  // target. The second record has only the incoming one and writes it as the source. Neither shows
  // the account, a category or the local address.
  ASSERT_TRUE(SIPBuildTraceRecord("SIP:GetDestination", "Outbound=0, Destination=\"x\"", "", 0, "",
                                  "Direction=\"IN\", Direction=\"OUT\"", "10.0.0.1", 5070, t, SIPHandle(), &record));
  EXPECT_EQ(WithoutTimeLine(record), "<<\\Type=\"SIP:GetDestination\", " + Ids(t, "g") +
                                         ", Target=\"10.0.0.1:5070\", ResultCode=\"00000000\", ResultMessage=\"\", "
                                         "Direction=\"IN\", Direction=\"OUT\"\r\nOutbound=0, Destination=\"x\"");
  ASSERT_TRUE(SIPBuildTraceRecord("SIP:RTPStreamInfo", "", "", 0, "", "Direction=\"IN\"", "10.0.0.2", 4000, t,
                                  SIPHandle(), &record));
  EXPECT_EQ(WithoutTimeLine(record), "<<\\Type=\"SIP:RTPStreamInfo\", " + Ids(t, "g") +
                                         ", Source=\"10.0.0.2:4000\", ResultCode=\"00000000\", ResultMessage=\"\", "
                                         "Direction=\"IN\"");
}

TEST_F(TraceTest, NoTransactionNoRecord) {
  // The text starts filled, so the check below proves that a refusal also clears it and no stale
  // record can be taken for a new one.
  std::string record = "x";
  EXPECT_FALSE(SIPBuildTraceRecord("SIP:Alert", "m", "", 0, "", "", "", 0, SIPHandle(), SIPHandle(), &record));
  EXPECT_TRUE(record.empty());
  EXPECT_FALSE(SIPTraceLog("SIP:Alert", "m", "", 0, "", "", "", 0, 0, SIPHandle(), SIPHandle()));
}

// While the log drops its lines (closed, or disabled past its held lines) no
// record is built or posted; the answer still says whether one would be.
TEST_F(TraceTest, ALogThatTakesNoLinesGetsNoRecordYetTheAnswerStands) {
  SIPHandle t = account_.Transaction(3);
  { LogFile closed; }
  // The post handler is a plain function pointer, so its lambda cannot capture, and the counter
  // has to be static. It is set to 0 separately so that a repeated run in the same process starts
  // afresh.
  static int posted;
  posted = 0;
  LogSetPostHandler([](LogPostRecord* r) -> BOOL {
    ++posted;
    LogDeliverPosted(r);
    return 1;
  });
  EXPECT_TRUE(SIPTraceLog("SIP:Alert", "m", "", 0, "", "", "", 0, 0, t, SIPHandle()));
  EXPECT_TRUE(SIPTraceLog("SIP:Alert", "m", "", 0, "", "", "", 0, 1, t, SIPHandle()));
  EXPECT_FALSE(SIPTraceLog("SIP:Alert", "m", "", 0, "", "", "", 0, 1, SIPHandle(), SIPHandle()));
  // The two calls with a transaction answered true, yet nothing was posted. The answer depends on
  // the transaction, not on whether the log takes the line.
  EXPECT_EQ(posted, 0);
  {
    LogFile file;
    // The same call as above, now with an open log, is posted once and ends up as one record in
    // the file.
    EXPECT_TRUE(SIPTraceLog("SIP:Alert", "m", "", 0, "", "", "", 0, 1, t, SIPHandle()));
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(Records(file.Read()).size(), 1u);
  }
  // The handler is process-wide and must not go on counting posts for later tests.
  LogSetPostHandler(nullptr);
}

TEST_F(TraceTest, FormatDirectivesInOutsideTextsComeOutAsThemselves) {
  LogFile file;
  SIPHandle t = account_.Transaction(3);
  // The directives go into every text that comes from outside: Call-ID, account, message, body,
  // result text, extra fields and address. If one were used as a format, it would read arguments
  // that do not exist.
  SIPCopy(t->msg.callId, "%s%n%x@%%");
  SIPGetServiceHooks().connectionUserAndDomain = [](const SIPHandle&, const SIPHandle&) {
    return std::string("%n%s@example.com");
  };
  EXPECT_TRUE(SIPTraceLog("SIP:Message", "INVITE sip:%s@x SIP/2.0 100%", "a=%n%n%n", 2, "Bad %s %n",
                          "Direction=\"IN\", Label=\"%08X%s\"", "10.0.0.%d", 5060, 0, t, SIPHandle()));
  std::vector<std::string> records = Records(file.Read());
  ASSERT_EQ(records.size(), 1u);
  const std::string& r = records[0];
  // Parts are searched instead of the whole record, as each shows one field unchanged. The doubled
  // percent sign must stay doubled, since formatting would reduce it to one.
  for (const char* part : {"Account=\"%n%s@example.com\"", "GroupId=\"%s%n%x@%%\"", "Source=\"10.0.0.%d:5060\"",
                           "ResultMessage=\"Bad %s %n\"", "Label=\"%08X%s\"",
                           "\r\n< INVITE sip:%s@x SIP/2.0 100%\r\na=%n%n%n\r\n"})
    EXPECT_NE(r.find(part), std::string::npos) << part << "\n" << r;
}

TEST_F(TraceTest, LongTextsAreCutToTheRecordCapacity) {
  SIPHandle t = account_.Transaction(3);
  // The body alone is meant to exceed the capacity. The build still succeeds, and the record has
  // exactly the capacity as its length, so an overlong text is cut and not refused.
  std::string body(5000, 'b');
  std::string record;
  ASSERT_TRUE(SIPBuildTraceRecord("SIP:Message", "INVITE sip:x SIP/2.0", body.c_str(), 0, "", "Direction=\"IN\"", "",
                                  0, t, SIPHandle(), &record));
  EXPECT_EQ(record.size(), kSIPTraceRecordCapacity);
}

}  // namespace trace_test
