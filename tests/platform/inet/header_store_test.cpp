// HttpQueryInfoA over response header blocks: status parts, named and custom
// fields with their index, numbers, raw forms and the buffer-size protocol.
#include <gtest/gtest.h>
#include <plat/errors.h>
#include <plat/inet.h>
#include <plat/testing/inet.h>

#include <cstring>
#include <string>

namespace {

// Feeds literal response header blocks to a request handle and checks what HttpQueryInfoA answers,
// then checks handle ownership and argument rules on handles opened the usual way. In the query
// tests Use comes first: it makes the handle that Text and the direct calls share through
// request_, and a second Use closes the earlier one. Text folds answer and error into one string;
// number, NUL-separated and short-buffer cases call the API directly.
class HeaderQuery : public ::testing::Test {
 protected:
  void Use(const std::string& block) {
    Close();
    request_ = plat::testing::InetRequestWithHeaders(block.data(), block.size());
    ASSERT_NE(request_, nullptr);
  }
  void TearDown() override { Close(); }
  // Nulling the handle makes Close repeatable: Use calls it before there is a handle, and TearDown
  // calls it after the last one.
  void Close() {
    if (request_) InternetCloseHandle(request_);
    request_ = nullptr;
  }
  // The text answer, or "!<error>".
  std::string Text(DWORD level, DWORD* index = nullptr, const char* custom = nullptr) {
    // One buffer serves both ways: a custom query reads the field name from it, then writes the
    // value over it.
    char buffer[512] = {};
    if (custom) std::strcpy(buffer, custom);
    DWORD length = sizeof buffer;
    if (!HttpQueryInfoA(request_, level, buffer, &length, index)) return "!" + std::to_string(GetLastError());
    EXPECT_EQ(length, std::strlen(buffer));
    return std::string(buffer, length);
  }
  HINTERNET request_ = nullptr;
};

TEST_F(HeaderQuery, StatusLineParts) {
  Use("HTTP/1.1 404 Not Found\r\nContent-Length: 12\r\n\r\n");
  EXPECT_EQ(Text(HTTP_QUERY_STATUS_CODE), "404");
  EXPECT_EQ(Text(HTTP_QUERY_STATUS_TEXT), "Not Found");
  EXPECT_EQ(Text(HTTP_QUERY_VERSION), "HTTP/1.1");
  DWORD code = 0, length = sizeof code;
  ASSERT_TRUE(HttpQueryInfoA(request_, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &code, &length, nullptr));
  EXPECT_EQ(code, 404u);
  EXPECT_EQ(length, sizeof(DWORD));
  DWORD size = 0;
  length = sizeof size;
  ASSERT_TRUE(HttpQueryInfoA(request_, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &size, &length, nullptr));
  EXPECT_EQ(size, 12u);
}

TEST_F(HeaderQuery, FieldsByNameAndIndex) {
  Use("HTTP/1.0 200 OK\nSet-Cookie: a=1\nX-Multi:  one \nset-cookie: b=2\nX-Fold: first\n\tsecond\n\n"
      "After: ignored\n");
  // The index goes in as the match to fetch and comes back one higher. It counts fields of the
  // same name, not lines: X-Multi stands between the two cookies, yet the second cookie is match
  // 1.
  DWORD index = 0;
  EXPECT_EQ(Text(HTTP_QUERY_SET_COOKIE, &index), "a=1");
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(Text(HTTP_QUERY_SET_COOKIE, &index), "b=2");
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(Text(HTTP_QUERY_SET_COOKIE, &index), "!12150");
  EXPECT_EQ(Text(HTTP_QUERY_CUSTOM, nullptr, "x-multi"), "one");
  EXPECT_EQ(Text(HTTP_QUERY_CUSTOM, nullptr, "X-Fold"), "first second");
  // The blank line ends the headers, so After is not found although its text is in the block.
  EXPECT_EQ(Text(HTTP_QUERY_CUSTOM, nullptr, "After"), "!12150");
  EXPECT_EQ(Text(HTTP_QUERY_CONTENT_TYPE), "!12150");
  // The status code is present, so this different error comes from the added bit, not from a
  // missing field.
  EXPECT_EQ(Text(HTTP_QUERY_STATUS_CODE | 0x40000000), "!12154");
}

TEST_F(HeaderQuery, RawFormsAndShortBuffers) {
  Use("HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n\r\n");
  EXPECT_EQ(Text(HTTP_QUERY_RAW_HEADERS_CRLF), "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n\r\n");
  char raw[64];
  DWORD length = sizeof raw;
  ASSERT_TRUE(HttpQueryInfoA(request_, HTTP_QUERY_RAW_HEADERS, raw, &length, nullptr));
  // Each CRLF becomes one NUL: 15 + 1 + 4 + 1 + 4 + 1 characters and the closing NUL make 27. Text
  // could not check this form, as its strlen would stop at 15.
  EXPECT_EQ(std::string(raw, length), std::string("HTTP/1.1 200 OK\0A: 1\0B: 2\0\0", 27));

  DWORD need = 0;
  EXPECT_FALSE(HttpQueryInfoA(request_, HTTP_QUERY_RAW_HEADERS_CRLF, nullptr, &need, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(need, 32u);  // the text and its terminator
  char small[4];
  // "OK" needs 3 bytes with its terminator: at 2 the call fails and reports 3, at exactly 3 it
  // succeeds.
  length = 2;
  EXPECT_FALSE(HttpQueryInfoA(request_, HTTP_QUERY_STATUS_TEXT, small, &length, nullptr));
  EXPECT_EQ(length, 3u);
  length = 3;
  ASSERT_TRUE(HttpQueryInfoA(request_, HTTP_QUERY_STATUS_TEXT, small, &length, nullptr));
  EXPECT_STREQ(small, "OK");
  DWORD number = 0;
  length = 2;
  EXPECT_FALSE(HttpQueryInfoA(request_, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &number, &length, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, sizeof(DWORD));
}

TEST_F(HeaderQuery, RequestHeadersAndMalformedStatus) {
  // A four-digit code is answered as a missing field, while a length that is present but not a
  // number gives a different error below.
  Use("HTTP/1.1 2000 Weird\r\nContent-Length: lots\r\n\r\n");
  EXPECT_EQ(Text(HTTP_QUERY_STATUS_CODE), "!12150");
  DWORD n = 0, length = sizeof n;
  EXPECT_FALSE(HttpQueryInfoA(request_, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &n, &length, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HTTP_INVALID_QUERY_REQUEST));
  EXPECT_EQ(Text(HTTP_QUERY_CUSTOM | HTTP_QUERY_FLAG_REQUEST_HEADERS, nullptr, "Host"), "127.0.0.1");
}

TEST(InetHandles, ClosingASessionClosesItsChildren) {
  const std::size_t before = plat::testing::InetLiveHandles();
  HINTERNET session = InternetOpenA("t", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  ASSERT_NE(session, nullptr);
  HINTERNET connection = InternetConnectA(session, "127.0.0.1", 1, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  ASSERT_NE(connection, nullptr);
  HINTERNET request = HttpOpenRequestA(connection, "GET", "/", nullptr, nullptr, nullptr, 0, 0);
  ASSERT_NE(request, nullptr);
  // A request needs a connection as its parent. The refused call must also leave no handle behind,
  // which the count of three below confirms.
  EXPECT_EQ(HttpOpenRequestA(session, "GET", "/", nullptr, nullptr, nullptr, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INCORRECT_HANDLE_TYPE));
  EXPECT_EQ(plat::testing::InetLiveHandles(), before + 3);
  ASSERT_TRUE(InternetCloseHandle(session));
  EXPECT_EQ(plat::testing::InetLiveHandles(), before);
  // The request went with its session, so its old handle is refused rather than closed twice.
  EXPECT_FALSE(InternetCloseHandle(request));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(InetHandles, HeaderLinesAreChecked) {
  HINTERNET session = InternetOpenA("t", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  HINTERNET connection = InternetConnectA(session, "127.0.0.1", 1, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  HINTERNET request = HttpOpenRequestA(connection, "GET", "/", nullptr, nullptr, nullptr, 0, 0);
  EXPECT_TRUE(HttpAddRequestHeadersA(request, "X-A: 1\r\nX-B: 2\r\n", static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD));
  // X-A was added by the call above, so adding it only if new fails.
  EXPECT_FALSE(HttpAddRequestHeadersA(request, "X-A: 3", static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD_IF_NEW));
  EXPECT_FALSE(HttpAddRequestHeadersA(request, "Bad Name: 1", static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD));
  EXPECT_FALSE(HttpAddRequestHeadersA(request, "NoColon", static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD));
  EXPECT_EQ(HttpOpenRequestA(connection, "GET", "/a b", nullptr, nullptr, nullptr, 0, 0), nullptr);
  DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
  EXPECT_FALSE(InternetSetOptionA(request, INTERNET_OPTION_SECURITY_FLAGS, &flags, sizeof flags));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_OPTION_NOT_SETTABLE));
  InternetCloseHandle(session);
}

}  // namespace
