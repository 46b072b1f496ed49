// The cookie jar against a python3 server on loopback: cookies a response
// sets go with later requests, HttpOnly and Secure are honoured, persistent
// cookies reach the jar file and session cookies end with the session.
#include <plat/cookies.h>
#include <plat/errors.h>
#include <plat/inet.h>
#include <plat/testing/inet.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "inet_peer.h"
#include "testing/needs.h"
#include "testing/test_dir.h"

namespace {
namespace cookies_peertest {

// Checks which cookies the WinINet calls store, send, return and forget, using a small HTTP server
// run by python3. The server binds port 0, so the system picks a free port, which it prints for
// the test to read. Its /set path hands out three cookies, and other paths echo the Cookie header
// they received. Tests can therefore compare what went over the wire with what the jar answers
// directly. The fixture clears the jar and starts a server for each test, with QORHS_INET_DIR
// naming the directory where the tests look for the jar file.
const char kServer[] = R"PY(
import http.server
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b""
        self.send_response(200)
        if self.path == "/set":
            self.send_header("Set-Cookie", "plain=1; Path=/")
            self.send_header("Set-Cookie", "kept=2; Max-Age=3600; Path=/; HttpOnly")
            self.send_header("Set-Cookie", "safe=3; Path=/; Secure")
        else:
            body = ("cookie=%s" % self.headers.get("Cookie")).encode()
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

class CookiesPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("/usr/bin/python3");
    dir_ = qorhs::testing::TestDir() + "/inet";
    ::setenv("QORHS_INET_DIR", dir_.c_str(), 1);
    plat::testing::ClearCookieJar();
    server_ = std::make_unique<inetpeer::PythonServer>(kServer);
    // A fatal failure here makes gtest skip the test body, so no test runs with a base_ that has
    // no usable port.
    ASSERT_GT(server_->port(), 0);
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }
  void TearDown() override {
    plat::testing::ClearCookieJar();
    ::unsetenv("QORHS_INET_DIR");
  }
  // One blocking GET; the body.
  std::string Get(const char* path, DWORD flags = 0) {
    // Each call opens a session of its own, so a cookie sent by a later call must come from the
    // shared jar and not from a handle left open.
    HINTERNET session = InternetOpenA("cookies", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET connection = InternetConnectA(session, "127.0.0.1", static_cast<INTERNET_PORT>(server_->port()), nullptr,
                                            nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    HINTERNET request = HttpOpenRequestA(connection, "GET", path, nullptr, nullptr, nullptr, flags, 0);
    std::string body;
    if (HttpSendRequestA(request, nullptr, 0, nullptr, 0)) {
      char buffer[4096];
      DWORD read = 0;
      while (InternetReadFile(request, buffer, sizeof buffer, &read) && read) body.append(buffer, read);
    }
    // Closing a WinINet session also closes the connection and request opened under it.
    InternetCloseHandle(session);
    return body;
  }
  // Asks the jar without sending a request. A failure comes back as "!" and the error code, so
  // tests can compare both outcomes as strings: "!259" is ERROR_NO_MORE_ITEMS, meaning that no
  // cookie matched. A null name asks for all matching cookies.
  std::string Cookies(const std::string& url, DWORD flags = 0, const char* name = nullptr) {
    char data[1024] = {};
    DWORD size = sizeof data;
    if (!InternetGetCookieExA(url.c_str(), name, data, &size, flags, nullptr)) return "!" + std::to_string(GetLastError());
    return data;
  }
  // Returns an empty string if the file cannot be opened.
  std::string JarFile() {
    std::ifstream in(dir_ + "/cookies.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_, base_;
  std::unique_ptr<inetpeer::PythonServer> server_;
};

TEST_F(CookiesPeer, ResponseCookiesGoWithLaterRequests) {
  // None is how Python prints a missing header, so this shows that the jar starts empty.
  EXPECT_EQ(Get("/echo"), "cookie=None");
  Get("/set");
  const std::string echoed = Get("/echo");
  EXPECT_NE(echoed.find("plain=1"), std::string::npos) << echoed;
  EXPECT_NE(echoed.find("kept=2"), std::string::npos) << echoed;
  EXPECT_EQ(Get("/echo", INTERNET_FLAG_NO_COOKIES), "cookie=None");

  // The jar's answer for http leaves the Secure cookie out.
  EXPECT_EQ(Cookies(base_ + "/x"), "plain=1");
  // The kept cookie is HttpOnly, so it is listed only when the caller passes this flag.
  EXPECT_EQ(Cookies(base_ + "/x", INTERNET_COOKIE_HTTPONLY), "plain=1; kept=2");
  EXPECT_EQ(Cookies(base_ + "/x", INTERNET_COOKIE_HTTPONLY, "kept"), "kept=2");
  // Nothing connects to port 1. Cookies are matched by host and not by port, so those set through
  // the server's port apply here, and https lets the Secure one in.
  EXPECT_EQ(Cookies("https://127.0.0.1:1/x", INTERNET_COOKIE_HTTPONLY), "plain=1; kept=2; safe=3");
  EXPECT_EQ(Cookies("http://127.0.0.2/x"), "!259") << "another host";

  // Only the persistent cookie reaches the file; the session's end drops the others.
  const std::string jar = JarFile();
  // The file separates name and value with a tab.
  EXPECT_NE(jar.find("kept\t2"), std::string::npos) << jar;
  EXPECT_EQ(jar.find("plain"), std::string::npos) << jar;
  // No handle is passed, because this option acts on the whole process and not on one session.
  EXPECT_TRUE(InternetSetOptionA(nullptr, INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0));
  EXPECT_EQ(Cookies(base_ + "/x", INTERNET_COOKIE_HTTPONLY), "kept=2");

  // A fresh jar reads the persistent cookies back from the file.
  plat::testing::ClearCookieJar();
  // This also shows that ClearCookieJar leaves the file in place.
  EXPECT_EQ(Cookies(base_ + "/x", INTERNET_COOKIE_HTTPONLY), "kept=2");
  EXPECT_NE(Get("/echo").find("kept=2"), std::string::npos);
}

TEST_F(CookiesPeer, SetCookieRules) {
  const std::string url = base_ + "/app/page";
  EXPECT_EQ(InternetSetCookieExA(url.c_str(), "token", "abc", 0, 0), COOKIE_STATE_ACCEPT);
  EXPECT_EQ(Cookies(base_ + "/app/other"), "token=abc");
  EXPECT_EQ(Cookies(base_ + "/elsewhere"), "!259") << "the default path is the page's folder";
  EXPECT_EQ(InternetSetCookieExA(url.c_str(), nullptr, "wide=1; path=/", 0, 0), COOKIE_STATE_ACCEPT);
  // The path /echo lies outside /app, so the cookie is sent only because of its explicit path=/.
  EXPECT_NE(Get("/echo").find("wide=1"), std::string::npos);

  EXPECT_EQ(InternetSetCookieExA(url.c_str(), "h", "1; httponly", 0, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_OPERATION);
  EXPECT_EQ(InternetSetCookieExA(url.c_str(), "h", "1; httponly", INTERNET_COOKIE_HTTPONLY, 0), COOKIE_STATE_ACCEPT);
  // A domain the host does not belong to, a bare top-level domain, a bad URL.
  EXPECT_EQ(InternetSetCookieExA("http://app.example.test/", "d", "1; domain=other.test", 0, 0), 0u);
  EXPECT_EQ(InternetSetCookieExA("http://app.example.test/", "d", "1; domain=test", 0, 0), 0u);
  EXPECT_EQ(InternetSetCookieExA("http://app.example.test/", "d", "1; domain=example.test", 0, 0),
            COOKIE_STATE_ACCEPT);
  // The cookie was set by app.example.test, but its domain attribute opens it to sibling hosts
  // such as this one.
  EXPECT_EQ(Cookies("http://www.example.test/"), "d=1");
  EXPECT_EQ(InternetSetCookieExA("ftp://host/", "d", "1", 0, 0), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(InternetSetCookieExA(url.c_str(), "bad\tname", "1", 0, 0), 0u);

  // A lifetime past the clock's range keeps the cookie rather than wrapping
  // into the past.
  EXPECT_EQ(InternetSetCookieExA(url.c_str(), "forever", "1; max-age=9223372036854775807", 0, 0),
            COOKIE_STATE_ACCEPT);
  EXPECT_EQ(Cookies(base_ + "/app/other", 0, "forever"), "forever=1");

  // An expiry in the past removes the cookie.
  EXPECT_EQ(InternetSetCookieExA(url.c_str(), "token", "abc; max-age=0", 0, 0), COOKIE_STATE_ACCEPT);
  // The lookup gives the name because other cookies, such as wide and forever, still match this
  // URL.
  EXPECT_EQ(Cookies(base_ + "/app/other", 0, "token"), "!259");

  char small[4] = {};
  DWORD size = sizeof small;
  EXPECT_FALSE(InternetGetCookieExA(url.c_str(), nullptr, small, &size, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // On this error size is changed from the buffer's 4 bytes to the size needed, which lets a
  // caller allocate and try again.
  EXPECT_GT(size, 4u);
}

}  // namespace cookies_peertest
}  // namespace
