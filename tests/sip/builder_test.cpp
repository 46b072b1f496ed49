/*
 * Checks the text the SIP message builder writes for requests, responses and in-dialog messages,
 * and the fields the transaction holds after that text has been parsed back into it. A transaction
 * is either filled in by hand through Local or parsed from peer text through Received; a Prepare
 * function then builds into it, and the test reads lastMessage for the wire form and msg for the
 * parsed form. Both helpers push the transaction under the shared account and note it in pushed,
 * which TearDown uses to pop it. Since a build overwrites the transaction's own fields, table
 * tests take a fresh one for each row.
 */
#include <gtest/gtest.h>

#include <vector>

#include "sip/sip_builder.h"
#include "sip/sip_headers.h"
#include "sip_test_util.h"

namespace {

// Header names of a message, in order (start line left out, body left out).
std::vector<std::string> Names(const std::string& m) {
  // p rests on the CRLF that ends the previous line. For "S\r\nVia: x\r\n\r\n" it starts at 1, the
  // line runs from 3 to 9 and gives "Via"; then b and e are both 11, and that empty line ends the
  // headers. A last line without CRLF is dropped.
  std::vector<std::string> out;
  size_t p = m.find("\r\n");
  while (p != std::string::npos) {
    size_t b = p + 2;
    size_t e = m.find("\r\n", b);
    if (e == std::string::npos || e == b) break;
    std::string line = m.substr(b, e - b);
    out.push_back(line.substr(0, line.find(':')));
    p = e;
  }
  return out;
}

// The match is exact, case included, so a header written in another case or in compact form counts
// as absent.
bool Has(const std::string& m, const char* name) {
  for (auto& n : Names(m))
    if (n == name) return true;
  return false;
}

// The value keeps the space after the colon, which is why the expected strings in the tests begin
// with one.
std::string Line(const std::string& m, const char* name) {
  std::string v;
  SIPFindHeaderValue(m.c_str(), name, ':', &v);
  return v;
}

class SipBuilder : public ::testing::Test {
 protected:
  void SetUp() override { account = MakeAccount(); }
  void TearDown() override {
    // gtest runs TearDown after a failed ASSERT too, so transactions pushed by a test that stopped
    // early are still popped.
    for (auto& t : pushed) SIPPopTransaction(t);
  }
  // The code is the transaction's type and has to fit the method built later: the tests use even
  // codes for requests we send (4 for INVITE, 8 for BYE) and odd ones for requests received (3 for
  // INVITE, 13 for OPTIONS). The sequence number 1 is what the round-trip tests expect to read
  // back.
  SIPHandle Local(int code, const char* to = "sip:bob@biloxi.com") {
    SIPHandle t = SIPNewTransactionBasedOn(account, SIPHandle(), SIPHandle());
    SIPPushTransaction(t, SIPHandle(), SIPHandle(), code);
    pushed.push_back(t);
    SIPParseNameAddrHeader(&t->msg.to, to);
    t->msg.cseq = 1;
    return t;
  }
  SIPHandle Received(const std::string& text, int code) {
    SIPHandle t = SIPNewTransactionBasedOn(account, SIPHandle(), SIPHandle());
    std::string m = text;
    // An ASSERT can't be used in a function that returns a value, so a parse failure is recorded
    // here and the test goes on. Parsing comes before the push, so the transaction already holds
    // the peer's fields when it is listed.
    EXPECT_TRUE(SIPCreateParsed(m, "", t, SIPHandle()));
    SIPPushTransaction(t, SIPHandle(), SIPHandle(), code);
    pushed.push_back(t);
    return t;
  }
  SIPHandle account;
  std::vector<SIPHandle> pushed;
};

// Several tests lean on details of this text: the first Via has a filled rport and the second an
// empty one, the two Record-Route lines have a fixed order, To has no tag, and CSeq 101 is
// compared with the dialog's remote number.
const char* kReceivedInvite =
    "INVITE sip:alice@example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP proxy.example.com;branch=z9hG4bKp1;received=1.2.3.4;rport=5062\r\n"
    "Via: SIP/2.0/UDP bob.biloxi.com;branch=z9hG4bKb1;rport\r\n"
    "Record-Route: <sip:proxy.example.com;lr>\r\n"
    "Record-Route: <sip:edge.example.com;lr>\r\n"
    "From: \"Bob\" <sip:bob@biloxi.com>;tag=bt1\r\n"
    "To: <sip:alice@example.com>\r\n"
    "Call-ID: call-1@biloxi\r\n"
    "CSeq: 101 INVITE\r\n"
    "Contact: <sip:bob@10.0.0.9:5070>\r\n"
    "Content-Length: 0\r\n\r\n";

TEST_F(SipBuilder, RequestHeaderOrderAndRoundTrip) {
  SIPHandle t = Local(4);
  // No from-tag is set, so the Replaces value expected below goes straight from to-tag to
  // early-only.
  SIPCopy(t->msg.replaces.callId, "c1");
  SIPCopy(t->msg.replaces.toTag, "tt");
  t->msg.replaces.earlyOnly = 1;
  t->requestHeaders.push_back({"X-Extra", "v1"});
  // The five tabs must be gone before the length is counted: the lines are 5 and 24 bytes with
  // their CRLF, so Content-Length is 29 and not 34.
  std::string body = "v=0\r\n\t\t\t\t\to=- 1 1 IN IP4 1.2.3.4\r\n";
  SIPHandle r = SIPPrepareRequestBuffer("INVITE", "application/sdp", body.c_str(), t);
  ASSERT_TRUE(r);
  const std::string& m = r->lastMessage;
  EXPECT_EQ(m.rfind("INVITE sip:bob@biloxi.com SIP/2.0\r\n", 0), 0u) << m;
  std::vector<std::string> want = {"Via",         "From",   "To",           "Contact",   "Call-ID",
                                   "CSeq",        "Max-Forwards",    "Replaces", "User-Agent",
                                   "Allow",       "X-Extra", "Content-Type", "Content-Length"};
  // Comparing the whole list fixes the order and also catches a header that is doubled or should
  // not be there.
  EXPECT_EQ(Names(m), want) << m;
  // The address and port are still placeholders in the built text, so code that sends the message
  // has to replace them. The branch is read from the transaction because it is generated and can't
  // be written down here.
  EXPECT_EQ(Line(m, "Via"), " SIP/2.0/UDP %listener_ip%:%listener_port%;branch=" + std::string(t->msg.via[0].branch) +
                                ";rport");
  EXPECT_EQ(Line(m, "Contact"), " \"Alice\"<sip:alice@%contact_ip%:%contact_port%>");
  EXPECT_EQ(Line(m, "Replaces"), " c1;to-tag=tt;early-only");
  EXPECT_EQ(m.find('\t'), std::string::npos);
  EXPECT_EQ(Line(m, "Content-Length"), " " + std::to_string(strlen("v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\n")));
  // Parsed back into the same transaction.
  EXPECT_EQ(r, t);
  // The kind tells which builder ran: 0 for a plain request, 1 for a plain response, 2 for a
  // dialog request and 3 for a dialog response, as the other tests check.
  EXPECT_EQ(t->messageKind, 0);
  EXPECT_STREQ(t->msg.method, "INVITE");
  EXPECT_STREQ(t->msg.requestUri.host, "biloxi.com");
  EXPECT_STREQ(t->msg.to.uri.user, "bob");
  // A first INVITE has no To tag, since the peer assigns it in its answer. The From tag is ours;
  // the test sets none, so its 16 characters are generated.
  EXPECT_STREQ(t->msg.to.tag, "");
  EXPECT_STREQ(t->msg.from.uri.user, "alice");
  EXPECT_EQ(strlen(t->msg.from.tag), 16u);
  EXPECT_STREQ(t->msg.contact.uri.host, "%contact_ip%");
  EXPECT_STREQ(t->msg.cseqMethod, "INVITE");
  EXPECT_EQ(t->msg.cseq, 1);
  EXPECT_STREQ(t->msg.contentType, "application/sdp");
  EXPECT_EQ(t->body, "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\n");
}

// Each row gives a method, its type code and whether Contact, Expires and Allow must appear.
// CANCEL is the one row without a Contact, and Expires belongs to REGISTER and SUBSCRIBE alone.
TEST_F(SipBuilder, EveryMethodRoundTrips) {
  const struct {
    const char* method;
    int code;
    bool contact;
    bool expires;
    bool allow;
  } cases[] = {{"REGISTER", 2, true, true, true},    {"INVITE", 4, true, false, true},
               {"BYE", 8, true, false, false},       {"CANCEL", 6, false, false, false},
               {"MESSAGE", 10, true, false, false},  {"NOTIFY", 12, true, false, false},
               {"OPTIONS", 14, true, false, true},   {"SUBSCRIBE", 16, true, true, false},
               {"REFER", 18, true, false, false},    {"INFO", 20, true, false, false}};
  for (const auto& c : cases) {
    SIPHandle t = Local(c.code);
    // Local fills only To, which is enough for the INVITE start line in the test above; CANCEL
    // gets its request URI set directly.
    if (c.code == 6) SIPParseNameAddr(&t->msg.requestUri, "sip:bob@biloxi.com");
    // These fill the fields behind the methods' own headers. REGISTER gets nothing here although
    // its row expects Expires, so that value must come without the test's help.
    if (c.code == 16 || c.code == 12) SIPCopy(t->msg.event.package, "presence");
    if (c.code == 16) SIPCopy(t->msg.expires, "600");
    if (c.code == 12) SIPCopy(t->msg.subscriptionState.state, "active");
    if (c.code == 18) SIPParseNameAddr(&t->msg.referTo.uri, "sip:carol@chicago.com");
    SIPHandle r = SIPPrepareRequestBuffer(c.method, "", "", t);
    ASSERT_TRUE(r) << c.method;
    const std::string& m = r->lastMessage;
    EXPECT_EQ(Has(m, "Contact"), c.contact) << c.method << "\n" << m;
    EXPECT_EQ(Has(m, "Expires"), c.expires) << c.method << "\n" << m;
    EXPECT_EQ(Has(m, "Allow"), c.allow) << c.method;
    EXPECT_TRUE(Has(m, "User-Agent")) << c.method;
    EXPECT_TRUE(Has(m, "Max-Forwards")) << c.method;
    // "Content-Length: 0" and two CRLFs are 17 + 4 = 21 characters, so this also proves that
    // nothing follows the empty line.
    EXPECT_EQ(m.substr(m.size() - 21), "Content-Length: 0\r\n\r\n") << c.method;
    EXPECT_STREQ(t->msg.method, c.method);
    EXPECT_STREQ(t->msg.cseqMethod, c.method);
    EXPECT_EQ(t->msg.cseq, 1);
    EXPECT_EQ(SIPCountVias(t), 1);
    // RFC 3261 branches start with this seven-character cookie; it tells the receiver that the
    // branch alone identifies the transaction.
    EXPECT_EQ(strncmp(t->msg.via[0].branch, "z9hG4bK", 7), 0);
  }
}

TEST_F(SipBuilder, RegisterRulesAndUnregister) {
  SIPHandle t = Local(2);
  // A route is set on purpose, to show that REGISTER leaves it out.
  SIPParseNameAddr(&t->msg.routes[0].uri, "<sip:proxy;lr>");
  t->msg.routes[0].used = 1;
  SIPHandle r = SIPPrepareRequestBuffer("REGISTER", "", "", t);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->lastMessage.rfind("REGISTER sip:example.com SIP/2.0\r\n", 0), 0u);
  EXPECT_FALSE(Has(r->lastMessage, "Route"));
  EXPECT_EQ(Line(r->lastMessage, "Expires"), " 3600");
  t->Status = 4;  // ended: the registration is removed
  // The same transaction is built again, so the fields left by the first REGISTER are still in it.
  // The lifetime now moves from the Expires header to a Contact parameter.
  r = SIPPrepareRequestBuffer("REGISTER", "", "", t);
  ASSERT_TRUE(r);
  EXPECT_FALSE(Has(r->lastMessage, "Expires"));
  std::string contact = Line(r->lastMessage, "Contact");
  // ";expires=0" is ten characters and must be the very end of the value, after the closing
  // bracket of the address.
  EXPECT_EQ(contact.substr(contact.size() - 10), ";expires=0");
  EXPECT_EQ(t->msg.contact.expires, 0);
}

