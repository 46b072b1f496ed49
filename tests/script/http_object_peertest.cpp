// The page's HTTP client class against python3 HTTP servers on loopback,
// driven from C++ as page script drives it: requests and responses, streamed
// uploads, output files, content decoding, ready states and callbacks, abort,
// and the authentication answers (a proxy pair only for a proxy's 407).
#include "script/http_object.h"

#include "core/comptr.h"
#include "platform/inet/inet_peer.h"
#include "result_values.h"
#include "script_fakes.h"
#include "testing/needs.h"
#include "testing/test_dir.h"

#include <plat/codepage.h>
#include <plat/env.h>
#include <plat/errors.h>
#include <plat/urlcache.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace http_object_peertest {

const char kServer[] = R"PY(
import base64, http.server, signal, sys, time
signal.alarm(120)
def pattern(n):
    block = bytes(i % 251 for i in range(251 * 64))
    out = bytearray()
    while len(out) < n:
        out += block
    return bytes(out[:n])
PAIR = "Basic " + base64.b64encode(b"puser:ppass").decode()
class H(http.server.BaseHTTPRequestHandler):
    def reply(self, code, body, ctype="application/octet-stream", extra=()):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        if self.path.startswith("http://"):
            if self.headers.get("Proxy-Authorization") != PAIR:
                return self.reply(407, b"proxy auth", extra=[("Proxy-Authenticate", 'Basic realm="p"')])
            return self.reply(200, b"proxied")
        if self.path.startswith("/size/"):
            return self.reply(200, pattern(int(self.path[6:])))
        if self.path == "/utf8":
            return self.reply(200, "Olá É".encode("utf-8"), "text/plain; charset=UTF-8")
        if self.path == "/auth":
            got = self.headers.get("Authorization")
            if got == PAIR:
                return self.reply(401, b"saw the proxy pair")
            if got != "Basic " + base64.b64encode(b"user:secret").decode():
                return self.reply(401, b"no", extra=[("WWW-Authenticate", 'Basic realm="t"')])
            return self.reply(200, b"welcome")
        if self.path == "/slow":
            self.send_response(200)
            self.send_header("Content-Length", "100000000")
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b"x" * 1000); self.wfile.flush(); time.sleep(0.05)
            except OSError:
                return
        self.reply(404, b"missing")
    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(n)
        self.reply(200, data)
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
s.daemon_threads = True
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

// The page side: every call the objects make into the page, answered by rule.
struct Page {
  std::mutex mu;
  std::vector<DWORD> readyStates;  // the object's ready state at each handler call
  std::vector<std::u16string> names;
  std::vector<std::vector<LONG>> numbers;  // numeric arguments of each call
  bool answerAuth = false;
  bool answerCallbacks = true;
  CQORDispatchEx* object = nullptr;
};
Page* g_page = nullptr;

LONG Deliver(HWND, DWORD, const WCHAR* name, VARIANT* argument, VARIANT*, DWORD) {
  Page& page = *g_page;
  std::vector<LONG> numbers;
  for (VARIANT& v : ArrayItems(*argument)) {
    if (v.vt == VT_UI4 || v.vt == VT_I4) numbers.push_back(v.lVal);
    VariantClear(&v);
  }
  VariantClear(argument);
  std::lock_guard<std::mutex> g(page.mu);
  const std::u16string n(name);
  page.names.push_back(n);
  page.numbers.push_back(numbers);
  const std::string cookie = page.object ? std::to_string(page.object->readyStateHandlerCookie()) : "";
  if (page.object && n == std::u16string(cookie.begin(), cookie.end())) {
    page.readyStates.push_back(page.object->readyState());
    return 0x2001;
  }
  if (n == u"QOROnQueryHTTPProxyAuthentication") return page.answerAuth ? 0x2001 : 0x2000;
  return page.answerCallbacks ? 0x2001 : 0x2000;
}

