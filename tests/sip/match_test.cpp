/*
 * Checks which stored transaction an incoming SIP message is matched to, with and without the RFC
 * 3261 branch cookie, and then how a transaction's status is set and a parsed message copied.
 * Stored transactions are pushed first, then Find parses a text and runs the matcher on it.
 * Getting the stored handle back means a match; getting the message's own handle, kept in last,
 * means it counts as new. Transactions stay pushed until the test ends, so later expectations in a
 * test depend on the earlier pushes.
 */
#include <gtest/gtest.h>

#include <vector>

#include "sip/sip_builder.h"
#include "sip/sip_match.h"
#include "sip_test_util.h"

namespace {

// A null branch leaves the parameter out and an empty toTag leaves the To tag out. The CSeq method
// repeats the request's unless cseqMethod says otherwise. The From tag is fixed at "ft", so tests
// vary only the other parts.
std::string Request(const char* method, const char* branch, const char* sentBy = "pc.atlanta.com",
                     const char* callId = "call-1", int cseq = 1, const char* cseqMethod = nullptr,
                     const char* toTag = "") {
  std::string m = std::string(method) + " sip:alice@example.com SIP/2.0\r\nVia: SIP/2.0/UDP " + sentBy +
                  (branch ? std::string(";branch=") + branch : std::string()) +
                  "\r\nFrom: <sip:bob@biloxi.com>;tag=ft\r\nTo: <sip:alice@example.com>" +
                  (toTag[0] ? std::string(";tag=") + toTag : std::string()) + "\r\nCall-ID: " + callId +
                  "\r\nCSeq: " + std::to_string(cseq) + " " + (cseqMethod ? cseqMethod : method) + "\r\n\r\n";
  return m;
}

class SipMatch : public ::testing::Test {
 protected:
  void SetUp() override { account = MakeAccount(); }
  // The tests reuse the same Call-IDs, so what one pushed must not stay behind for the next.
  void TearDown() override {
    for (auto& t : pushed) SIPPopTransaction(t);
  }
  // Stores a received request. The code goes with the method: the callers pass 3 for INVITE, 5 for
  // CANCEL and 13 for OPTIONS.
  SIPHandle Server(const std::string& text, int code) {
    SIPHandle t = SIPNewTransactionBasedOn(account, SIPHandle(), SIPHandle());
    std::string m = text;
    EXPECT_TRUE(SIPCreateParsed(m, "", t, SIPHandle()));
    SIPPushTransaction(t, SIPHandle(), SIPHandle(), code);
    pushed.push_back(t);
    return t;
  }
  // Sets last before matching. EXPECT_EQ takes its arguments by reference, so an expectation
  // naming last compares with the message parsed in that same statement.
  SIPHandle Find(const std::string& text, bool relaxed, bool cancelMatchesInvite) {
    SIPHandle m = Parse(text);
    EXPECT_TRUE(m);
    last = m;
    return SIPFindMatchingTransaction(relaxed, cancelMatchesInvite, m);
  }
  SIPHandle account, last;
  std::vector<SIPHandle> pushed;
};

TEST_F(SipMatch, CookieRequests) {
  SIPHandle inv = Server(Request("INVITE", "z9hG4bK1"), 3);
  // Matching passes over a candidate without a companion, so the expectations below would mean
  // nothing without this.
  ASSERT_TRUE(inv->companion);
  EXPECT_EQ(Find(Request("INVITE", "z9hG4bK1"), false, true), inv);
  // Cookie and branch compare without case, unlike the sent-by host.
  EXPECT_EQ(Find(Request("INVITE", "Z9HG4BK1"), false, true), inv);
  // Different sent-by: new.
  EXPECT_EQ(Find(Request("INVITE", "z9hG4bK1", "other.host"), false, true), last);
  // Sent-by compares with case.
  EXPECT_EQ(Find(Request("INVITE", "z9hG4bK1", "PC.atlanta.com"), false, true), last);
  // Other branch: new.
  EXPECT_EQ(Find(Request("INVITE", "z9hG4bK2"), false, true), last);
  // ACK for the INVITE; relaxed also wants the CSeq number.
  EXPECT_EQ(Find(Request("ACK", "z9hG4bK1"), false, false), inv);
  // The stored INVITE has CSeq 1, so number 2 fails the relaxed match and number 1 passes.
  EXPECT_EQ(Find(Request("ACK", "z9hG4bK1", "pc.atlanta.com", "call-1", 2), true, true), last);
  EXPECT_EQ(Find(Request("ACK", "z9hG4bK1", "pc.atlanta.com", "call-1", 1), true, true), inv);
}

TEST_F(SipMatch, CookieCancel) {
  SIPHandle inv = Server(Request("INVITE", "z9hG4bKc"), 3);
  EXPECT_EQ(Find(Request("CANCEL", "z9hG4bKc"), false, true), inv);
  EXPECT_EQ(Find(Request("CANCEL", "z9hG4bKc"), false, false), last);  // new
  // With a stored CANCEL on the same branch, the flag being false now finds that CANCEL, where
  // before it found nothing.
  SIPHandle cancel = Server(Request("CANCEL", "z9hG4bKc"), 5);
  EXPECT_EQ(Find(Request("CANCEL", "z9hG4bKc"), false, false), cancel);
}

// The INVITE pushed with code 4 gets no companion, so a request with the very same branch is still
// new.
TEST_F(SipMatch, CandidateWithoutCompanionIsPassedOver) {
  SIPHandle local = SIPNewTransactionBasedOn(account, SIPHandle(), SIPHandle());
  std::string m = Request("INVITE", "z9hG4bKx");
  ASSERT_TRUE(SIPCreateParsed(m, "", local, SIPHandle()));
  SIPPushTransaction(local, SIPHandle(), SIPHandle(), 4);
  pushed.push_back(local);
  EXPECT_FALSE(local->companion);
  EXPECT_EQ(Find(Request("INVITE", "z9hG4bKx"), false, true), last);
}

TEST_F(SipMatch, Responses) {
  SIPHandle inv = SIPNewTransactionBasedOn(account, SIPHandle(), SIPHandle());
  SIPPushTransaction(inv, SIPHandle(), SIPHandle(), 4);
  pushed.push_back(inv);
  SIPParseNameAddrHeader(&inv->msg.to, "sip:bob@biloxi.com");
  inv->msg.cseq = 9;
  ASSERT_TRUE(SIPPrepareRequestBuffer("INVITE", "", "", inv));
  // Set by hand, since the push with code 4 gives none and the matcher would skip this
  // transaction.
  inv->companion = SIPNewTransaction(inv);
  // The branch is made while the request is built, so it has to be read back for the responses to
  // echo it.
  std::string branch = inv->msg.via[0].branch;
  // The Call-ID is deliberately a different one: branch and CSeq are enough to match a response.
  std::string ok = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=" + branch +
                   "\r\nCSeq: 9 INVITE\r\nCall-ID: whatever\r\n\r\n";
  EXPECT_EQ(Find(ok, false, true), inv);
  // Same branch and number, but the CSeq method BYE does not fit the INVITE.
  std::string bye = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=" + branch + "\r\nCSeq: 9 BYE\r\n\r\n";
  EXPECT_EQ(Find(bye, false, true), last);
  // Shares only "9 INVITE" with the stored request, which is all the relaxed match needs.
  std::string other = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKnope\r\nCSeq: 9 INVITE\r\n\r\n";
  EXPECT_EQ(Find(other, false, true), last);
  EXPECT_EQ(Find(other, true, true), inv);  // relaxed skips the branch test
}

TEST_F(SipMatch, WithoutCookie) {
  SIPHandle inv = Server(Request("INVITE", "old1"), 3);
  EXPECT_EQ(Find(Request("INVITE", "old1"), false, true), inv);
  // A branch of "0" is accepted against the stored "old1".
  EXPECT_EQ(Find(Request("INVITE", "0"), false, true), inv);
  // The Call-ID compares with case, and the next line shows that the CSeq number must agree too.
  EXPECT_EQ(Find(Request("INVITE", "old1", "pc.atlanta.com", "CALL-1"), false, true), last);
  EXPECT_EQ(Find(Request("INVITE", "old1", "pc.atlanta.com", "call-1", 2), false, true), last);
  EXPECT_EQ(Find(Request("INVITE", nullptr), false, true), last);  // empty branch matches only empty
  // ACK without To tag: only without relaxed; with a To tag only with relaxed.
  EXPECT_EQ(Find(Request("ACK", "old1"), false, false), inv);
  EXPECT_EQ(Find(Request("ACK", "old1"), true, true), last);
  // Gives the stored transaction a To tag for the ACKs below to be compared with.
  SIPCopy(inv->msg.to.tag, "totag");
  EXPECT_EQ(Find(Request("ACK", "old1", "pc.atlanta.com", "call-1", 1, nullptr, "totag"), true, true), inv);
  EXPECT_EQ(Find(Request("ACK", "old1", "pc.atlanta.com", "call-1", 1, nullptr, "totag"), false, false), last);
  EXPECT_EQ(Find(Request("ACK", "old1", "pc.atlanta.com", "call-1", 1, nullptr, "other"), true, true), last);
  // CANCEL.
  EXPECT_EQ(Find(Request("CANCEL", "old1"), false, true), inv);
  EXPECT_EQ(Find(Request("CANCEL", "old1"), false, false), last);
  // Uses its own Call-ID, so the INVITE above cannot be the one found.
  SIPHandle opt = Server(Request("OPTIONS", "old2", "pc.atlanta.com", "call-2"), 13);
  // The flag being false only keeps a CANCEL away from an INVITE; other requests are still found.
  EXPECT_EQ(Find(Request("CANCEL", "old2", "pc.atlanta.com", "call-2"), false, false), opt);
  EXPECT_EQ(Find(Request("OPTIONS", "old2", "pc.atlanta.com", "call-2"), false, true), opt);
  // A CSeq method other than the request's never reaches matching.
  EXPECT_FALSE(Parse(Request("CANCEL", "old2", "pc.atlanta.com", "call-2", 1, "OPTIONS")));
  // Even a difference in case between the two methods makes parsing fail.
  EXPECT_FALSE(Parse(Request("OPTIONS", "old2", "pc.atlanta.com", "call-2", 1, "options")));
}

// Without the force argument a status already set stays: 4 is refused after 2, while a forced 16
// replaces it.
TEST_F(SipMatch, StatusFirstReasonWins) {
  SIPHandle t = SIPNewTransactionBasedOn(account, SIPHandle(), SIPHandle());
  EXPECT_TRUE(SIPSetTransactionStatus(2, false, t));
  EXPECT_FALSE(SIPSetTransactionStatus(4, false, t));
  EXPECT_EQ(t->Status, 2u);
  EXPECT_TRUE(SIPSetTransactionStatus(16, true, t));
  EXPECT_EQ(t->Status, 16u);
  const struct {
    DWORD bits;
    uint32_t want;
  } cases[] = {{0, 4}, {0x10000, 1}, {0x20000, 2}, {0x40000, 16}, {0x80000, 8}, {0x30000, 1}};
  // With no bit set the passed 4 is stored; each bit puts its own value in its place. When 0x10000
  // and 0x20000 are both set, the first decides, giving 1. Forcing is needed because the previous
  // round left a status.
  for (const auto& c : cases) {
    account->settings.TestOptions = c.bits;
    EXPECT_TRUE(SIPSetTransactionStatus(4, true, t));
    EXPECT_EQ(t->Status, c.want) << c.bits;
  }
}

TEST_F(SipMatch, CopyParsedMessage) {
  SIPHandle src = Parse(Request("INVITE", "z9hG4bKq"));
  SIPHandle dst = SIPNewTransaction(SIPHandle());
  EXPECT_EQ(SIPCopyParsedMessage(dst, src), dst);
  EXPECT_STREQ(dst->msg.method, "INVITE");
  EXPECT_STREQ(dst->msg.callId, "call-1");
  EXPECT_STREQ(dst->msg.via[0].branch, "z9hG4bKq");
  EXPECT_STREQ(dst->msg.from.tag, "ft");
  // Copying from a transaction built on no handles returns an empty handle, and the Via check
  // after it shows that dst kept its earlier contents.
  SIPHandle none = SIPNewTransactionBasedOn(SIPHandle(), SIPHandle(), SIPHandle());  // kind -1
  EXPECT_FALSE(SIPCopyParsedMessage(dst, none));
  EXPECT_TRUE(SIPViaEquals(&src->msg.via[0], &dst->msg.via[0]));
  // An empty tag matches a filled one; two filled tags compare with case.
  EXPECT_TRUE(SIPTagsMatch("", "x"));
  EXPECT_FALSE(SIPTagsMatch("a", "A"));
}

}  // namespace
