// Hostile and unusual messages in the manner of the SIP torture tests: what
// the parser keeps, what it refuses (400 for requests, dropped responses) and
// why, and the CSeq arithmetic of the builders at the top of the range.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sip/sip_builder.h"
#include "sip_test_util.h"

namespace {

// Header lines that Request and the response cases put under a start line. CSeq and Content-Length
// are left out on purpose, so that each case can supply, damage or omit them. Each line ends in
// CRLF, so further headers can be appended directly. The branch, Call-ID and From tag are compared
// again after parsing, so changing them here means changing the expectations too.
const char* kHead =
    "Via: SIP/2.0/UDP client.example.com:5060;branch=z9hG4bKtorture1\r\n"
    "From: <sip:caller@example.com>;tag=f1\r\n"
    "To: <sip:callee@example.net>\r\n"
    "Call-ID: torture-1@client.example.com\r\n"
    "Max-Forwards: 70\r\n";

// Joins the start line, kHead, an optional CSeq line, the extra headers and the blank line that
// ends the head. extra must consist of whole lines that end in CRLF, or be empty. An empty cseq
// leaves the line out altogether; "1 ACK" becomes "CSeq: 1 ACK\r\n".
std::string Request(const std::string& startLine, const std::string& extra, const std::string& cseq = "") {
  return startLine + "\r\n" + kHead + (cseq.empty() ? "" : "CSeq: " + cseq + "\r\n") + extra + "\r\n";
}

// Hands the body over apart from the text, so a declared Content-Length can be set against a body
// of another size without rebuilding the head. A null refusal is accepted by the parser for
// callers that need no reason.
SIPHandle ParseWith(std::string text, std::string_view body, SIPParseRefusal* refusal) {
  return SIPCreateParsed(text, body, SIPHandle(), SIPHandle(), refusal);
}

TEST(SipRobustness, ExtensionMethodsParseAsOther) {
  struct Case {
    const char* method;
  } cases[] = {{"PUBLISH"}, {"NEWMETHOD"}, {"!odd-Meth0d%25_*+`.'~"}, {"ackx"}};
  // The third name is made of letters, digits and the punctuation that a SIP token allows. "ackx"
  // begins like a known method in lower case, so matching by prefix or without regard to case
  // would misfile it.
  for (const auto& c : cases) {
    std::string start = std::string(c.method) + " sip:callee@example.net SIP/2.0";
    EXPECT_EQ(SIPGetRequestMethodId(start.c_str()), kSIPMethodOther) << c.method;
    SIPParseRefusal refusal;
    SIPHandle t = ParseWith(Request(start, "Content-Length: 0\r\n", std::string("8 ") + c.method), "", &refusal);
    // ASSERT rather than EXPECT, because the lines below dereference the transaction. The
    // refusal's reason is printed to tell why a method was turned down.
    ASSERT_TRUE(t) << c.method << ": " << refusal.reason;
    EXPECT_EQ(t->messageKind, 0);
    EXPECT_STREQ(t->msg.method, c.method);
    EXPECT_STREQ(t->msg.cseqMethod, c.method);
    EXPECT_EQ(t->msg.cseq, 8);
    EXPECT_STREQ(t->msg.callId, "torture-1@client.example.com");
  }
  // Not a token: characters outside the token set, or no method at all.
  for (const char* line : {"IN(VITE sip:a SIP/2.0", "IN\"V sip:a SIP/2.0", " INVITE sip:a SIP/2.0", "SIP/2.0"})
    EXPECT_EQ(SIPGetRequestMethodId(line), 0) << line;
}

TEST(SipRobustness, ScalarsAtTheirLimitsAreKept) {
  // 2147483647 is 2^31 - 1, the largest value of an int32_t. One more is refused in
  // OutOfRangeRequestsAreRefusedWith400, so the two tests fix the limit from both sides.
  SIPHandle t = ParseWith(Request("INVITE sip:callee@example.net SIP/2.0", "Content-Length: 0\r\n", "2147483647 INVITE"),
                          "", nullptr);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->msg.cseq, INT32_MAX);
  // 100 and 699 are the ends of the accepted status range; 99 and 700 are dropped in
  // OutOfRangeResponsesAreDropped. CSeq 0 is the lower limit, and the missing Content-Length is no
  // reason to drop either.
  for (const char* line : {"SIP/2.0 100 Trying", "SIP/2.0 699 Whatever"}) {
    SIPHandle r = ParseWith(std::string(line) + "\r\n" + kHead + "CSeq: 0 INVITE\r\n\r\n", "", nullptr);
    ASSERT_TRUE(r) << line;
    EXPECT_EQ(r->msg.cseq, 0);
  }
}

