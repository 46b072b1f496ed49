/*
 * Checks SIP digest authentication from the hash formulas up to the finished header line. The
 * first tests call the hash functions with fixed input; the later ones parse a 401 challenge into
 * a transaction, compute a response from it and compare that with one built here step by step. The
 * state under test lives in the transaction's credentials: the parser fills in the challenge, and
 * each computation adds a nonce count, a cnonce and a response. A response must therefore be
 * computed after the challenge is parsed and before the header is written.
 */
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "sip/sip_builder.h"
#include "sip/sip_digest.h"
#include "sip_test_util.h"

namespace {

// The length is passed explicitly, so zero bytes inside the input are hashed too; the raw digest
// in the MD5-sess test may contain some. The buffer has room for 32 hex digits and a terminator.
std::string Md5(const std::string& s) {
  char hex[33] = {};
  MD5Hex(static_cast<DWORD>(s.size()), s.data(), hex);
  return std::string(hex, 32);
}

TEST(SipDigest, Rfc2617Example) {
  // The arguments are user, nonce, algorithm, realm, password and cnonce, which is not the order
  // in which they are hashed. Nonce and cnonce matter only for MD5-sess.
  std::string ha1 = SIPDigestHA1("Mufasa", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "MD5", "testrealm@host.com",
                                 "Circle Of Life", "0a4f113b");
  std::string r = SIPDigestResponse(ha1.c_str(), "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth",
                                    "GET", "/dir/index.html", "");
  EXPECT_EQ(r, "6629fae49393a05397450978507c4ef1");
}

TEST(SipDigest, SessionAndIntegrityForms) {
  // MD5-sess in any case: HA1 over the raw first digest, nonce and cnonce.
  uint8_t raw[16];
  MD5Context c;
  MD5Init(&c);
  std::string a1 = "u:r:p";
  MD5Update(&c, a1.data(), static_cast<DWORD>(a1.size()));
  MD5Final(raw, &c);
  // The length of 16 is needed because a raw digest can contain a zero byte, where a plain C
  // string conversion would stop.
  std::string sess = std::string(reinterpret_cast<char*>(raw), 16) + ":n:cn";
  EXPECT_EQ(SIPDigestHA1("u", "n", "md5-Sess", "r", "p", "cn"), Md5(sess));
  EXPECT_EQ(SIPDigestHA1("u", "n", "MD5", "r", "p", "cn"), Md5("u:r:p"));
  // auth-int adds the body hash to HA2; no qop leaves nc and cnonce out.
  std::string ha2 = Md5("INVITE:sip:b@h:" + Md5("body"));
  // The caller passes the body already hashed, not the body itself.
  EXPECT_EQ(SIPDigestResponse("H", "n", "00000001", "c", "auth-int", "INVITE", "sip:b@h", Md5("body").c_str()),
            Md5("H:n:00000001:c:auth-int:" + ha2));
  EXPECT_EQ(SIPDigestResponse("H", "n", "", "", "", "BYE", "sip:b@h", ""), Md5("H:n:" + Md5("BYE:sip:b@h")));
}

struct Challenged {
  SIPHandle account, t;
};

// Makes an account and a transaction and feeds the transaction a 401 carrying the given header.
// The header name for the answer is set by hand after parsing. A failed parse is reported with
// EXPECT because ASSERT cannot be used in a function that returns a value.
Challenged Challenge(const char* header) {
  Challenged c;
  c.account = MakeAccount();
  c.t = SIPNewTransactionBasedOn(c.account, SIPHandle(), SIPHandle());
  std::string m = std::string("SIP/2.0 401 Unauthorized\r\n") + header + "\r\n\r\n";
  EXPECT_TRUE(SIPCreateParsed(m, "", c.t, SIPHandle()));
  SIPCopy(c.t->msg.credentials.headerName, "Authorization");
  return c;
}

TEST(SipDigest, ChallengeIsParsed) {
  Challenged c = Challenge(
      "WWW-Authenticate: Digest realm=\"atlanta.com\", domain=\"sip:ss1.carrier.com\", qop=\"auth\", "
      "nonce=\"f84f1cec41e6cbe5aea9c8e88d359\", opaque=\"x,y\", stale=FALSE, algorithm=MD5");
  const SIPCredentials& k = c.t->msg.credentials;
  EXPECT_STREQ(k.scheme, "Digest");
  EXPECT_STREQ(k.realm, "atlanta.com");
  EXPECT_STREQ(k.digestUri, "sip:ss1.carrier.com");
  EXPECT_STREQ(k.qop, "auth");
  EXPECT_STREQ(k.nonce, "f84f1cec41e6cbe5aea9c8e88d359");
  // The comma stands inside quotes, so it must not end the parameter.
  EXPECT_STREQ(k.opaque, "x,y");
  EXPECT_STREQ(k.stale, "FALSE");
  EXPECT_STREQ(k.algorithm, "MD5");
  // User and password are not in the challenge; they come from the account that MakeAccount sets
  // up.
  EXPECT_STREQ(k.user, "alice");
  EXPECT_STREQ(k.password, "secret");
}

TEST(SipDigest, QopListPrefersAuth) {
  // auth wins although it is listed second. In the next list the unknown token is passed over and
  // auth-int is taken.
  Challenged c = Challenge("Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth-int,auth\"");
  EXPECT_STREQ(c.t->msg.credentials.qop, "auth");
  Challenged d = Challenge("Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth-int, token\"");
  EXPECT_STREQ(d.t->msg.credentials.qop, "auth-int");
}

TEST(SipDigest, NonceCountAndHeader) {
  Challenged c = Challenge("WWW-Authenticate: Digest realm=\"r\", nonce=\"abc\", qop=\"auth\", opaque=\"op\"");
  // The target has no scheme here, and the digest URI gains "sip:" before it is hashed.
  SIPComputeDigestResponse("bob@h", "INVITE", "", c.t);
  const SIPCredentials& k = c.t->msg.credentials;
  EXPECT_STREQ(k.nc, "00000001");
  EXPECT_STREQ(k.digestUri, "sip:bob@h");
  EXPECT_EQ(strlen(k.cnonce), 16u);
  // A copy is needed, because k refers to the live credentials and the next computation replaces
  // the cnonce there.
  std::string cn1 = k.cnonce;
  std::string ha1 = Md5("alice:r:secret");
  EXPECT_EQ(std::string(k.response),
            Md5(ha1 + ":abc:00000001:" + cn1 + ":auth:" + Md5("INVITE:sip:bob@h")));
  std::string line;
  ASSERT_TRUE(SIPPrepareAuthenticateResponseHeader(&line, c.t));
  // The values of algorithm, qop and nc are written without quotes, the others with them.
  EXPECT_EQ(line, "Authorization: Digest username=\"alice\",realm=\"r\",nonce=\"abc\",response=\"" +
                      std::string(k.response) + "\",uri=\"sip:bob@h\",opaque=\"op\",algorithm=MD5,qop=auth,cnonce=\"" +
                      cn1 + "\",nc=00000001");
  SIPComputeDigestResponse("sip:bob@h", "BYE", "", c.t);
  EXPECT_STREQ(k.nc, "00000002");
  EXPECT_NE(cn1, std::string(k.cnonce));
  // A new challenge starts the count again.
  std::string m = "SIP/2.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"def\", qop=auth\r\n\r\n";
  // The same transaction is challenged again with a different nonce, so the count goes from
  // 00000002 back to 00000001.
  ASSERT_TRUE(SIPCreateParsed(m, "", c.t, SIPHandle()));
  SIPComputeDigestResponse("sip:bob@h", "INVITE", "", c.t);
  EXPECT_STREQ(c.t->msg.credentials.nc, "00000001");
}

TEST(SipDigest, NoQopHeader) {
  Challenged c = Challenge("WWW-Authenticate: Digest realm=\"r\", nonce=\"abc\"");
  SIPComputeDigestResponse("sip:bob@h", "REGISTER", "", c.t);
  const SIPCredentials& k = c.t->msg.credentials;
  // Without qop the response is the hash of HA1, nonce and HA2 only, and the header must then
  // leave out qop and cnonce as well.
  EXPECT_EQ(std::string(k.response), Md5(Md5("alice:r:secret") + ":abc:" + Md5("REGISTER:sip:bob@h")));
  std::string line;
  ASSERT_TRUE(SIPPrepareAuthenticateResponseHeader(&line, c.t));
  EXPECT_EQ(line.find("qop"), std::string::npos);
  EXPECT_EQ(line.find("cnonce"), std::string::npos);
  // The challenge names no algorithm, yet the header states MD5, the default.
  EXPECT_NE(line.find(",algorithm=MD5"), std::string::npos);
}

TEST(SipDigest, NothingWithoutRealmOrCredentials) {
  // This transaction has never been challenged, so it has no realm. Computing leaves the response
  // empty, and the header function returns false without touching the caller's string.
  SIPHandle t = SIPNewTransactionBasedOn(MakeAccount(), SIPHandle(), SIPHandle());
  SIPComputeDigestResponse("sip:x", "INVITE", "", t);
  EXPECT_STREQ(t->msg.credentials.response, "");
  std::string line = "untouched";
  EXPECT_FALSE(SIPPrepareAuthenticateResponseHeader(&line, t));
  EXPECT_EQ(line, "untouched");
}

TEST(SipDigest, RelatedTransactionCredentialsGiveFreshResponse) {
  Challenged c = Challenge("Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=auth");
  SIPCopy(c.t->msg.credentials.headerName, "Proxy-Authorization");
  // The BYE is based on the challenged transaction and gets no challenge of its own. Preparing the
  // request must use the related credentials but hash the BYE method and its own URI, since a
  // response copied from another request would not match.
  SIPHandle bye = SIPNewTransactionBasedOn(c.account, c.t, SIPHandle());
  SIPPushTransaction(bye, SIPHandle(), SIPHandle(), 8);
  SIPParseNameAddrHeader(&bye->msg.to, "<sip:bob@h>");
  SIPHandle r = SIPPrepareRequestBuffer("BYE", "", "", bye);
  ASSERT_TRUE(r);
  const SIPCredentials& k = bye->msg.credentials;
  EXPECT_NE(r->lastMessage.find("Proxy-Authorization: Digest username=\"alice\""), std::string::npos);
  EXPECT_STREQ(k.digestUri, "sip:bob@h");
  // The nonce count and cnonce are read back from the BYE because they are produced while the
  // request is prepared.
  EXPECT_EQ(std::string(k.response),
            Md5(Md5("alice:r:secret") + ":n:" + k.nc + ":" + k.cnonce + ":auth:" + Md5("BYE:sip:bob@h")));
  SIPPopTransaction(bye);
}

}  // namespace