TEST_F(SipBuilder, TcpContactAndVia) {
  // Set before Local, so the transaction is created from an account that already uses TCP. The
  // choice must show in the Via protocol and in the transport parameter of the Contact.
  account->transport.kind = 2;
  SIPHandle t = Local(8);
  SIPHandle r = SIPPrepareRequestBuffer("BYE", "", "", t);
  ASSERT_TRUE(r);
  EXPECT_NE(Line(r->lastMessage, "Via").find("SIP/2.0/TCP"), std::string::npos);
  EXPECT_EQ(Line(r->lastMessage, "Contact"), " \"Alice\"<sip:alice@%contact_ip%:%contact_port%;transport=tcp>");
  EXPECT_STREQ(t->msg.contact.uri.transport, "tcp");
}

TEST_F(SipBuilder, LooseAndStrictRouting) {
  SIPHandle t = Local(8);
  t->msg.routes[0].used = 1;
  // The lr parameter marks a loose router: the request URI stays the real target, and both routes
  // are written in list order between Via and From.
  SIPParseNameAddr(&t->msg.routes[0].uri, "<sip:p1.example.com;lr>");
  t->msg.routes[1].used = 1;
  SIPParseNameAddr(&t->msg.routes[1].uri, "<sip:p2.example.com;lr>");
  SIPHandle r = SIPPrepareRequestBuffer("BYE", "", "", t);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->lastMessage.rfind("BYE sip:bob@biloxi.com SIP/2.0\r\n", 0), 0u);
  EXPECT_NE(r->lastMessage.find("Route: <sip:p1.example.com;lr>\r\nRoute: <sip:p2.example.com;lr>\r\nFrom:"),
            std::string::npos)
      << r->lastMessage;
  EXPECT_EQ(SIPCountRoutes(t->msg.routes), 2);

  SIPHandle s = Local(8);
  s->msg.routes[0].used = 1;
  SIPParseNameAddr(&s->msg.routes[0].uri, "<sip:strict.example.com>");
  s->msg.routes[1].used = 1;
  SIPParseNameAddr(&s->msg.routes[1].uri, "<sip:p2.example.com;lr>");
  r = SIPPrepareRequestBuffer("BYE", "", "", s);
  ASSERT_TRUE(r);
  const std::string& m = r->lastMessage;
  EXPECT_EQ(m.rfind("BYE sip:strict.example.com SIP/2.0\r\n", 0), 0u) << m;
  EXPECT_NE(m.find("Route: <sip:p2.example.com;lr>\r\nRoute: <sip:bob@biloxi.com>\r\n"), std::string::npos) << m;
  EXPECT_EQ(m.find("Route: <sip:strict.example.com>"), std::string::npos);

  // CANCEL is exempt from that swap: it must carry the same request URI as the request it cancels,
  // so the strict route stays an ordinary Route header.
  SIPHandle c = Local(6);
  SIPParseNameAddr(&c->msg.requestUri, "sip:bob@biloxi.com");
  c->msg.routes[0].used = 1;
  SIPParseNameAddr(&c->msg.routes[0].uri, "<sip:strict.example.com>");
  r = SIPPrepareRequestBuffer("CANCEL", "", "", c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->lastMessage.rfind("CANCEL sip:bob@biloxi.com SIP/2.0\r\n", 0), 0u);
  EXPECT_NE(r->lastMessage.find("Route: <sip:strict.example.com>"), std::string::npos);
}

