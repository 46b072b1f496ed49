// Whole-resource fetches of the document engine against python3 and openssl
// peers on loopback: encodings decoded, redirects bounded, sizes bounded,
// credentials only on request, cancellation of a stalled server, the cookie
// jar shared with the cookie functions, certificates checked.
#include <plat/cookies.h>
#include <plat/env.h>
#include <plat/webfetch.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/inet/inet_peer.h"
#include "tests/testing/test_dir.h"

namespace {
namespace webfetch_peertest {

// Exercises FetchWeb by filling a WebRequest, fetching from a local server and checking the
// WebResponse. The python handler picks its behaviour from the request path, so a test chooses
// encodings, redirects, stalls or cookies by URL alone. One server process serves the whole suite,
// and its 120 second alarm therefore covers all the tests together. What must not carry over, the
// data directory and the CA file setting, is reset around each test through the environment. The
// certificate test starts a TLS server of its own.
constexpr char kServer[] = R"PY(
import base64, gzip, http.server, signal, sys, threading, zlib
signal.alarm(120)
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def reply(self, code, body, headers=()):
        self.send_response(code)
        for k, v in headers: self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        p = self.path
        if p == "/gzip":
            self.reply(200, gzip.compress(b"zipped text"), [("Content-Encoding", "gzip")])
        elif p == "/deflate":
            self.reply(200, zlib.compress(b"deflated text"), [("Content-Encoding", "deflate")])
        elif p.startswith("/hop/"):
            n = int(p[5:])
            self.reply(302, b"", [("Location", "/hop/%d" % (n - 1) if n > 0 else "/plain")])
        elif p == "/plain":
            self.reply(200, "caf\u00e9".encode("latin-1"), [("Content-Type", "text/html; charset=iso-8859-1")])
        elif p == "/big":
            self.reply(200, b"x" * (2 << 20))
        elif p == "/bigzip":
            self.reply(200, gzip.compress(b"y" * (4 << 20)), [("Content-Encoding", "gzip")])
        elif p == "/auth":
            if self.headers.get("Authorization") == "Basic " + base64.b64encode(b"ann:pw").decode():
                self.reply(200, b"welcome")
            else:
                self.reply(401, b"no", [("WWW-Authenticate", 'Basic realm="r"')])
        elif p == "/set":
            self.reply(200, b"set", [("Set-Cookie", "jar=one; Path=/")])
        elif p == "/echo":
            self.reply(200, (self.headers.get("Cookie") or "-").encode())
        elif p.startswith("/disposition/"):
            # The header's value as the path names it, "-" for none; "moved"
            # first redirects, marked as an attachment, to the plain page.
            v = p[len("/disposition/"):].replace("%20", " ").replace("%22", '"')
            if v == "moved":
                self.reply(302, b"", [("Content-Disposition", "attachment"), ("Location", "/plain")])
            else:
                self.reply(200, b"file", [("Content-Disposition", v)] if v != "-" else [])
        elif p == "/missing":
            self.reply(404, b"not here")
        elif p == "/stall":
            threading.Event().wait(100)
        elif p in ("/trickle", "/halt"):
            # Ten bytes a little at a time (0.4 s apart); "/halt" stops after
            # the first two and holds the connection.
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            for i in range(10):
                if p == "/halt" and i == 2:
                    threading.Event().wait(100)
                self.wfile.write(b"t")
                self.wfile.flush()
                threading.Event().wait(0.4)
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
srv.daemon_threads = True
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

class WebFetchPeer : public ::testing::Test {
 protected:
  // Starts the server once for the suite. Its port is checked in SetUp, so that a failed start is
  // reported by each test.
  static void SetUpTestSuite() {
    server_ = new inetpeer::PythonServer(kServer);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // The directory is removed and made again, so that a jar file left there by an earlier run or
  // test is not picked up.
  void SetUp() override {
    ASSERT_GT(server_->port(), 0);
    dir_ = qorhs::testing::TestDir() + "/webfetch";
    inetpeer::Run("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'");
    SetEnvironmentVariableA("QORHS_INET_DIR", dir_.c_str());
  }
  // Passing null removes a variable. The CA file is dropped here too, although one test sets it,
  // because a failed ASSERT there returns early.
  void TearDown() override {
    SetEnvironmentVariableA("QORHS_INET_DIR", nullptr);
    SetEnvironmentVariableA("QORHS_CA_FILE", nullptr);
  }
  // The path must begin with "/". Usable only between the suite's set-up and tear-down, while
  // server_ points to a server.
  static std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  static inetpeer::PythonServer* server_;
  std::string dir_;
};
inetpeer::PythonServer* WebFetchPeer::server_ = nullptr;

TEST_F(WebFetchPeer, AnswersAsTheServerSentThem) {
  // One fetch and its expected outcome. "/hop/3" takes four redirects (3, 2, 1, 0, then "/plain")
  // and is followed; "/hop/12" would take thirteen and is given up with the 302 as its status.
  // "/big" is 2 MiB against a bound of 1 MiB, and "/bigzip" is small on the wire but unpacks to 4
  // MiB.
  struct Case {
    const char* path;
    std::size_t maxBytes;
    // Zero for any complete answer, a 404 included: an HTTP status is not a transfer error.
    DWORD error;
    // An oversized body shares its error code with a cancelled fetch; this flag tells them apart.
    bool tooLarge;
    long status;
    // Compared byte for byte: the Latin-1 "\xE9" of "/plain" arrives unconverted. When the size
    // bound is passed the body is empty, not cut short.
    const char* body;
    // The path of the final URL after redirects, or null to leave it unchecked.
    const char* endsAt;
  } cases[] = {
      {"/gzip", 1u << 20, 0, false, 200, "zipped text", "/gzip"},
      {"/deflate", 1u << 20, 0, false, 200, "deflated text", "/deflate"},
      {"/hop/3", 1u << 20, 0, false, 200, "caf\xE9", "/plain"},
      {"/hop/12", 1u << 20, ERROR_HTTP_REDIRECT_FAILED, false, 302, "", nullptr},
      {"/big", 1u << 20, ERROR_INTERNET_OPERATION_CANCELLED, true, 200, "", nullptr},
      // The bound holds for the decoded bytes, not the bytes on the wire.
      {"/bigzip", 1u << 20, ERROR_INTERNET_OPERATION_CANCELLED, true, 200, "", nullptr},
      {"/missing", 1u << 20, 0, false, 404, "not here", "/missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    plat::inet::WebRequest request;
    request.url = Url(c.path);
    request.maxBytes = c.maxBytes;
    const plat::inet::WebResponse r = plat::inet::FetchWeb(request);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.tooLarge, c.tooLarge);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.endsAt) {
      EXPECT_EQ(r.url, Url(c.endsAt));
    }
  }
  plat::inet::WebRequest plain;
  plain.url = Url("/plain");
  // The whole header value is kept, charset included, which a caller needs to decode the raw bytes
  // of the body.
  EXPECT_EQ(plat::inet::FetchWeb(plain).contentType, "text/html; charset=iso-8859-1");
}

// A response is a file to save when its Content-Disposition says
// "attachment" (any case, with or without parameters); the mark is the last
// response's, not a redirect's.
TEST_F(WebFetchPeer, AnAttachmentIsMarked) {
  // The value travels in the URL, where the server turns back only %20 and %22. "attachments"
  // shows that the word must match as a whole, and "inline; filename=attachment" that a parameter
  // doesn't count.
  const struct {
    const char* value;
    bool attachment;
  } cases[] = {
      {"attachment", true},
      {"Attachment;%20filename=%22a.txt%22", true},
      {"%20ATTACHMENT%20;filename=a", true},
      {"inline", false},
      {"inline;%20filename=attachment", false},
      {"attachments", false},
      {"-", false},
      {"moved", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    plat::inet::WebRequest request;
    // For "moved" the redirect carries the attachment header and "/plain" does not, so the final
    // response must come out unmarked.
    request.url = Url(std::string("/disposition/") + c.value);
    const plat::inet::WebResponse r = plat::inet::FetchWeb(request);
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(r.attachment, c.attachment);
  }
}

TEST_F(WebFetchPeer, CredentialsGoOnlyWhereTheServerAsks) {
  plat::inet::WebRequest request;
  request.url = Url("/auth");
  plat::inet::WebResponse r = plat::inet::FetchWeb(request);
  EXPECT_EQ(r.status, 401);
  // Without a user the 401 comes back as an ordinary answer, flagged so that the caller can ask
  // for credentials and fetch again.
  EXPECT_TRUE(r.authAsked);
  request.user = "ann";
  request.password = "pw";
  r = plat::inet::FetchWeb(request);
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.authAsked);
  EXPECT_EQ(r.body, "welcome");
  // A 404 asks for nothing.
  request.url = Url("/missing");
  // The request still carries the user and password, so the flag follows from the answer, not from
  // their presence.
  EXPECT_FALSE(plat::inet::FetchWeb(request).authAsked);
}

TEST_F(WebFetchPeer, CookiesAreTheJarsOfTheCookieFunctions) {
  plat::inet::WebRequest request;
  request.url = Url("/set");
  ASSERT_EQ(plat::inet::FetchWeb(request).status, 200);
  char text[256] = {};
  DWORD size = sizeof text;
  // First direction: a cookie set by a fetched response is read through the cookie function.
  ASSERT_TRUE(InternetGetCookieExA(Url("/").c_str(), "jar", text, &size, 0, nullptr));
  EXPECT_EQ(std::string(text), "jar=one");
  // The call returns a cookie state and not a plain success flag, hence the comparison with the
  // accepted state.
  ASSERT_EQ(InternetSetCookieExA(Url("/").c_str(), "two", "2", 0, 0), static_cast<DWORD>(COOKIE_STATE_ACCEPT));
  // Second direction: "/echo" answers with the Cookie header it received, or "-" without one. Each
  // cookie is searched for by itself, so their order doesn't matter.
  request.url = Url("/echo");
  const std::string sent = plat::inet::FetchWeb(request).body;
  EXPECT_NE(sent.find("jar=one"), std::string::npos) << sent;
  EXPECT_NE(sent.find("two=2"), std::string::npos) << sent;
}

TEST_F(WebFetchPeer, CancellingEndsAStalledFetch) {
  // The fetch holds a pointer to this flag, so it is declared outside the worker and outlives the
  // request.
  std::atomic<bool> cancel{false};
  std::atomic<bool> done{false};
  plat::inet::WebResponse r;
  std::thread worker([&] {
    plat::inet::WebRequest request;
    request.url = Url("/stall");
    request.cancel = &cancel;
    r = plat::inet::FetchWeb(request);
    // Set after r has been written. The test reads r only once this is seen and the thread is
    // joined, so r needs no lock.
    done = true;
  });
  // Still waiting on the server after a while; then cancelled, it ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  cancel = true;
  // Thirty seconds is well under the 100 the server stalls for, so an end within that time comes
  // from the cancellation and not from the server.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(done.load());
  worker.join();
  EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INTERNET_OPERATION_CANCELLED));
  // Separates this end from an oversized body, which reports the same error.
  EXPECT_FALSE(r.tooLarge);
}