struct RefusedCase {
  const char* name;
  std::string text;
  std::string body;
};

TEST(SipRobustness, OutOfRangeRequestsAreRefusedWith400) {
  // A valid start line and a valid length for the cases that damage something else, so that each
  // refusal can be traced to the one thing its name states.
  const std::string inv = "INVITE sip:callee@example.net SIP/2.0";
  const std::string cl0 = "Content-Length: 0\r\n";
  // 36893488147419103232 is 2^65, which would wrap to 0 in 64 bits and pass for a valid CSeq. In
  // the last case "l" is the compact form of Content-Length; 5 and 4 would each fit the five bytes
  // of "hello", so it is the disagreement that refuses the message.
  const RefusedCase cases[] = {
      {"CSeq 2^31", Request(inv, cl0, "2147483648 INVITE"), ""},
      {"CSeq far beyond 64 bits", Request(inv, cl0, "36893488147419103232 INVITE"), ""},
      {"CSeq negative", Request(inv, cl0, "-1 INVITE"), ""},
      {"CSeq not a number", Request(inv, cl0, "one INVITE"), ""},
      {"CSeq digits run into the method", Request(inv, cl0, "12INVITE"), ""},
      {"CSeq method differs", Request(inv, cl0, "1 ACK"), ""},
      {"CSeq method differs in case", Request(inv, cl0, "1 invite"), ""},
      {"CSeq method missing", Request(inv, cl0, "1"), ""},
      {"extension method against another CSeq method", Request("NEWMETHOD sip:a@b SIP/2.0", cl0, "1 OPTIONS"), ""},
      {"Content-Length beyond 32 bits", Request(inv, "Content-Length: 99999999999999999999\r\n", "1 INVITE"), ""},
      {"Content-Length negative", Request(inv, "Content-Length: -5\r\n", "1 INVITE"), "hello"},
      {"Content-Length not a number", Request(inv, "Content-Length: five\r\n", "1 INVITE"), "hello"},
      {"Content-Length larger than the body", Request(inv, "Content-Length: 9999\r\n", "1 INVITE"), "v=0\r\n"},
      {"two Content-Length values",
       Request(inv, "Content-Length: 5\r\nl: 4\r\n", "1 INVITE"), "hello"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so that no code, reason or transaction of an earlier case can
    // satisfy the checks of this one.
    SIPParseRefusal refusal;
    EXPECT_FALSE(ParseWith(c.text, c.body, &refusal)) << c.name;
    EXPECT_EQ(refusal.answerCode, 400) << c.name;
    EXPECT_FALSE(refusal.reason.empty()) << c.name;
    // The fields a 400 answer needs are there.
    ASSERT_TRUE(refusal.transaction) << c.name;
    // The refused message comes back in the refusal, not as the return value. A response has to
    // repeat these fields of its request, so they must be read even when a later header is bad.
    EXPECT_STREQ(refusal.transaction->msg.via[0].branch, "z9hG4bKtorture1") << c.name;
    EXPECT_STREQ(refusal.transaction->msg.callId, "torture-1@client.example.com") << c.name;
    EXPECT_STREQ(refusal.transaction->msg.from.tag, "f1") << c.name;
  }
}

TEST(SipRobustness, RefusedRequestCanBeAnswered) {
  SIPParseRefusal refusal;
  ASSERT_FALSE(ParseWith(Request("INVITE sip:callee@example.net SIP/2.0", "", "1 BYE"), "", &refusal));
  ASSERT_TRUE(refusal.transaction);
  // The refusal feeds the response builder directly: its code becomes the status and its
  // transaction supplies the headers. No reason phrase is passed, and "Bad Request" is still
  // expected.
  SIPHandle r = SIPPrepareResponseBuffer(refusal.answerCode, nullptr, "", "", refusal.transaction);
  ASSERT_TRUE(r);
  // rfind with position 0 can match at the very start only, which makes this a prefix test.
  EXPECT_EQ(r->lastMessage.rfind("SIP/2.0 400 Bad Request\r\n", 0), 0u);
  EXPECT_NE(r->lastMessage.find("branch=z9hG4bKtorture1"), std::string::npos);
  // The CSeq goes back as it was received, with BYE, although the start line said INVITE.
  EXPECT_NE(r->lastMessage.find("CSeq: 1 BYE\r\n"), std::string::npos);
}

TEST(SipRobustness, OutOfRangeResponsesAreDropped) {
  // Holds a valid CSeq, so the status cases have one fault each. The CSeq case starts from kHead
  // again, since using tail would give it two CSeq lines.
  const std::string tail = std::string(kHead) + "CSeq: 1 INVITE\r\n";
  const RefusedCase cases[] = {
      {"status beyond 32 bits", "SIP/2.0 4294967301 Big\r\n" + tail + "\r\n", ""},
      {"status below 100", "SIP/2.0 99 Low\r\n" + tail + "\r\n", ""},
      {"status above 699", "SIP/2.0 700 High\r\n" + tail + "\r\n", ""},
      {"status negative", "SIP/2.0 -200 Odd\r\n" + tail + "\r\n", ""},
      {"status runs into the reason", "SIP/2.0 200OK\r\n" + tail + "\r\n", ""},
      {"CSeq 2^31", "SIP/2.0 200 OK\r\n" + std::string(kHead) + "CSeq: 2147483648 INVITE\r\n\r\n", ""},
      {"Content-Length larger than the body", "SIP/2.0 200 OK\r\n" + tail + "Content-Length: 10\r\n\r\n", "v=0"},
  };
  for (const auto& c : cases) {
    SIPParseRefusal refusal;
    EXPECT_FALSE(ParseWith(c.text, c.body, &refusal)) << c.name;
    // SIP has no answer to a response, so a dropped one leaves code 0 and no transaction, just a
    // reason.
    EXPECT_EQ(refusal.answerCode, 0) << c.name;
    EXPECT_FALSE(refusal.reason.empty()) << c.name;
    EXPECT_FALSE(refusal.transaction) << c.name;
  }
  // 4294967301 is 2^32 + 5; cut to 32 bits it would read as 5 instead of failing.
  EXPECT_EQ(SIPGetResponseCode("SIP/2.0 4294967301 Big"), -1);
  // Starts at 7 so that the 0 below shows the output being written on failure too.
  int n = 7;
  EXPECT_FALSE(SIPGetContentLength("Content-Length: 99999999999\r\n", &n));
  EXPECT_EQ(n, 0);
}

TEST(SipRobustness, BodiesAreBytesWithTheirLength) {
  // The explicit length matters: built from the pointer alone, the string would end before the
  // zero in its second byte.
  const std::string binary("\x01\x00\x02\x00\xff\r\n\x00z", 9);
  const std::string head = Request("MESSAGE sip:callee@example.net SIP/2.0",
                                   "Content-Type: application/octet-stream\r\nContent-Length: 9\r\n", "3 MESSAGE");
  SIPHandle t = ParseWith(head + binary, binary, nullptr);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->body, binary);
  // Bytes past Content-Length are not part of the message.
  t = ParseWith(Request("MESSAGE sip:a@b SIP/2.0", "Content-Length: 5\r\n", "3 MESSAGE"), "hello, trailing", nullptr);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->body, "hello");
  // Without Content-Length the body is taken whole (datagrams may omit it).
  t = ParseWith(Request("MESSAGE sip:a@b SIP/2.0", "", "3 MESSAGE"), binary, nullptr);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->body, binary);
  // Equal repeated Content-Length lines are one value.
  t = ParseWith(Request("MESSAGE sip:a@b SIP/2.0", "Content-Length: 5\r\nl: 5\r\n", "3 MESSAGE"), "hello", nullptr);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->body, "hello");
}