TEST_F(SipBuilder, AckUsesItsInvite) {
  SIPHandle inv = Local(4);
  ASSERT_TRUE(SIPPrepareRequestBuffer("INVITE", "", "", inv));
  // Set to a number other than Local's 1, so the 77 found in the ACK can only come from the
  // INVITE.
  inv->msg.cseq = 77;
  SIPHandle ack = Local(22);
  // The tag is set on the ACK itself and has to survive the build, while the INVITE's own To has
  // no tag.
  SIPCopy(ack->msg.to.tag, "remote-tag");
  EXPECT_FALSE(SIPPrepareRequestBuffer("ACK", "", "", ack));  // no INVITE yet
  // The link to the INVITE is a precondition of the build: Call-ID, sequence number, branch, From
  // tag and request URI are all taken over from it.
  ack->invite = inv;
  SIPHandle r = SIPPrepareRequestBuffer("ACK", "", "", ack);
  ASSERT_TRUE(r);
  EXPECT_STREQ(ack->msg.callId, inv->msg.callId);
  EXPECT_EQ(ack->msg.cseq, 77);
  EXPECT_STREQ(ack->msg.cseqMethod, "ACK");
  // With the INVITE's branch the peer can match this ACK to the INVITE transaction it is holding
  // open.
  EXPECT_STREQ(ack->msg.via[0].branch, inv->msg.via[0].branch);
  EXPECT_STREQ(ack->msg.from.tag, inv->msg.from.tag);
  EXPECT_STREQ(ack->msg.to.tag, "remote-tag");
  EXPECT_TRUE(SIPURIEquals(&ack->msg.requestUri, &inv->msg.requestUri));
}