class HttpObjectPeer : public ComFixture {
 protected:
  void SetUp() override {
    ComFixture::SetUp();
    QORHS_NEED_PROGRAMS("/usr/bin/python3");
    server_ = std::make_unique<inetpeer::PythonServer>(kServer);
    ASSERT_GT(server_->port(), 0);
    g_page = &page_;
    previous_ = QORSetCallDelivery(Deliver);
    classObject_ = CQORDispatchEx::New(u"QORHTTP", nullptr, QORHTTP::LookupName, QORHTTP::Invoke, 0);
  }
  void TearDown() override {
    if (http_) {
      Call(DISPID_QORHTTP_CLOSE, {});
      http_->Release();
    }
    if (classObject_) classObject_->Release();
    QORSetCallDelivery(previous_);
    QORHTTPSetProxyCredentials(nullptr, nullptr);
    g_page = nullptr;
    ComFixture::TearDown();
  }
  std::u16string Url(const std::string& path) {
    const std::string u = "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    return std::u16string(u.begin(), u.end());
  }
  // A new object with the constructor arguments.
  void Make(std::vector<VARIANT> args = {}) {
    Args a(std::move(args));
    VARIANT r;
    VariantInit(&r);
    ASSERT_EQ(classObject_->InvokeEx(DISPID_VALUE, 0, DISPATCH_CONSTRUCT, a.Method(), &r, nullptr, nullptr), S_OK);
    ASSERT_EQ(r.vt, VT_DISPATCH);
    http_ = QueryQORDispatchEx(r.pdispVal);
    VariantClear(&r);
    page_.object = http_;
  }
  // A method call; its result object (released by the fixture).
  IDispatch* Call(DISPID id, std::vector<VARIANT> args) {
    Args a(std::move(args));
    VARIANT r;
    VariantInit(&r);
    EXPECT_EQ(http_->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, a.Method(), &r, nullptr, nullptr), S_OK);
    if (r.vt != VT_DISPATCH) return nullptr;
    results_.push_back(r.pdispVal);
    return r.pdispVal;
  }
  void Put(DISPID id, VARIANT value) {
    Args a({value});
    EXPECT_EQ(http_->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, a.Put(), nullptr, nullptr, nullptr), S_OK);
  }
  LONG Number(IDispatch* r, const WCHAR* name) {
    VARIANT v = NamedValue(r, name);
    VARIANT n;
    VariantInit(&n);
    VariantChangeType(&n, &v, 0, VT_R8);
    VariantClear(&v);
    return static_cast<LONG>(n.dblVal);
  }
  std::u16string Content(IDispatch* r) { return NamedText(r, u"Content"); }
  void ReadyHandler() {
    Args a({VDisp(&readyFunction_)});
    ASSERT_EQ(http_->Invoke(DISPID_QOR_ONREADYSTATECHANGE, IID_NULL, 0, DISPATCH_PROPERTYPUT, a.Put(), nullptr,
                            nullptr, nullptr),
              S_OK);
  }
  ~HttpObjectPeer() override {
    for (IDispatch* r : results_) r->Release();
  }

  std::unique_ptr<inetpeer::PythonServer> server_;
  Page page_;
  QORDeliverCallProc previous_ = nullptr;
  CQORDispatchEx* classObject_ = nullptr;
  CQORDispatchEx* http_ = nullptr;
  RecordingFunction readyFunction_, callback_;
  std::vector<IDispatch*> results_;
};

std::string Pattern(std::size_t n) { return inetpeer::Pattern(n); }

// The bytes as ANSI (Windows-1252) text, as Content gives a body that is not UTF-8.
std::u16string Latin(const std::string& bytes) {
  std::u16string s(bytes.size(), u'\0');
  const int n = MultiByteToWideChar(1252, 0, bytes.data(), static_cast<int>(bytes.size()), s.data(),
                                    static_cast<int>(s.size()));
  s.resize(static_cast<std::size_t>(n > 0 ? n : 0));
  return s;
}

TEST_F(HttpObjectPeer, GetWithReadyStatesInOrder) {
  Make();
  ReadyHandler();
  Put(DISPID_QORHTTP_ONDATASENT, VDisp(&callback_));
  IDispatch* opened = Call(DISPID_QORHTTP_OPEN, {VStr(u"GET"), VStr(Url("/size/1000").c_str())});
  EXPECT_TRUE(NamedBool(opened, u"Success"));
  EXPECT_EQ(NamedText(static_cast<IDispatchEx*>(http_), u"Verb"), u"GET");
  Call(DISPID_QORHTTP_SEND, {VStr(u"")});
  IDispatch* r = Call(DISPID_QORHTTP_RECEIVE, {VInt(2)});
  EXPECT_TRUE(NamedBool(r, u"Success"));
  EXPECT_TRUE(NamedBool(r, u"Finished"));
  EXPECT_EQ(NamedText(r, u"HeaderStatusCode"), u"200");
  EXPECT_EQ(Number(r, u"HeaderContentLength"), 1000);
  EXPECT_EQ(Content(r), Latin(Pattern(1000)));
  EXPECT_EQ(Number(r, u"ContentLength"), 1000);
  std::lock_guard<std::mutex> g(page_.mu);
  EXPECT_EQ(page_.readyStates, (std::vector<DWORD>{10, 20, 30, 40, 60}));
  // The data-sent callback got status 0 and the object.
  bool sentSeen = false;
  for (std::size_t i = 0; i < page_.names.size(); ++i)
    if (page_.numbers[i] == std::vector<LONG>{0} && page_.names[i] != u"QOROnQueryHTTPProxyAuthentication")
      sentSeen = true;
  EXPECT_TRUE(sentSeen);
}

