// HTTP text helpers: splitting, status lines, header values, request
// methods, formatting and request building.
#include "services/httptext.h"

#include <gtest/gtest.h>
#include <plat/heap.h>

#include <cstring>
#include <string>

#include "net_fixture.h"

namespace httptext_test {

// The return value tells whether the text named a port. Without one the default is stored, here
// 5060, but a default of 0 leaves the caller's port as it was, so the 7 survives. A null
// destination is accepted.
TEST(HttpText, SplitHostPort) {
  char text[64] = "example.org";
  char dest[64] = {};
  int port = 0;
  EXPECT_FALSE(SplitHostPort(text, dest, &port, 5060));
  EXPECT_STREQ("example.org", dest);
  EXPECT_EQ(5060, port);
  port = 7;
  EXPECT_FALSE(SplitHostPort(text, nullptr, &port, 0));
  EXPECT_EQ(7, port);
  strcpy(text, "host:8080");
  EXPECT_TRUE(SplitHostPort(text, dest, &port, 5060));
  EXPECT_STREQ("host", dest);
  EXPECT_STREQ("host:8080", text);
  EXPECT_EQ(8080, port);
  // Source and destination may be the same buffer: the host is then cut in place.
  EXPECT_TRUE(SplitHostPort(text, text, &port, 0));
  EXPECT_STREQ("host", text);
}

TEST(HttpText, StatusLinesAndResponseHeads) {
  char version[65];
  int status = -1;
  EXPECT_TRUE(ParseHTTPStatusLine("HTTP/1.1 200 OK\r\n", version, &status));
  EXPECT_STREQ("1.1", version);
  EXPECT_EQ(200, status);
  EXPECT_FALSE(ParseHTTPStatusLine("SIP/2.0 200 OK\r\n", version, &status));
  HTTPResponseHead head;
  // The header name matches in lower case and with a space in front of the colon.
  EXPECT_TRUE(ParseHTTPResponseHead("HTTP/1.0 404 Not found\r\ncontent-length : 17\r\n\r\n", &head));
  EXPECT_EQ(404, head.status);
  EXPECT_EQ(17, head.contentLength);
  // A long version token is cut to the record's field.
  std::string longVersion = "HTTP/" + std::string(40, '9') + " 200 OK\r\n";
  // Only the stored copy is shortened, to 19 characters and a terminator; the status is still read
  // from behind all 40 digits.
  EXPECT_TRUE(ParseHTTPResponseHead(longVersion.c_str(), &head));
  EXPECT_EQ(19u, strlen(head.version));
  EXPECT_EQ(200, head.status);
}

TEST(HttpText, FindContentLength) {
  int length = 0;
  // The name is found even as the tail of a longer one, which yields 5 here, while an occurrence
  // with no colon after it is passed over.
  EXPECT_TRUE(FindContentLength("X-Original-Content-Length: 5\r\n", &length));
  EXPECT_EQ(5, length);
  EXPECT_TRUE(FindContentLength("Content-Length-Bogus\r\ncontent-length:9\r\n", &length));
  EXPECT_EQ(9, length);
  EXPECT_FALSE(FindContentLength("Host: a\r\n", &length));
}

TEST(HttpText, HeaderValues) {
  struct Case {
    const char* head;
    const char* name;
    bool found;
    const char* value;
  } cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length :  42\r\n\r\n", "Content-Length", true, "42"},
      {"POST / HTTP/1.1\r\ncontent-length:\t7\r\n", "Content-Length", true, "7"},
      {"POST / HTTP/1.1\r\nContent-Length: 42", "Content-Length", false, ""},
      {"Host-Name x\r\nHost: h\r\n", "Host", true, "h"},
      {"Host: \r\n", "Host", true, ""},
  };
  // The size argument leaves out the terminator, hence 21 bytes for 20. A line without its CRLF
  // counts as not found, an empty value as found.
  for (const Case& c : cases) {
    char value[21] = {};
    EXPECT_EQ(c.found, GetHTTPHeaderValue(c.head, c.name, value, 20) != 0) << c.head;
    EXPECT_STREQ(c.value, value) << c.head;
  }
  // A value longer than the destination is cut to it.
  std::string head = "X-Long: " + std::string(100, 'v') + "\r\n";
  char small[11];
  memset(small, '#', sizeof small);
  EXPECT_TRUE(GetHTTPHeaderValue(head.c_str(), "X-Long", small, 10));
  EXPECT_EQ(std::string(10, 'v'), std::string(small));
}

