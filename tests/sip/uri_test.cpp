/*
 * Checks the SIP URI helpers by the text and fields they produce: parsing into a SIPURIRecord,
 * writing it back, comparing two records, and building header lines. Most tests parse a string
 * with Uri() and then read the record or pass it to another helper. Each test makes its own
 * records, so none depends on another having run.
 */
#include <gtest/gtest.h>

#include "sip/sip_uri.h"
#include "sip_test_util.h"

namespace {

SIPURIRecord Uri(const char* text) {
  SIPURIRecord r;
  SIPParseNameAddr(&r, text);
  return r;
}

TEST(SipUri, ParsesAllFields) {
  SIPURIRecord r = Uri("\"Bob Smith\" <sip:bob:pw@Host.Example.com:5070;transport=tcp;user=phone;method=INVITE;"
                       "ttl=5;maddr=239.1.1.1;lr;foo=bar;x = \"a b\"?subject=hi>");
  EXPECT_STREQ(r.displayName, "Bob Smith");
  EXPECT_STREQ(r.scheme, "sip");
  // A password is not split off: all the text before the @ stays in user.
  EXPECT_STREQ(r.user, "bob:pw");
  EXPECT_STREQ(r.host, "Host.Example.com");
  EXPECT_STREQ(r.port, "5070");
  EXPECT_STREQ(r.transport, "tcp");
  EXPECT_STREQ(r.userParam, "phone");
  EXPECT_STREQ(r.method, "INVITE");
  EXPECT_EQ(r.ttl, 5);
  EXPECT_STREQ(r.maddr, "239.1.1.1");
  EXPECT_EQ(r.lr, 1);
  // Parameters without a field of their own collect here in input order. Blanks around = are
  // dropped, but a quoted value keeps its quotes and inner blank.
  EXPECT_STREQ(r.other, "foo=bar;x=\"a b\"");
  EXPECT_STREQ(r.headers, "subject=hi");
}

TEST(SipUri, QuotedDisplayNameWithAngleStaysWhole) {
  // The quoted < must not start the address, or B would be read as the URI.
  SIPURIRecord r = Uri("\"A <B> C\" <sip:a@h>");
  EXPECT_STREQ(r.displayName, "A <B> C");
  EXPECT_STREQ(r.user, "a");
  EXPECT_STREQ(r.host, "h");
}

TEST(SipUri, UserKeepsEverythingBeforeLastAt) {
  SIPURIRecord r = Uri("sip:+1555;phone-context=x@y@gw.example.com;user=phone");
  EXPECT_STREQ(r.user, "+1555;phone-context=x@y");
  EXPECT_STREQ(r.host, "gw.example.com");
  EXPECT_STREQ(r.userParam, "phone");
}

TEST(SipUri, EscapeUser) {
  // An existing %40 is not escaped again to %2540.
  EXPECT_EQ(SIPEscapeUser("a%40b"), "a%40b");
  EXPECT_EQ(SIPEscapeUser("a@b"), "a%40b");
  // The colon stays here, but SIPEscapeURIPart with false escapes it too, changing the string in
  // place.
  EXPECT_EQ(SIPEscapeUser("x;y/z?:&=+$,"), "x%3By%2Fz%3F:%26%3D%2B%24%2C");
  std::string s = "a:b";
  SIPEscapeURIPart(s, false);
  EXPECT_EQ(s, "a%3Ab");
}

TEST(SipUri, FormatOrderAndFlags) {
  SIPURIRecord r = Uri("sip:u@h:5060;foo=1;lr;transport=udp;maddr=m;method=BYE?h=v");
  // Output order is fixed, whatever the input order: maddr, transport, method, lr, then the rest.
  EXPECT_EQ(SIPFormatURI(&r, 0), "sip:u@h:5060;maddr=m;transport=udp;method=BYE;lr;foo=1?h=v");
  EXPECT_EQ(SIPFormatURI(&r, kSIPURINoScheme | kSIPURINoMethod | kSIPURINoHeaders), "u@h:5060;maddr=m;transport=udp;lr;foo=1");
  EXPECT_EQ(SIPFormatURI(&r, kSIPURIHostOnly), "sip:u@h");
  // Without a display name, the name-addr form quotes the user in its place.
  EXPECT_EQ(SIPFormatURI(&r, kSIPURINameAddr | kSIPURIHostOnly), "\"u\" <sip:u@h>");
  SIPURIRecord e{};
  SIPCopy(e.host, "h");
  EXPECT_EQ(SIPFormatURI(&e, kSIPURIDefaultScheme), "sip:h");
  // With neither a scheme nor the default flag, the colon is still written.
  EXPECT_EQ(SIPFormatURI(&e, 0), ":h");
}

// User compares with case, host and transport without. Ports compare as numbers, so 05060 equals
// 5060. Display name, headers and a one-sided foo do not count, but a one-sided lr does.
TEST(SipUri, Equality) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"sip:Bob@h", "sip:bob@h", false},
      {"sip:bob@HOST.com", "sip:bob@host.com", true},
      {"sip:bob@h:5060", "sip:bob@h:05060", true},
      {"sip:bob@h;transport=UDP", "sip:bob@h;transport=udp", true},
      {"sip:bob@h;lr", "sip:bob@h", false},
      {"\"X\" <sip:bob@h;foo=1?a=b>", "sip:bob@h", true},
      {"sips:bob@h", "sip:bob@h", false},
  };
  for (const auto& c : cases) {
    SIPURIRecord a = Uri(c.a), b = Uri(c.b);
    EXPECT_EQ(SIPURIEquals(&a, &b), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(SipUri, OverlongFieldsAreCut) {
  // Each text is longer than its field. The expected length, sizeof - 1, leaves room for the
  // terminator, and a cut user or host must not stop the later parts from being parsed.
  std::string user(1000, 'u'), host(1000, 'h'), other(3000, 'o');
  SIPURIRecord r = Uri(("sip:" + user + "@" + host + ";x=" + other).c_str());
  EXPECT_EQ(strlen(r.user), sizeof(r.user) - 1);
  EXPECT_EQ(strlen(r.host), sizeof(r.host) - 1);
  EXPECT_EQ(strlen(r.other), sizeof(r.other) - 1);
}

TEST(SipUri, NameAddrHeaderParams) {
  SIPNameAddr n;
  // Inside the brackets lr belongs to the URI; after them, parameters belong to the header, and
  // those without a field stay in params.
  SIPParseNameAddrHeader(&n, " \"A\" <sip:a@h;lr> ;tag=abc ; q=0.5;expires=60;+sip.instance=\"<x>\"");
  EXPECT_STREQ(n.uri.displayName, "A");
  EXPECT_EQ(n.uri.lr, 1);
  EXPECT_STREQ(n.tag, "abc");
  EXPECT_DOUBLE_EQ(n.q, 0.5);
  EXPECT_EQ(n.expires, 60);
  EXPECT_STREQ(n.params, "+sip.instance=\"<x>\"");
  // Without brackets, tag is still a header parameter, and the reused record takes the new values.
  SIPParseNameAddrHeader(&n, "sip:b@h;tag=9");
  EXPECT_STREQ(n.uri.host, "h");
  EXPECT_STREQ(n.tag, "9");
}

TEST(SipUri, TextUtilities) {
  EXPECT_EQ(SIPEnsureSipScheme(" \"bob@h\" "), "sip:bob@h");
  EXPECT_EQ(SIPEnsureSipScheme("sips:bob@h"), "sips:bob@h");
  EXPECT_EQ(SIPURIHostPart("sip:bob@h:5060;lr"), "h:5060;lr");
  SIPURIRecord r = Uri("sip:b@h");
  // Written straight into the field, since parsing would split the host at these characters.
  SIPCopy(r.host, "a;b/c?d:e@f&g=h+i$j,k\"l");
  SIPCleanURIHost(&r);
  EXPECT_STREQ(r.host, "a b c d e f g h i j k l");
  std::string hp;
  r = Uri("sip:b@h:77");
  EXPECT_TRUE(SIPURIHostPort(&r, &hp));
  EXPECT_EQ(hp, "h:77");
  SIPURIRecord empty{};
  EXPECT_FALSE(SIPURIHostPort(&empty, &hp));
}

TEST(SipUri, RouteHeaderLines) {
  SIPRouteEntry list[3] = {};
  // Entry 1 stays unused and must give no line.
  list[0].used = 1;
  SIPParseNameAddr(&list[0].uri, "<sip:p1;lr>");
  list[2].used = 1;
  SIPParseNameAddr(&list[2].uri, "\"P2\" <sip:p2;lr>");
  SIPURIRecord extra = Uri("sip:bob@h");
  std::string m;
  // The extra URI comes after the list, and CRLF stands only between lines, not after the last.
  SIPAppendRouteHeaders(&extra, list, 3, m, "Route", false);
  EXPECT_EQ(m, "Route: <sip:p1;lr>\r\nRoute: \"P2\"<sip:p2;lr>\r\nRoute: <sip:bob@h>");
  m.clear();
  // With true, just the last used entry is written.
  SIPAppendRouteHeaders(nullptr, list, 3, m, "Record-Route", true);
  EXPECT_EQ(m, "Record-Route: \"P2\"<sip:p2;lr>");
}

}  // namespace