// A null reason makes the builder pick the phrase for the code, with "Undefined" for one it
// doesn't know, such as 499; a given reason wins, as for 603. Record-Route is expected only on 180
// and 200, and Allow only on 405.
TEST_F(SipBuilder, ResponsesTable) {
  const struct {
    int code;
    const char* reason;
    const char* start;
    bool recordRoute;
    bool allow;
  } cases[] = {{100, nullptr, "SIP/2.0 100 Trying", false, false},
               {180, nullptr, "SIP/2.0 180 Ringing", true, false},
               {200, nullptr, "SIP/2.0 200 OK", true, false},
               {486, nullptr, "SIP/2.0 486 Busy Here", false, false},
               {405, nullptr, "SIP/2.0 405 Method Not Allowed", false, true},
               {499, nullptr, "SIP/2.0 499 Undefined", false, false},
               {603, "Go Away", "SIP/2.0 603 Go Away", false, false}};
  for (const auto& c : cases) {
    // A fresh transaction is needed for each row, because the parse-back turns the received
    // request into the response just built.
    SIPHandle t = Received(kReceivedInvite, 3);
    SIPHandle resp = t;
    SIPCopy(resp->msg.to.tag, "mytag");
    SIPHandle r = SIPPrepareResponseBuffer(c.code, c.reason, "", "", resp);
    ASSERT_TRUE(r) << c.code;
    const std::string& m = r->lastMessage;
    // Adding the CRLF makes the test compare the whole start line; without it a longer phrase with
    // the same beginning would pass.
    EXPECT_EQ(m.rfind(std::string(c.start) + "\r\n", 0), 0u) << m;
    EXPECT_EQ(Has(m, "Record-Route"), c.recordRoute) << c.code;
    EXPECT_EQ(Has(m, "Allow"), c.allow) << c.code;
    EXPECT_FALSE(Has(m, "User-Agent"));
    EXPECT_FALSE(Has(m, "Max-Forwards"));
    EXPECT_TRUE(Has(m, "Contact"));
    EXPECT_EQ(r->messageKind, 1);
    EXPECT_EQ(r->msg.statusCode, c.code);
    EXPECT_STREQ(r->msg.to.tag, "mytag");
    EXPECT_STREQ(r->msg.from.tag, "bt1");
    EXPECT_EQ(r->msg.cseq, 101);
    // The Via list is unchanged in content by the parse-back.
    ASSERT_EQ(SIPCountVias(r), 2);
    EXPECT_STREQ(r->msg.via[0].sentBy, "proxy.example.com");
    EXPECT_STREQ(r->msg.via[0].received, "1.2.3.4");
    EXPECT_EQ(r->msg.via[0].rport, 5062);
    EXPECT_STREQ(r->msg.via[1].branch, "z9hG4bKb1");
    // The peer sent ";rport" without a value. It reads back as 0, and the full text below shows
    // that the answer writes that Via without the parameter.
    EXPECT_EQ(r->msg.via[1].rport, 0);
  }
  SIPHandle t = Received(kReceivedInvite, 3);
  SIPHandle r = SIPPrepareResponseBuffer(200, nullptr, "", "", t);
  ASSERT_TRUE(r);
  // Responses travel back along the Via list, so its order and the first entry's received and
  // rport values must be kept. The Record-Route lines keep their order too, since the caller
  // builds its route set from them.
  EXPECT_NE(r->lastMessage.find("Via: SIP/2.0/UDP proxy.example.com;branch=z9hG4bKp1;received=1.2.3.4;rport=5062\r\n"
                                "Via: SIP/2.0/UDP bob.biloxi.com;branch=z9hG4bKb1\r\n"
                                "Record-Route: <sip:proxy.example.com;lr>\r\nRecord-Route: <sip:edge.example.com;lr>"),
            std::string::npos)
      << r->lastMessage;
}