TEST(HttpText, RequestMethods) {
  struct Case {
    const char* line;
    int kind;
  } cases[] = {
      {"GET / HTTP/1.0\r\n", kHTTPMethodNone},  {"get / http/1.1\r\n", kHTTPMethodGet},
      {"HEAD /a HTTP/1.1\r\n", kHTTPMethodHead}, {"POST /a HTTP/1.1\r\n", kHTTPMethodPost},
      {"PUT /a HTTP/1.1\r\n", kHTTPMethodPut},   {"DELETE /a HTTP/1.1\r\n", kHTTPMethodDelete},
      {"OPTIONS * HTTP/1.1\r\n", kHTTPMethodOptions}, {"PATCH /a HTTP/1.1\r\n", kHTTPMethodPatch},
      {"TRACE /a HTTP/1.1\r\n", kHTTPMethodTrace}, {"BREW /pot HTTP/1.1\r\n", kHTTPMethodNone},
      {"POST /a HTTP/1.1", kHTTPMethodNone},     {"", kHTTPMethodNone},
      {"\r\n", kHTTPMethodNone},                  {"POSTAL /a HTTP/1.1\r\n", kHTTPMethodNone},
  };
  // The whole method word has to match, so POSTAL is not POST, but case is ignored. HTTP/1.0 and a
  // line without CRLF both give kHTTPMethodNone.
  for (const Case& c : cases) EXPECT_EQ(c.kind, GetHTTPRequestMethod(c.line)) << c.line;
}

TEST(HttpText, FormattingDropsTabs) {
  char buffer[4097];
  // Tabs are dropped and not counted: 17 characters of status line and 21 of server line make 38.
  EXPECT_EQ(38, FormatHTTPText(buffer, "\t\t%s 200 OK\r\n\t\tServer: %s\r\n", "HTTP/1.1", "QORHTTP 1.1"));
  EXPECT_STREQ("HTTP/1.1 200 OK\r\nServer: QORHTTP 1.1\r\n", buffer);
  std::string huge(5000, 'x');
  // The call passes no size: the text stops at 4096 characters, and the terminator takes the last
  // of the 4097 bytes.
  FormatHTTPText(buffer, "%s", huge.c_str());
  EXPECT_EQ(4096u, strlen(buffer));
}

TEST(HttpText, BuildHTTPRequest) {
  // Spaces in the path become underscores while brackets stay, and the blank line that ends the
  // head is added. The caller frees the result from the process heap.
  char* r = BuildHTTPRequest("POST", "call 1 [a].wav", "Content-Length: %d\r\n\tConnection: keep-alive", 12);
  ASSERT_NE(nullptr, r);
  EXPECT_STREQ("POST call_1_[a].wav HTTP/1.1\r\nContent-Length: 12\r\nConnection: keep-alive\r\n\r\n", r);
  HeapFree(GetProcessHeap(), 0, r);
  std::string big(10000, 'h');
  // A null method leaves just the space before the path. The 10000 letters arrive whole, so the
  // 4096 limit of FormatHTTPText does not hold here.
  r = BuildHTTPRequest(nullptr, "/p", "X: %s", big.c_str());
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(" /p HTTP/1.1\r\nX: " + big + "\r\n\r\n", std::string(r));
  HeapFree(GetProcessHeap(), 0, r);
}

TEST(HttpText, SendHTTPTextDeletesTabs) {
  netfixture::StartSockets();
  netfixture::TcpPair pair;
  ASSERT_TRUE(pair.Ok());
  char text[] = "\tHTTP/1.1 405 Method Not Allowed\r\n\t\r\n";
  EXPECT_TRUE(SendHTTPText(pair.client, text));
  // ReadAll needs the end of the stream, so the sending side is closed first and its handle marked
  // as gone.
  closesocket(pair.client);
  pair.client = INVALID_SOCKET;
  EXPECT_EQ("HTTP/1.1 405 Method Not Allowed\r\n\r\n", netfixture::ReadAll(pair.server));
}

}  // namespace httptext_test
