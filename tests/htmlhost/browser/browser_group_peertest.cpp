// Cookies of the browser group against a python3 server on loopback: a
// cookie set from page script goes with requests of the internet face, one
// the server sets is read back from script, and after the expiry of the
// URL's cookies the server sees none. curl, given the expiry text as a
// server's Set-Cookie, drops the cookie it names.
#include "htmlhost/browser/browser_group.h"

#include "testing/child_process.h"
#include "testing/needs.h"
#include "testing/test_dir.h"
#include "tests/htmlhost/container_fixture.h"

#include <plat/cookies.h>
#include <plat/inet.h>
#include <plat/testing/inet.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace {
namespace browser_group_peertest {

// /set sets "srv"; /echo answers the Cookie header; /expire sends the
// Set-Cookie text given as the first argument.
const char kServer[] = R"PY(
import http.server, sys, signal
signal.alarm(120)
expiry = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b""
        self.send_response(200)
        if self.path == "/set":
            self.send_header("Set-Cookie", "srv=9; Path=/")
        elif self.path == "/expire":
            self.send_header("Set-Cookie", expiry)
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

// The expiry text of the cookie "srv" for the loopback host.
std::string SrvExpiry() {
  std::string text;
  ExpireCookieWalk("srv=9", "127.0.0.1", [&](const std::string& line) { text = line; });
  return text;
}

class BrowserGroupPeer : public BrowserContainerTest {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("/usr/bin/python3", "curl");
    BrowserContainerTest::SetUp();
    inet_ = qorhs::testing::TestDir() + "/inet";
    ::setenv("QORHS_INET_DIR", inet_.c_str(), 1);
    plat::testing::ClearCookieJar();
    server_ = std::make_unique<qorhs::testing::PythonPeer>(kServer, std::vector<std::string>{SrvExpiry()});
    ASSERT_GT(server_->port(), 0);
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }
  void TearDown() override {
    server_.reset();
    plat::testing::ClearCookieJar();
    ::unsetenv("QORHS_INET_DIR");
    BrowserContainerTest::TearDown();
  }
  // One GET through the internet face; the body.
  std::string Get(const char* path) {
    HINTERNET session = InternetOpenA("wb", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET connection = InternetConnectA(session, "127.0.0.1", static_cast<INTERNET_PORT>(server_->port()),
                                            nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    HINTERNET request = HttpOpenRequestA(connection, "GET", path, nullptr, nullptr, nullptr, 0, 0);
    std::string body;
    if (HttpSendRequestA(request, nullptr, 0, nullptr, 0)) {
      char buffer[4096];
      DWORD read = 0;
      while (InternetReadFile(request, buffer, sizeof buffer, &read) && read) body.append(buffer, read);
    }
    InternetCloseHandle(session);
    return body;
  }

  std::string inet_;
  std::string base_;
  std::unique_ptr<qorhs::testing::PythonPeer> server_;
};

TEST_F(BrowserGroupPeer, ScriptCookiesReachTheServerAndExpire) {
  HWND w = Open("<html><body></body></html>");
  ASSERT_NE(w, nullptr);
  const std::u16string url = Wide(base_ + "/");
  EXPECT_EQ(Get("/echo"), "cookie=None");
  EXPECT_EQ(Eval(w, (u"String(external.QORWBSetCookie('" + url + u"', 'cli', '1; path=/'))").c_str()), "0");
  EXPECT_EQ(Get("/echo"), "cookie=cli=1");
  Get("/set");
  EXPECT_EQ(Eval(w, (u"new VBArray(external.QORWBGetCookie('" + url + u"', 'srv')).toArray().join('|')").c_str()),
            "0|srv=9");
  const std::string both = Get("/echo");
  EXPECT_NE(both.find("cli=1"), std::string::npos) << both;
  EXPECT_NE(both.find("srv=9"), std::string::npos) << both;
  EXPECT_EQ(ExpireDomainCookies((base_ + "/").c_str()), TRUE);
  EXPECT_EQ(Get("/echo"), "cookie=None");
  EXPECT_EQ(Eval(w, (u"new VBArray(external.QORWBGetCookie('" + url + u"', '')).toArray().join('|')").c_str()), "2");
}

TEST_F(BrowserGroupPeer, CurlDropsTheCookieTheExpiryNames) {
  const std::string jar = qorhs::testing::TestDir() + "/curl.jar";
  auto curl = [&](const std::string& path) {
    const std::string cmd = "curl -s --max-time 20 -b '" + jar + "' -c '" + jar + "' '" + base_ + path + "' >/dev/null";
    return std::system(cmd.c_str());
  };
  auto jarText = [&] {
    std::ifstream in(jar);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  ASSERT_EQ(curl("/set"), 0);
  ASSERT_NE(jarText().find("\tsrv\t9"), std::string::npos) << jarText();
  ASSERT_EQ(curl("/expire"), 0);
  EXPECT_EQ(jarText().find("\tsrv\t"), std::string::npos) << jarText();
}

}  // namespace browser_group_peertest
}  // namespace