TEST_F(SipBuilder, OptionsAnswerCarriesAllowAcceptLanguage) {
  SIPHandle t = Received(
      "OPTIONS sip:alice@example.com SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKo\r\nFrom: <sip:b@h>;tag=1\r\n"
      "To: <sip:alice@example.com>\r\nCall-ID: o1\r\nCSeq: 1 OPTIONS\r\n\r\n",
      13);
  SIPHandle r = SIPPrepareResponseBuffer(200, nullptr, "", "", t);
  ASSERT_TRUE(r);
  // Allow is expected here though the 200 to an INVITE in the table above has none: the method
  // answered decides, not just the status code.
  EXPECT_TRUE(Has(r->lastMessage, "Allow"));
  EXPECT_EQ(Line(r->lastMessage, "Accept"), " application/sdp");
  EXPECT_EQ(Line(r->lastMessage, "Accept-Language"), " en");
  SIPHandle q = Local(14);
  ASSERT_TRUE(SIPPrepareRequestBuffer("OPTIONS", "", "", q));
  EXPECT_TRUE(Has(q->lastMessage, "Accept-Language"));
}

TEST_F(SipBuilder, RedirectContact) {
  SIPHandle t = Received(kReceivedInvite, 3);
  // The address is given without a scheme, and the expected Contact has "sip:" in front. A 302
  // must carry this redirect target, not the account's own address.
  SIPParseNameAddrHeader(&t->msg.contact, "\"Other\" <carol@chicago.com>");
  SIPHandle r = SIPPrepareResponseBuffer(302, nullptr, "", "", t);
  ASSERT_TRUE(r);
  EXPECT_EQ(Line(r->lastMessage, "Contact"), " \"Other\"<sip:carol@chicago.com>");
}