// The stall limit ends a transfer that receives nothing for that long, before
// or within the answer; one that keeps coming may take longer in all.
TEST_F(WebFetchPeer, AStallLimitEndsSilentTransfersOnly) {
  // "/halt" sends two bytes and goes silent; they are not handed out, so its body is empty.
  // "/trickle" needs about four seconds for its ten bytes, twice the limit, and still arrives
  // whole.
  const struct {
    const char* path;
    DWORD error;
    const char* body;
  } cases[] = {
      {"/stall", ERROR_INTERNET_TIMEOUT, ""},
      {"/halt", ERROR_INTERNET_TIMEOUT, ""},
      {"/trickle", 0, "tttttttttt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    plat::inet::WebRequest request;
    request.url = Url(c.path);
    // The limit has to lie well above the 0.4 second gap between bytes and below the length of the
    // whole trickle, or the last case would prove nothing.
    request.stallSeconds = 2;
    const plat::inet::WebResponse r = plat::inet::FetchWeb(request);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(WebFetchPeer, CertificatesAreCheckedAndRefusedPortsReported) {
  ASSERT_TRUE(inetpeer::MakeTestCertificates(dir_));
  auto tls = inetpeer::StartTlsServer(dir_, false);
  ASSERT_GT(tls->port(), 0);
  plat::inet::WebRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(tls->port()) + "/";
  // Trusts a certificate that did not sign the server's, so the fetch must fail before any body is
  // handed over.
  SetEnvironmentVariableA("QORHS_CA_FILE", (dir_ + "/other.pem").c_str());
  plat::inet::WebResponse r = plat::inet::FetchWeb(request);
  EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_INTERNET_INVALID_CA));
  EXPECT_TRUE(r.body.empty());
  // The new value counts for the very next fetch in the same process, with the same request.
  SetEnvironmentVariableA("QORHS_CA_FILE", (dir_ + "/ca.pem").c_str());
  r = plat::inet::FetchWeb(request);
  EXPECT_EQ(r.error, 0u);
  // The page openssl's test server returns contains its own name, which shows that the body came
  // through.
  EXPECT_NE(r.body.find("s_server"), std::string::npos) << r.body;
  // The same server under another name for itself does not match its certificate.
  request.url = "https://localhost:" + std::to_string(tls->port()) + "/";
  // The right CA is still set, so only the host name can cause this refusal. It is reported with
  // the same code as an unknown CA.
  EXPECT_EQ(plat::inet::FetchWeb(request).error, static_cast<DWORD>(ERROR_INTERNET_INVALID_CA));
  // Nothing listens on a port just freed.
  const int port = tls->port();
  // Stops the server and frees its port, which was copied first because tls is null from here on.
  tls.reset();
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  EXPECT_EQ(plat::inet::FetchWeb(request).error, static_cast<DWORD>(ERROR_INTERNET_CANNOT_CONNECT));
  request.url = "ftp://127.0.0.1/";
  // A scheme the fetcher doesn't handle gets an error about the URL, not about the connection.
  EXPECT_EQ(plat::inet::FetchWeb(request).error, static_cast<DWORD>(ERROR_INTERNET_INVALID_URL));
}

}  // namespace webfetch_peertest
}  // namespace