TEST(SipRobustness, IPv6ReferencesStayWhole) {
  SIPHandle t = ParseWith(
      "OPTIONS sip:[2001:db8::10]:5070;transport=udp SIP/2.0\r\n"
      "Via: SIP/2.0/UDP [2001:db8::9:1]:5080;branch=z9hG4bK6;rport\r\n"
      "Via: SIP/2.0/UDP [2001:db8::2];branch=z9hG4bK7\r\n"
      "From: <sip:caller@[2001:db8::9:1]>;tag=x\r\n"
      "To: <sip:[2001:db8::10]>\r\n"
      "Contact: \"Caller\" <sip:caller@[2001:db8::9:1]:5080;transport=udp>;expires=60\r\n"
      "Record-Route: <sip:[2001:db8::1]:5062;lr>\r\n"
      "Call-ID: v6@example\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
      "", nullptr);
  ASSERT_TRUE(t);
  EXPECT_STREQ(t->msg.requestUri.scheme, "sip");
  EXPECT_STREQ(t->msg.requestUri.host, "[2001:db8::10]");
  EXPECT_STREQ(t->msg.requestUri.port, "5070");
  EXPECT_STREQ(t->msg.requestUri.transport, "udp");
  // Unlike the URI records, a Via keeps host and port together in one field.
  EXPECT_STREQ(t->msg.via[0].sentBy, "[2001:db8::9:1]:5080");
  EXPECT_STREQ(t->msg.via[1].sentBy, "[2001:db8::2]");
  EXPECT_STREQ(t->msg.from.uri.host, "[2001:db8::9:1]");
  // A missing port stays an empty string; no default is filled in.
  EXPECT_STREQ(t->msg.from.uri.port, "");
  EXPECT_STREQ(t->msg.to.uri.host, "[2001:db8::10]");
  EXPECT_STREQ(t->msg.contact.uri.user, "caller");
  EXPECT_STREQ(t->msg.contact.uri.host, "[2001:db8::9:1]");
  EXPECT_STREQ(t->msg.contact.uri.port, "5080");
  EXPECT_STREQ(t->msg.contact.uri.transport, "udp");
  // expires stands outside the angle brackets, so it belongs to the Contact header and not to its
  // URI. That is why the formatted URI below does not contain it.
  EXPECT_EQ(t->msg.contact.expires, 60);
  EXPECT_STREQ(t->msg.routes[0].uri.host, "[2001:db8::1]");
  EXPECT_STREQ(t->msg.routes[0].uri.port, "5062");
  EXPECT_EQ(t->msg.routes[0].uri.lr, 1);
  EXPECT_EQ(SIPFormatURI(&t->msg.contact.uri, 0), "sip:caller@[2001:db8::9:1]:5080;transport=udp");
  std::string hostPort;
  ASSERT_TRUE(SIPURIHostPort(&t->msg.requestUri, &hostPort));
  EXPECT_EQ(hostPort, "[2001:db8::10]:5070");
  SIPURIRecord clean = t->msg.requestUri;
  SIPCleanURIHost(&clean);
  EXPECT_STREQ(clean.host, "[2001:db8::10]");
  // Without a scheme, and without a closing bracket (cut at the parameters).
  SIPURIRecord r;
  // The colons inside the brackets must not be taken for the end of a scheme or the start of a
  // port.
  SIPParseNameAddr(&r, "[::1]:5060;lr");
  EXPECT_STREQ(r.scheme, "");
  EXPECT_STREQ(r.host, "[::1]");
  EXPECT_STREQ(r.port, "5060");
  EXPECT_EQ(r.lr, 1);
  SIPParseNameAddr(&r, "sip:[::1;lr");
  EXPECT_STREQ(r.host, "[::1");
  EXPECT_EQ(r.lr, 1);
}