TEST_F(SipBuilder, DialogRequestsAndResponses) {
  // Value-initialized, so both sequence numbers and all route slots start at zero or unused.
  SIPDialog d{};
  SIPCopy(d.callId, "dlg-1");
  SIPParseNameAddr(&d.localUri, "sip:alice@example.com");
  SIPCopy(d.localTag, "lt");
  SIPCopy(d.localDisplayName, "Alice");
  SIPParseNameAddr(&d.remoteUri, "sip:bob@biloxi.com");
  SIPCopy(d.remoteTag, "rt");
  SIPParseNameAddr(&d.remoteTarget, "sip:bob@10.0.0.9:5070");
  d.routes[0].used = 1;
  SIPParseNameAddr(&d.routes[0].uri, "<sip:proxy.example.com;lr>");
  SIPHandle a = Local(8);
  // Kept as a copy, because the build writes a new branch into the same field; each dialog request
  // is a transaction of its own.
  std::string branchBefore = a->msg.via[0].branch;
  SIPHandle r = SIPPrepareDialogRequestBuffer("BYE", "", "", &d, a);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->messageKind, 2);
  EXPECT_NE(branchBefore, a->msg.via[0].branch);
  // The request goes to the remote target, the peer's contact address, while To still names the
  // remote URI biloxi.com.
  EXPECT_EQ(r->lastMessage.rfind("BYE sip:bob@10.0.0.9:5070 SIP/2.0\r\n", 0), 0u);
  EXPECT_EQ(Line(r->lastMessage, "From"), " \"Alice\"<sip:alice@example.com>;tag=lt");
  EXPECT_EQ(Line(r->lastMessage, "To"), " \"\"<sip:bob@biloxi.com>;tag=rt");
  EXPECT_STREQ(a->msg.callId, "dlg-1");
  // The first number isn't fixed but lies between 2 and 257, so the later checks are relative to
  // it. If it is 40, the INFO gets 41, and after the ACK the dialog still stands at 41.
  int first = a->msg.cseq;
  EXPECT_GE(first, 1 + 1);
  EXPECT_LE(first, 1 + 255 + 1);
  SIPHandle b = Local(20);
  ASSERT_TRUE(SIPPrepareDialogRequestBuffer("INFO", "", "", &d, b));
  EXPECT_EQ(b->msg.cseq, first + 1);
  // ACK keeps the transaction's number.
  SIPHandle ack = Local(22);
  ack->msg.cseq = 5;
  ASSERT_TRUE(SIPPrepareDialogRequestBuffer("ACK", "", "", &d, ack));
  EXPECT_EQ(ack->msg.cseq, 5);
  EXPECT_EQ(d.localCSeq, first + 1);

  // In-dialog answers: a 2xx to INVITE carries Allow, an out-of-order request gets 500.
  SIPHandle in = Received(kReceivedInvite, 3);
  SIPHandle resp = SIPPrepareDialogResponseBuffer(200, nullptr, "", "", &d, in);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->messageKind, 3);
  EXPECT_TRUE(Has(resp->lastMessage, "Allow"));
  // Answering takes the request's CSeq into the dialog as the highest remote number seen; the
  // checks below depend on it.
  EXPECT_EQ(d.remoteCSeq, 101);
  EXPECT_STREQ(d.remoteTarget.host, "10.0.0.9");
  // The same 200 built outside a dialog, as a contrast: there Allow is left out.
  SIPHandle plain = Received(kReceivedInvite, 3);
  ASSERT_TRUE(SIPPrepareResponseBuffer(200, nullptr, "", "", plain));
  EXPECT_FALSE(Has(plain->lastMessage, "Allow"));
  // With 200 recorded, the next request's 101 is out of order. The builder then returns an empty
  // handle but leaves a finished 500 in lastMessage, so an empty handle alone doesn't mean there
  // is nothing to send.
  d.remoteCSeq = 200;
  SIPHandle late = Received(kReceivedInvite, 3);
  EXPECT_FALSE(SIPPrepareDialogResponseBuffer(200, nullptr, "", "", &d, late));
  EXPECT_EQ(late->lastMessage.rfind("SIP/2.0 500 Server Internal Error\r\n", 0), 0u);
  // The 500 carries the request's own CSeq, and the caller can tell it was built.
  EXPECT_NE(late->lastMessage.find("\r\nCSeq: 101 INVITE\r\n"), std::string::npos) << late->lastMessage;
  EXPECT_TRUE(SIPBuiltOutOfOrderAnswer(late));
  // A late request must not pull the recorded number back to 101.
  EXPECT_EQ(d.remoteCSeq, 200);
  EXPECT_FALSE(SIPBuiltOutOfOrderAnswer(resp));
}

