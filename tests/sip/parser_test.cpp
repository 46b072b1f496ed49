/*
 * Feeds SIP text to the parser and checks what it leaves in the transaction. A message goes
 * through Parse or SIPCreateParsed into a SIPHandle, whose msg fields are then compared; a null
 * handle means the text was rejected. Other tests stop at SIPNormalizeMessage, which rewrites the
 * text in place into one canonical form, or call the line and header helpers directly. The tests
 * share no data except the process-wide findAccount hook, which the last one replaces and has to
 * put back.
 */
#include <gtest/gtest.h>

#include "sip_test_util.h"

namespace {

// Written with bare LF so that it can be parsed as it stands or after Crlf. Content-Length 4
// counts "v=0" and one LF; with CRLF the body has 5 bytes.
const char* kInvite =
    "INVITE sip:bob@biloxi.com SIP/2.0\n"
    "Via: SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bK776asdhds;rport\n"
    "Max-Forwards: 70\n"
    "To: Bob <sip:bob@biloxi.com>\n"
    "From: Alice <sip:alice@atlanta.com>;tag=1928301774\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.com\n"
    "CSeq: 314159 INVITE\n"
    "Contact: <sip:alice@pc33.atlanta.com>\n"
    "Content-Type: application/sdp\n"
    "Content-Length: 4\n"
    "\n"
    "v=0\n";

TEST(SipParser, ParsesRequest) {
  // The body is handed over as a separate argument although the text contains it too. Its 5 bytes
  // disagree with the header's 4, and the parse must succeed all the same.
  SIPHandle t = Parse(Crlf(kInvite), "v=0\r\n");
  ASSERT_TRUE(t);
  // 0 marks a request; a status line gives 1, as StatusLineReasonWord checks.
  EXPECT_EQ(t->messageKind, 0);
  EXPECT_STREQ(t->msg.method, "INVITE");
  EXPECT_STREQ(t->msg.version, "SIP/2.0");
  EXPECT_STREQ(t->msg.requestUri.user, "bob");
  EXPECT_STREQ(t->msg.requestUri.host, "biloxi.com");
  EXPECT_STREQ(t->msg.to.uri.displayName, "Bob");
  EXPECT_STREQ(t->msg.from.tag, "1928301774");
  EXPECT_STREQ(t->msg.callId, "a84b4c76e66710@pc33.atlanta.com");
  EXPECT_EQ(t->msg.cseq, 314159);
  EXPECT_STREQ(t->msg.cseqMethod, "INVITE");
  EXPECT_EQ(SIPCountVias(t), 1);
  EXPECT_TRUE(SIPAcceptRequest(t)) << "every parsed request is accepted";
  EXPECT_STREQ(t->msg.via[0].protocol, "SIP/2.0/UDP");
  EXPECT_STREQ(t->msg.via[0].sentBy, "pc33.atlanta.com");
  EXPECT_STREQ(t->msg.via[0].branch, "z9hG4bK776asdhds");
  // The Via carries ";rport" without a value, as a client sends it to ask for the port, and this
  // reads as 0.
  EXPECT_EQ(t->msg.via[0].rport, 0);
  EXPECT_STREQ(t->msg.contact.uri.host, "pc33.atlanta.com");
  EXPECT_STREQ(t->msg.contentType, "application/sdp");
  EXPECT_STREQ(t->msg.contentLength, "4");
  EXPECT_TRUE(SIPHasSDPBody(t));
}

TEST(SipParser, BareLfParsesLikeCrlf) {
  std::string lf = kInvite, crlf = Crlf(kInvite);
  // Both copies are rewritten in place and must end up byte for byte the same.
  SIPNormalizeMessage(lf);
  SIPNormalizeMessage(crlf);
  EXPECT_EQ(lf, crlf);
  SIPHandle a = Parse(kInvite, "v=0\n"), b = Parse(Crlf(kInvite), "v=0\r\n");
  ASSERT_TRUE(a && b);
  EXPECT_STREQ(a->msg.callId, b->msg.callId);
  EXPECT_EQ(a->msg.cseq, b->msg.cseq);
  EXPECT_STREQ(a->msg.contact.uri.host, b->msg.contact.uri.host);
  EXPECT_TRUE(SIPURIEquals(&a->msg.requestUri, &b->msg.requestUri));
  EXPECT_STREQ(a->msg.from.tag, b->msg.from.tag);
  EXPECT_STREQ(a->msg.via[0].branch, b->msg.via[0].branch);
}

// One row: a label for failure messages, the raw text, and the exact text expected after
// normalisation.
struct NormCase {
  const char* name;
  const char* in;
  const char* out;
};

TEST(SipParser, NormalisationTable) {
  // Lists in Via and Contact are split into one line per element, except at a comma inside quotes,
  // while the unknown X-Foo keeps its list. In "body kept", "a", LF, "b" becomes "a", CRLF, "b",
  // CRLF: 3 characters grow to 6, and Content-Length still says 3.
  const NormCase cases[] = {
      {"compact forms", "OPTIONS sip:a@b SIP/2.0\nm: <sip:x@y>\nv: SIP/2.0/UDP h\ni:abc\nl: 0\n\n",
       "OPTIONS sip:a@b SIP/2.0\r\nContact: <sip:x@y>\r\nVia: SIP/2.0/UDP h\r\nCall-ID: abc\r\nContent-Length: 0\r\n\r\n"},
      {"list split", "OPTIONS sip:a@b SIP/2.0\nVia: SIP/2.0/UDP a;branch=1 ,  SIP/2.0/UDP   b\n\n",
       "OPTIONS sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP a;branch=1\r\nVia: SIP/2.0/UDP b\r\n\r\n"},
      {"quoted comma kept", "OPTIONS sip:a@b SIP/2.0\nContact: \"Doe, John\" <sip:j@h>, <sip:k@h>\n\n",
       "OPTIONS sip:a@b SIP/2.0\r\nContact: \"Doe, John\" <sip:j@h>\r\nContact: <sip:k@h>\r\n\r\n"},
      {"unfold", "OPTIONS sip:a@b SIP/2.0\nSubject: one\n   \t two\n\n",
       "OPTIONS sip:a@b SIP/2.0\r\nSubject: one two\r\n\r\n"},
      {"blanks in name", "OPTIONS sip:a@b SIP/2.0\nCall -ID :x\n\n", "OPTIONS sip:a@b SIP/2.0\r\nCall-ID: x\r\n\r\n"},
      {"unknown kept", "OPTIONS sip:a@b SIP/2.0\nX-Foo:bar, baz\n\n", "OPTIONS sip:a@b SIP/2.0\r\nX-Foo: bar, baz\r\n\r\n"},
      {"body kept", "OPTIONS sip:a@b SIP/2.0\nl: 3\n\na\nb", "OPTIONS sip:a@b SIP/2.0\r\nContent-Length: 3\r\n\r\na\r\nb\r\n"},
  };
  for (const auto& c : cases) {
    // A fresh string is needed for each row because normalisation edits its argument. The returned
    // object is null on failure.
    std::string s = c.in;
    auto p = SIPNormalizeMessage(s);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(s, c.out) << c.name;
  }
}

TEST(SipParser, PresenceFlags) {
  std::string s = "OPTIONS sip:a@b SIP/2.0\r\nf: <sip:a@b>\r\nContent-Encoding: gzip\r\nc: text/plain\r\n\r\n";
  auto p = SIPNormalizeMessage(s);
  ASSERT_TRUE(p);
  // The compact name "f" sets the same flag as "From" would, and a header that does not occur
  // leaves its flag at 0.
  EXPECT_EQ(p->flags[kHdrFrom], 1);
  EXPECT_EQ(p->flags[kHdrContentEncoding], 1);
  EXPECT_EQ(p->flags[kHdrTo], 0);
}

TEST(SipParser, FailuresTable) {
  // Besides the two rows with notes, these are an empty text, a first line that is neither request
  // nor status line, and a status code that is not a number.
  const char* bad[] = {
      "",
      "INVITE sip:a@b SIP/2.0\r\nVia SIP/2.0/UDP h\r\n\r\n",  // header line without colon
      "INVITE sip:a@b SIP/3.0\r\nCall-ID: x\r\n\r\n",         // other version
      "HELLO\r\n\r\n",
      "SIP/2.0 abc OK\r\n\r\n",
  };
  for (const char* b : bad) EXPECT_FALSE(Parse(b)) << b;
}

// The comparison ignores case ("invite", "sip/2.0") but takes the whole word, so ACKX is not ACK.
// A method outside the table gives kSIPMethodOther. 0 is for lines that are not SIP/2.0 requests
// at all, such as SIP/2.1 or a status line.
TEST(SipParser, MethodIds) {
  struct {
    const char* line;
    int id;
  } cases[] = {{"REGISTER sip:a SIP/2.0", 1}, {"invite sip:a sip/2.0", 2}, {"ACK sip:a SIP/2.0", 3},
               {"ACKX sip:a SIP/2.0", kSIPMethodOther},     {"BYE sip:a SIP/2.0", 4},    {"CANCEL sip:a SIP/2.0", 5},
               {"NOTIFY sip:a SIP/2.0", 6},   {"OPTIONS sip:a SIP/2.0", 7}, {"INFO sip:a SIP/2.0", 8},
               {"SUBSCRIBE sip:a SIP/2.0", 9}, {"REFER sip:a SIP/2.0", 10}, {"PRACK sip:a SIP/2.0", 11},
               {"MESSAGE sip:a SIP/2.0", 12}, {"UPDATE sip:a SIP/2.0", kSIPMethodOther},  {"INVITE sip:a SIP/2.1", 0},
               {"SIP/2.0 200 OK", 0}};
  for (const auto& c : cases) EXPECT_EQ(SIPGetRequestMethodId(c.line), c.id) << c.line;
  EXPECT_EQ(SIPGetResponseCode("SIP/2.0 486 Busy Here"), 486);
  // A status line without a number gives -1, which cannot be confused with a real code.
  EXPECT_EQ(SIPGetResponseCode("SIP/2.0 OK"), -1);
  EXPECT_FALSE(SIPIsStatusLine("INVITE sip:a SIP/2.0"));
}

TEST(SipParser, StatusLineReasonWord) {
  SIPHandle t = Parse("SIP/2.0 486 Busy Here\r\nCSeq: 7 INVITE\r\n\r\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->messageKind, 1);
  EXPECT_EQ(t->msg.statusCode, 486);
  // The reason keeps the first word alone: "Busy Here" is stored as "Busy".
  EXPECT_STREQ(t->msg.reason, "Busy");
  EXPECT_EQ(t->msg.cseq, 7);
  EXPECT_STREQ(t->msg.cseqMethod, "INVITE");
}

TEST(SipParser, ViaAndRouteLimits) {
  std::string m = "SIP/2.0 200 OK\r\n";
  // Sends one Via more than is kept: h0 to h14 fill the 15 places and h15 is dropped without the
  // message being refused.
  for (int i = 0; i < 16; ++i) m += "Via: SIP/2.0/UDP h" + std::to_string(i) + ";branch=b" + std::to_string(i) + "\r\n";
  // The same for routes: of p0 to p10 the first ten stay. The Route header added below must be
  // ignored because Record-Route is present.
  for (int i = 0; i < 11; ++i) m += "Record-Route: <sip:p" + std::to_string(i) + ";lr>\r\n";
  m += "Route: <sip:should-not-be-used;lr>\r\n\r\n";
  SIPHandle t = Parse(m);
  ASSERT_TRUE(t);
  EXPECT_EQ(SIPCountVias(t), 15);
  EXPECT_STREQ(t->msg.via[14].sentBy, "h14");
  EXPECT_EQ(SIPCountRoutes(t->msg.routes), 10);
  EXPECT_STREQ(t->msg.routes[0].uri.host, "p0");
  EXPECT_STREQ(t->msg.routes[9].uri.host, "p9");
  // Looks through the whole array and not just the counted entries, so a stray Route in a later
  // place would be found as well.
  for (const auto& r : t->msg.routes) EXPECT_STRNE(r.uri.host, "should-not-be-used");
}

TEST(SipParser, RouteUsedWithoutRecordRouteAndOwnAddressDropped) {
  SIPHandle account = MakeAccount();
  SIPCopy(account->transport.listenerAddress, "10.0.0.1");
  account->transport.listenerPort = 5060;
  // The transaction is based on the account, which is how the parser gets at the listener address
  // to compare routes with.
  SIPHandle t = SIPNewTransactionBasedOn(account, SIPHandle(), SIPHandle());
  std::string m = "BYE sip:a@b SIP/2.0\r\nRoute: <sip:10.0.0.1:5060;lr>, <sip:proxy.example.com;lr>\r\n\r\n";
  ASSERT_TRUE(SIPCreateParsed(m, "", t, SIPHandle()));
  EXPECT_EQ(SIPCountRoutes(t->msg.routes), 1);
  EXPECT_STREQ(t->msg.routes[0].uri.host, "proxy.example.com");
}

TEST(SipParser, ChallengePrecedence) {
  SIPHandle t = Parse(
      "SIP/2.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"www\", nonce=\"n1\"\r\n"
      "Proxy-Authenticate: Digest realm=\"proxy\", nonce=\"n2\"\r\n\r\n");
  ASSERT_TRUE(t);
  // With both challenges present, the WWW-Authenticate one is kept. Neither names an algorithm, so
  // MD5 is filled in, the default of digest authentication.
  EXPECT_STREQ(t->msg.credentials.realm, "www");
  EXPECT_STREQ(t->msg.credentials.nonce, "n1");
  EXPECT_STREQ(t->msg.credentials.algorithm, "MD5");
}

TEST(SipParser, OtherHeaders) {
  SIPHandle t = Parse(
      "NOTIFY sip:a@b SIP/2.0\r\nEvent: refer;id=93809824\r\nSubscription-State: terminated;reason=noresource;"
      "retry-after=5;expires=10\r\nRefer-To: <sip:c@d?Replaces=x>;method=INVITE\r\nReferred-By: <sip:e@f>;cid=\"1\";x=y\r\n"
      "Replaces: 425928@bobster.example.org;to-tag=7743;from-tag=6472;early-only\r\nExpires: 60;foo\r\n"
      "Reason: \"SIP\" ;cause=200;text=\"Call completed\"\r\nContent-Type: message/sipfrag\r\nContent-Length: 16\r\n\r\n",
      "SIP/2.0 180 Ring");
  ASSERT_TRUE(t);
  EXPECT_STREQ(t->msg.event.package, "refer");
  EXPECT_STREQ(t->msg.event.id, "93809824");
  EXPECT_STREQ(t->msg.subscriptionState.state, "terminated");
  EXPECT_STREQ(t->msg.subscriptionState.reason, "noresource");
  EXPECT_STREQ(t->msg.subscriptionState.retryAfter, "5");
  EXPECT_STREQ(t->msg.subscriptionState.expires, "10");
  // In the Refer-To URI the part behind "?" goes to headers, and what follows ">" goes to params.
  EXPECT_STREQ(t->msg.referTo.uri.host, "d");
  EXPECT_STREQ(t->msg.referTo.uri.headers, "Replaces=x");
  EXPECT_STREQ(t->msg.referTo.params, "method=INVITE");
  // The cid keeps its quotes, whereas the quoted text of Reason further down is stored without
  // them.
  EXPECT_STREQ(t->msg.referredBy.cid, "\"1\"");
  EXPECT_STREQ(t->msg.referredBy.params, "x=y");
  EXPECT_STREQ(t->msg.replaces.callId, "425928@bobster.example.org");
  EXPECT_STREQ(t->msg.replaces.toTag, "7743");
  EXPECT_STREQ(t->msg.replaces.fromTag, "6472");
  EXPECT_EQ(t->msg.replaces.earlyOnly, 1);
  // The value ends at the semicolon, so "60;foo" reads as "60".
  EXPECT_STREQ(t->msg.expires, "60");
  // Quotes around the protocol and the blank before the semicolon are both dropped.
  EXPECT_STREQ(t->msg.reasonHeader.protocol, "SIP");
  EXPECT_EQ(t->msg.reasonHeader.cause, 200);
  EXPECT_STREQ(t->msg.reasonHeader.text, "Call completed");
  int code = 0;
  EXPECT_TRUE(SIPHasSipfragBody(t));
  // The status comes from the body "SIP/2.0 180 Ring", not from the message's own first line,
  // which is a NOTIFY request.
  EXPECT_TRUE(SIPGetSipfragStatus(t, &code));
  EXPECT_EQ(code, 180);
}

TEST(SipParser, HeaderHelpers) {
  const char* text = "INVITE x SIP/2.0\r\nContact: a\r\nContact: b\r\nl: 12\r\nX: contact: c\r\n\r\n";
  // A name counts at the start of a line, so "X: contact: c" adds nothing and the count is 2.
  EXPECT_EQ(SIPCountContactHeaders(text), 2);
  int n = -1;
  EXPECT_TRUE(SIPGetContentLength(text, &n));
  EXPECT_EQ(n, 12);
  std::string v;
  // The helper also serves SDP-like lines with "=" as separator. A blank before the separator is
  // tolerated, and the blank after it stays in the value.
  EXPECT_TRUE(SIPFindHeaderValue("v=0\r\na = rtpmap:0 PCMU\r\n", "a", '=', &v));
  EXPECT_EQ(v, " rtpmap:0 PCMU");
  // The whole name has to match: "To" is not found in "Tone".
  EXPECT_FALSE(SIPFindHeaderValue("Tone: x\r\n", "To", ':', &v));
  SIPEventField a{}, b{};
  SIPCopy(a.package, "refer");
  SIPCopy(b.package, "REFER");
  // Case is ignored for "refer" but not for "presence", as the next pair shows. With equal
  // packages, differing ids still prevent a match.
  EXPECT_TRUE(SIPEventMatches(&a, &b));
  SIPCopy(a.package, "presence");
  SIPCopy(b.package, "Presence");
  EXPECT_FALSE(SIPEventMatches(&a, &b));
  SIPCopy(b.package, "presence");
  SIPCopy(a.id, "1");
  SIPCopy(b.id, "2");
  EXPECT_FALSE(SIPEventMatches(&a, &b));
}

TEST(SipParser, OverlongValuesAreBounded) {
  // Longer than the fields it is written to, which is what the checks below depend on.
  std::string big(5000, 'x');
  std::string m = big + " sip:" + big + "@h SIP/2.0\r\nCall-ID: " + big + "\r\nCSeq: 1 " + big +
                  "\r\nVia: SIP/2.0/UDP " + big + ";branch=" + big + "\r\nFrom: \"" + big + "\" <sip:" + big +
                  "@h>;tag=" + big + "\r\n\r\n";
  SIPHandle t = Parse(m);
  ASSERT_TRUE(t);
  // A length of one less than the array means the value was cut to fit and still has its
  // terminator. The message as a whole is accepted.
  EXPECT_EQ(strlen(t->msg.callId), sizeof(t->msg.callId) - 1);
  EXPECT_EQ(strlen(t->msg.method), sizeof(t->msg.method) - 1);
  EXPECT_EQ(strlen(t->msg.cseqMethod), sizeof(t->msg.cseqMethod) - 1);
  EXPECT_EQ(strlen(t->msg.via[0].branch), sizeof(t->msg.via[0].branch) - 1);
  EXPECT_EQ(strlen(t->msg.from.tag), sizeof(t->msg.from.tag) - 1);
}

TEST(SipParser, BodyLinesAreNotHeaders) {
  // The blank line ends the headers. The lines behind it look like headers but belong to the body,
  // so they must not add a Via or a Route, nor set the content type.
  SIPHandle t = Parse("MESSAGE sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nRoute: <sip:p1;lr>\r\n\r\n"
                      "Via: SIP/2.0/UDP evil;branch=z9hG4bKevil\r\nRoute: <sip:evil;lr>\r\nContent-Type: text/evil\r\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(SIPCountVias(t), 1);
  EXPECT_EQ(SIPCountRoutes(t->msg.routes), 1);
  EXPECT_STREQ(t->msg.contentType, "");
}

TEST(SipParser, BodyMayPointIntoTheText) {
  std::string m = "MESSAGE sip:a@b SIP/2.0\nContent-Type: text/plain\nContent-Length: 5\n\nhello";
  // The pointer leads into m itself. Bare LFs become CRLF during normalisation, which shifts or
  // reallocates the text, so the body has to be copied out before m is rewritten.
  const char* body = m.c_str() + m.find("hello");
  SIPHandle t = SIPCreateParsed(m, body, SIPHandle(), SIPHandle());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->body, "hello");
}

TEST(SipParser, ListenerNeedsAnAccount) {
  // Suites before this one may have installed the agent's own lookup.
  const auto saved = SIPGetHooks().findAccount;
  // With a listener given but no lookup to turn it into an account, the parse must fail.
  SIPGetHooks().findAccount = nullptr;
  SIPHandle listener = MakeAccount();
  std::string m = "OPTIONS sip:a@b SIP/2.0\r\nCall-ID: x\r\n\r\n";
  EXPECT_FALSE(SIPCreateParsed(m, "", SIPHandle(), listener));
  SIPGetHooks().findAccount = [](const SIPHandle&, const SIPHandle& l) { return l; };
  // The text is set again because the first call may have rewritten it.
  m = "OPTIONS sip:a@b SIP/2.0\r\nCall-ID: x\r\n\r\n";
  SIPHandle t = SIPCreateParsed(m, "", SIPHandle(), listener);
  // Restored ahead of the assertion, which would leave the function on failure and keep the lambda
  // installed for later tests.
  SIPGetHooks().findAccount = saved;
  ASSERT_TRUE(t);
  EXPECT_EQ(t->basedOn, listener);
}

}  // namespace