TEST_F(HttpObjectPeer, NoReadyStateCallsWithoutAHandler) {
  Make();
  Call(DISPID_QORHTTP_OPEN, {VStr(u"GET"), VStr(Url("/size/10").c_str())});
  Call(DISPID_QORHTTP_SEND, {VStr(u"")});
  Call(DISPID_QORHTTP_RECEIVE, {VInt(2)});
  std::lock_guard<std::mutex> g(page_.mu);
  EXPECT_TRUE(page_.names.empty());
  EXPECT_EQ(http_->readyState(), 0u);
}

TEST_F(HttpObjectPeer, BeforeOpenAndStoredSettings) {
  Make();
  IDispatch* r = Call(DISPID_QORHTTP_ADDHEADER, {VStr(u"X-A"), VStr(u"1")});
  EXPECT_FALSE(NamedBool(r, u"Success"));
  EXPECT_EQ(Number(r, u"ErrorCode"), 105);
  Put(DISPID_QORHTTP_CONNECTTIMEOUT, VInt(1234));
  VARIANT v;
  VariantInit(&v);
  DISPPARAMS none{};
  ASSERT_EQ(http_->Invoke(DISPID_QORHTTP_CONNECTTIMEOUT, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &v, nullptr,
                          nullptr),
            S_OK);
  EXPECT_EQ(v.lVal, 1234);
  Call(DISPID_QORHTTP_OPEN, {VStr(u"GET"), VStr(Url("/size/10").c_str())});
  r = Call(DISPID_QORHTTP_OPEN, {VStr(u"GET"), VStr(Url("/size/10").c_str())});
  EXPECT_EQ(Number(r, u"ErrorCode"), 105);  // a second Open
}

TEST_F(HttpObjectPeer, LockCacheHoldsTheCachedEntry) {
  const std::string cache = qorhs::testing::TestDir() + "/inet";
  ::setenv("QORHS_INET_DIR", cache.c_str(), 1);
  const std::u16string url = Url("/size/100");
  const std::string narrow(url.begin(), url.end());
  char path[MAX_PATH] = {};
  ASSERT_EQ(URLDownloadToCacheFileA(nullptr, narrow.c_str(), path, sizeof path, 0, nullptr), S_OK);
  Make();
  Call(DISPID_QORHTTP_OPEN, {VStr(u"GET"), VStr(url.c_str())});
  IDispatch* r = Call(DISPID_QORHTTP_LOCKCACHE, {});
  ASSERT_TRUE(NamedBool(r, u"Success"));
  EXPECT_EQ(NamedText(r, u"CacheLocalFile"), std::u16string(path, path + std::strlen(path)));
  EXPECT_EQ(Number(r, u"CacheLocalFileSize"), 100);
  EXPECT_FALSE(DeleteUrlCacheEntryA(narrow.c_str())) << "held";
  EXPECT_TRUE(NamedBool(Call(DISPID_QORHTTP_UNLOCKCACHE, {}), u"Success"));
  r = Call(DISPID_QORHTTP_UNLOCKCACHE, {});
  EXPECT_EQ(Number(r, u"ErrorCode"), 4);
  EXPECT_TRUE(DeleteUrlCacheEntryA(narrow.c_str()));
  r = Call(DISPID_QORHTTP_LOCKCACHE, {});
  EXPECT_EQ(Number(r, u"ErrorCode"), 4) << "no entry";
  ::unsetenv("QORHS_INET_DIR");
}

TEST_F(HttpObjectPeer, PostEchoAndUtf8Decoding) {
  Make();
  Call(DISPID_QORHTTP_OPEN, {VStr(u"POST"), VStr(Url("/echo").c_str())});
  IDispatch* r = Call(DISPID_QORHTTP_SEND, {VStr(u"a=1&b=two"), VInt(5)});  // flags 1 and 4: send and receive
  EXPECT_EQ(Content(r), u"a=1&b=two");
  Call(DISPID_QORHTTP_CLOSE, {});
  http_->Release();
  http_ = nullptr;

  Make();
  Call(DISPID_QORHTTP_OPEN, {VStr(u"GET"), VStr(Url("/utf8").c_str())});
  Call(DISPID_QORHTTP_SEND, {VStr(u"")});
  r = Call(DISPID_QORHTTP_RECEIVE, {VInt(2)});
  EXPECT_EQ(Content(r), u"Olá É");
  EXPECT_EQ(Number(r, u"ContentLength"), 12);  // five UTF-16 characters and the terminator
}