TEST_F(SipBuilder, DialogRouteSetOrder) {
  SIPHandle t = Local(4);
  // The used slots have gaps, so the test also shows that the route set is packed: three entries
  // in slots 0 to 2 and slot 3 unused.
  for (int i : {0, 2, 5}) {
    t->msg.routes[i].used = 1;
    SIPCopy(t->msg.routes[i].uri.host, ("p" + std::to_string(i)).c_str());
  }
  SIPDialog d{};
  SIPBuildDialogRouteSet(&d, t);
  // Type 4 is an INVITE we sent. The caller sees Record-Route with the proxy nearest the peer
  // first, so the list has to be reversed for its own requests.
  EXPECT_STREQ(d.routes[0].uri.host, "p5");
  EXPECT_STREQ(d.routes[1].uri.host, "p2");
  EXPECT_STREQ(d.routes[2].uri.host, "p0");
  EXPECT_EQ(d.routes[3].used, 0);
  // As a received INVITE the same list is taken in order, since the nearest proxy is already
  // first. The second call writes over the first result in d.
  t->typeCode = 3;
  SIPBuildDialogRouteSet(&d, t);
  EXPECT_STREQ(d.routes[0].uri.host, "p0");
  EXPECT_STREQ(d.routes[2].uri.host, "p5");
}