// In-dialog request numbering near 2^31 - 1: no overflow, and no number past it.
TEST(SipRobustness, DialogCSeqStaysBelow2To31) {
  SIPHandle account = MakeAccount();
  for (int32_t start : {INT32_MAX - 256, INT32_MAX - 1, INT32_MAX}) {
    // Made anew for each start, so localCSeq does not carry over from the previous round.
    SIPDialog d{};
    SIPCopy(d.callId, "dlg-top");
    SIPParseNameAddr(&d.localUri, "sip:alice@example.com");
    SIPParseNameAddr(&d.remoteUri, "sip:bob@biloxi.com");
    SIPParseNameAddr(&d.remoteTarget, "sip:bob@10.0.0.9:5070");
    SIPHandle t = SIPNewTransactionBasedOn(account, SIPHandle(), SIPHandle());
    t->msg.cseq = start;
    SIPHandle r = SIPPrepareDialogRequestBuffer("INFO", "", "", &d, t);
    ASSERT_TRUE(r) << start;
    // An increment that wrapped past INT32_MAX would show up here as a negative number.
    EXPECT_GT(t->msg.cseq, 0);
    EXPECT_LE(t->msg.cseq, INT32_MAX);
    // Numbering continues up to the largest number, then stops.
    int guard = 0;
    while (d.localCSeq < INT32_MAX && guard++ < 300) ASSERT_TRUE(SIPPrepareDialogRequestBuffer("INFO", "", "", &d, t));
    EXPECT_EQ(t->msg.cseq, INT32_MAX);
    EXPECT_NE(t->lastMessage.find("CSeq: 2147483647 INFO\r\n"), std::string::npos);
    // With the top number used up the builder must refuse, and the refusal must leave localCSeq
    // where it was.
    EXPECT_FALSE(SIPPrepareDialogRequestBuffer("INFO", "", "", &d, t)) << start;
    EXPECT_EQ(d.localCSeq, INT32_MAX);
  }
}

}  // namespace