TEST_F(HttpObjectPeer, FiveMegabytesInOneReceiveAndTheOutputFile) {
  Make();
  const std::string path = qorhs::testing::TestDir() + "/out.bin";
  const std::u16string wide(path.begin(), path.end());
  Put(DISPID_QORHTTP_OUTPUTFILE, VStr(wide.c_str()));
  Put(DISPID_QORHTTP_RECEIVEBUFFERSIZE, VInt(65536));
  Call(DISPID_QORHTTP_OPEN, {VStr(u"GET"), VStr(Url("/size/5242880").c_str())});
  Call(DISPID_QORHTTP_SEND, {VStr(u"")});
  IDispatch* r = Call(DISPID_QORHTTP_RECEIVE, {VInt(2)});
  EXPECT_EQ(Number(r, u"ContentLength"), 5242880);
  EXPECT_EQ(Number(r, u"BytesReceived"), 5242880);
  EXPECT_TRUE(Content(r) == Latin(Pattern(5242880)));
  Call(DISPID_QORHTTP_CLOSE, {});
  // The file holds the body exactly (cmp against what the server sends).
  const std::string expected = qorhs::testing::TestDir() + "/expected.bin";
  std::ofstream(expected, std::ios::binary) << Pattern(5242880);
  EXPECT_EQ(inetpeer::Run("cmp -s '" + path + "' '" + expected + "'"), 0);
}

TEST_F(HttpObjectPeer, StreamedUploadArrivesWhole) {
  Make();
  std::string data;
  for (int i = 0; i < 50; ++i) data += "chunk-" + std::to_string(i) + std::string(1000, static_cast<char>('a' + i % 26));
  Call(DISPID_QORHTTP_SETOUTPUTSTREAM, {VInt(static_cast<LONG>(data.size()))});
  Call(DISPID_QORHTTP_OPEN, {VStr(u"POST"), VStr(Url("/echo").c_str())});
  for (std::size_t at = 0; at < data.size(); at += 7000) {
    const std::string piece = data.substr(at, 7000);
    const std::u16string wide(piece.begin(), piece.end());
    Call(DISPID_QORHTTP_SEND, {VStr(wide.c_str())});
  }
  IDispatch* r = Call(DISPID_QORHTTP_RECEIVE, {VInt(2)});
  EXPECT_EQ(NamedText(r, u"HeaderStatusCode"), u"200");
  EXPECT_EQ(Number(r, u"BytesSent"), static_cast<LONG>(data.size()));
  EXPECT_TRUE(Content(r) == Latin(data));
}

TEST_F(HttpObjectPeer, ReceiveAvailableThenAbort) {
  Make();
  ReadyHandler();
  Call(DISPID_QORHTTP_OPEN, {VStr(u"GET"), VStr(Url("/slow").c_str())});
  Call(DISPID_QORHTTP_SEND, {VStr(u""), VInt(1)});
  IDispatch* first = Call(DISPID_QORHTTP_RECEIVE, {VInt(1)});
  EXPECT_FALSE(NamedBool(first, u"Finished"));
  const std::size_t firstLength = Content(first).size();
  EXPECT_GT(firstLength, 0u);
  IDispatch* second = Call(DISPID_QORHTTP_RECEIVE, {VInt(1)});
  EXPECT_GT(Content(second).size(), 0u);
  IDispatch* aborted = Call(DISPID_QORHTTP_ABORT, {});
  EXPECT_EQ(Number(aborted, u"ErrorCode"), 303);
  IDispatch* done = Call(DISPID_QORHTTP_GETINFO, {});
  (void)done;
  Call(DISPID_QORHTTP_CLOSE, {});  // waits for the worker
  std::lock_guard<std::mutex> g(page_.mu);
  ASSERT_GE(page_.readyStates.size(), 2u);
  EXPECT_EQ(page_.readyStates[page_.readyStates.size() - 2], 50u);
  EXPECT_EQ(page_.readyStates.back(), 60u);
}