TEST_F(SipBuilder, SetRequestToAndSendingTransaction) {
  SIPHandle t = Local(4);
  SIPSetRequestTo(t, nullptr);
  EXPECT_STREQ(t->msg.to.uri.user, "alice");
  EXPECT_STREQ(t->msg.to.uri.host, "example.com");
  SIPURIRecord u;
  SIPParseNameAddr(&u, "sip:carol@chicago.com");
  SIPSetRequestTo(t, &u);
  // The URI has no display name, so the user part stands in for it.
  EXPECT_STREQ(t->msg.to.uri.displayName, "carol");
  t->messageKind = 0;
  // A request is its own sending transaction. An ACK falls back to the account unless the flag is
  // true, and so does a response, which is kind 1.
  EXPECT_EQ(SIPGetSendingTransaction(t, false), t);
  SIPCopy(t->msg.method, "ACK");
  EXPECT_EQ(SIPGetSendingTransaction(t, false), account);
  EXPECT_EQ(SIPGetSendingTransaction(t, true), t);
  t->messageKind = 1;
  EXPECT_EQ(SIPGetSendingTransaction(t, false), account);
}

TEST_F(SipBuilder, OverlongMessageIsRefused) {
  SIPHandle t = Local(10);
  std::string previous = "previous";
  // A marker that shows whether a refused build touches the last message.
  t->lastMessage = previous;
  std::string body(9000, 'x');
  EXPECT_FALSE(SIPPrepareRequestBuffer("MESSAGE", "text/plain", body.c_str(), t));
  EXPECT_EQ(t->lastMessage, previous);
  // A header value is cut at 1,024 characters.
  t->requestHeaders.push_back({"X-Long", std::string(3000, 'y')});
  // The refused build leaves the transaction usable: the same one builds again with an empty body.
  // The cut value is 1,024 characters after the space, not counting it.
  ASSERT_TRUE(SIPPrepareRequestBuffer("MESSAGE", "", "", t));
  EXPECT_EQ(Line(t->lastMessage, "X-Long"), " " + std::string(1024, 'y'));
}

// Text from the peer must come out byte for byte. If a value were ever passed as a printf format,
// sequences such as %s and %n would be read as conversions instead of being copied.
TEST_F(SipBuilder, PeerValuesAreNotFormats) {
  SIPHandle t = Received(
      "MESSAGE sip:alice@example.com SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK%n%s\r\n"
      "From: \"%s%s%n\" <sip:%x%n@h>;tag=%p\r\nTo: <sip:alice@example.com>\r\nCall-ID: %s%s%s%n\r\nCSeq: 1 MESSAGE\r\n\r\n",
      9);
  SIPHandle r = SIPPrepareResponseBuffer(200, nullptr, "", "", t);
  ASSERT_TRUE(r);
  EXPECT_EQ(Line(r->lastMessage, "Call-ID"), " %s%s%s%n");
  EXPECT_EQ(Line(r->lastMessage, "From"), " \"%s%s%n\"<sip:%x%n@h>;tag=%p");
}

}  // namespace