TEST_F(HttpObjectPeer, ProxyPairOnlyForAProxyAsking) {
  QORHTTPSetProxyCredentials("puser", "ppass");
  page_.answerAuth = true;
  const std::string proxy = "127.0.0.1:" + std::to_string(server_->port());
  const std::u16string wideProxy(proxy.begin(), proxy.end());
  Make({VInt(INTERNET_OPEN_TYPE_PROXY), VStr(wideProxy.c_str())});
  Call(DISPID_QORHTTP_OPEN, {VStr(u"GET"), VStr(u"http://127.0.0.1:9/via")});
  Call(DISPID_QORHTTP_SEND, {VStr(u"")});
  IDispatch* r = Call(DISPID_QORHTTP_RECEIVE, {VInt(2)});
  EXPECT_EQ(NamedText(r, u"HeaderStatusCode"), u"200");
  EXPECT_EQ(Content(r), u"proxied");
  Call(DISPID_QORHTTP_CLOSE, {});
  http_->Release();
  http_ = nullptr;

  // A server asking (401) never gets the proxy pair, only the object's own.
  Make();
  Call(DISPID_QORHTTP_OPEN, {VStr(u"GET"), VStr(Url("/auth").c_str())});
  Call(DISPID_QORHTTP_SEND, {VStr(u"")});
  r = Call(DISPID_QORHTTP_RECEIVE, {VInt(2)});
  EXPECT_EQ(NamedText(r, u"HeaderStatusCode"), u"401");
  EXPECT_NE(Content(r), u"saw the proxy pair");
  {
    std::lock_guard<std::mutex> g(page_.mu);
    std::size_t asked = 0;
    for (const auto& n : page_.names) asked += n == u"QOROnQueryHTTPProxyAuthentication";
    EXPECT_GE(asked, 1u);
    EXPECT_LE(asked, 4u);  // resends are bounded
  }
  Call(DISPID_QORHTTP_CLOSE, {});
  http_->Release();
  http_ = nullptr;

  Make();
  Put(DISPID_QORHTTP_USER, VStr(u"user"));
  Put(DISPID_QORHTTP_USERPASSWORD, VStr(u"secret"));
  Call(DISPID_QORHTTP_OPEN, {VStr(u"GET"), VStr(Url("/auth").c_str())});
  Call(DISPID_QORHTTP_SEND, {VStr(u"")});
  r = Call(DISPID_QORHTTP_RECEIVE, {VInt(2)});
  EXPECT_EQ(Content(r), u"welcome");
}

TEST_F(HttpObjectPeer, HttpsWithPfxClientCertificate) {
  QORHS_NEED_PROGRAMS("openssl");
  const std::string dir = qorhs::testing::TestDir();
  ASSERT_TRUE(inetpeer::MakeTestCertificates(dir));
  auto tls = inetpeer::StartTlsServer(dir, true);
  ASSERT_GT(tls->port(), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(tls->port()) + "/";
  const std::u16string wideUrl(url.begin(), url.end());
  const std::string pfx = dir + "/client.pfx";
  const std::u16string widePfx(pfx.begin(), pfx.end());
  struct Case {
    const char* ca;
    bool certificate;
    LONG systemError;
  };
  const Case cases[] = {
      {"other.pem", true, static_cast<LONG>(ERROR_INTERNET_INVALID_CA)},  // reported, never ignored
      {"ca.pem", false, static_cast<LONG>(ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED)},
      {"ca.pem", true, 0},
  };
  for (const Case& c : cases) {
    SetEnvironmentVariableA("QORHS_CA_FILE", (dir + "/" + c.ca).c_str());
    Make();
    if (c.certificate) {
      Put(DISPID_QORHTTP_CERTIFICATE, VStr(widePfx.c_str()));
      Put(DISPID_QORHTTP_CERTIFICATEPASSWORD, VStr(u"pfx-pass"));
    }
    Call(DISPID_QORHTTP_OPEN, {VStr(u"GET"), VStr(wideUrl.c_str()), VInt(443), VInt(INTERNET_FLAG_SECURE)});
    Call(DISPID_QORHTTP_SEND, {VStr(u"")});
    IDispatch* r = Call(DISPID_QORHTTP_RECEIVE, {VInt(2)});
    EXPECT_EQ(Number(r, u"SystemErrorCode"), c.systemError) << c.ca << " " << c.certificate;
    if (c.systemError == 0) {
      EXPECT_EQ(NamedText(r, u"HeaderStatusCode"), u"200");
      EXPECT_NE(Content(r).find(u"s_server"), std::u16string::npos);
    } else {
      EXPECT_FALSE(NamedBool(r, u"Success"));
      EXPECT_EQ(Number(r, u"BytesReceived"), 0);
    }
    Call(DISPID_QORHTTP_CLOSE, {});
    http_->Release();
    http_ = nullptr;
  }
  SetEnvironmentVariableA("QORHS_CA_FILE", nullptr);
}

}  // namespace http_object_peertest
