// The internet face against python3 HTTP servers and openssl s_server on
// loopback: asynchronous and blocking requests, bodies both ways, streamed
// uploads, authentication, a proxy asking for credentials, certificate
// checks and client certificates.
#include <gtest/gtest.h>
#include <plat/env.h>
#include <plat/errors.h>
#include <plat/inet.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "inet_peer.h"
#include "testing/needs.h"
#include "testing/test_dir.h"

namespace {

using inetpeer::Complete;
using inetpeer::Notice;
using inetpeer::Notices;

// Runs real HTTP and TLS transfers through the internet calls and compares what both ends saw.
// InetPeer starts the Python server below for each test, and the request path picks its answer.
// Open builds an asynchronous session whose notices land in notices_, so a call that may pend is
// finished through Complete before its answer is queried or read. InetTls makes certificates and a
// TLS server instead, and its Get does one blocking request in a session of its own.
const char kServer[] = R"PY(
import base64, http.server, signal, sys
signal.alarm(120)
def pattern(n):
    block = bytes(i % 251 for i in range(251 * 64))
    out = bytearray()
    while len(out) < n:
        out += block
    return bytes(out[:n])
class H(http.server.BaseHTTPRequestHandler):
    def reply(self, code, body, ctype="application/octet-stream", extra=()):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
    def do_GET(self):
        if self.path.startswith("http://"):
            if self.headers.get("Proxy-Authorization") != "Basic " + base64.b64encode(b"puser:ppass").decode():
                return self.reply(407, b"proxy auth", extra=[("Proxy-Authenticate", 'Basic realm="p"')])
            return self.reply(200, b"proxied " + self.path.encode())
        if self.path.startswith("/size/"):
            return self.reply(200, pattern(int(self.path[6:])))
        if self.path == "/auth":
            if self.headers.get("Authorization") != "Basic " + base64.b64encode(b"user:secret").decode():
                return self.reply(401, b"no", extra=[("WWW-Authenticate", 'Basic realm="t"')])
            return self.reply(200, b"welcome")
        if self.path == "/headers":
            return self.reply(200, ("X-Test=%s" % self.headers.get("X-Test")).encode())
        if self.path == "/redirect":
            return self.reply(302, b"", extra=[("Location", "/size/10")])
        self.reply(404, b"missing")
    do_HEAD = do_GET
    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(n)
        self.reply(200, data, extra=[("X-Received", str(len(data))),
                                     ("X-Type", str(self.headers.get("Content-Type")))])
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

class InetPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("/usr/bin/python3");
    server_ = std::make_unique<inetpeer::PythonServer>(kServer);
    // Open and the proxy test build on this port. A fatal failure in SetUp keeps the test body
    // from running.
    ASSERT_GT(server_->port(), 0);
  }
  // Closing the session closes the connection and request opened under it. It happens here, before
  // the members are destroyed, because the handles carry the address of notices_ as their context.
  void TearDown() override {
    if (session_) InternetCloseHandle(session_);
  }
  // An asynchronous session and a request on the server.
  HINTERNET Open(const char* verb, const char* path, DWORD flags = 0, DWORD access = INTERNET_OPEN_TYPE_DIRECT,
                 const char* proxy = nullptr) {
    // Call Open once per test: session_ holds a single session, and TearDown closes that one.
    session_ = InternetOpenA("inet-test", access, proxy, nullptr, INTERNET_FLAG_ASYNC);
    // The callback is set before the connection and request are opened, so that they inherit it
    // and their creation is reported too.
    EXPECT_NE(InternetSetStatusCallback(session_, &Notices::Callback), INTERNET_INVALID_STATUS_CALLBACK);
    // Callback casts the context back to a Notices, so both handles are given the address of
    // notices_.
    HINTERNET connection = InternetConnectA(session_, "127.0.0.1", static_cast<INTERNET_PORT>(server_->port()),
                                            nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, notices_.context());
    return HttpOpenRequestA(connection, verb, path, nullptr, nullptr, nullptr, flags, notices_.context());
  }
  // Gives the text answer or "!" and the error number. The custom field name travels in the same
  // buffer as the answer, so each must fit in 256 bytes with its terminator.
  std::string Query(HINTERNET request, DWORD level, const char* custom = nullptr) {
    char buffer[256] = {};
    if (custom) std::strcpy(buffer, custom);
    DWORD length = sizeof buffer;
    if (!HttpQueryInfoA(request, level, buffer, &length, nullptr)) return "!" + std::to_string(GetLastError());
    return buffer;
  }
  std::unique_ptr<inetpeer::PythonServer> server_;
  Notices notices_;
  HINTERNET session_ = nullptr;
};

TEST_F(InetPeer, AsynchronousGetReadsTheWholeBody) {
  HINTERNET request = Open("GET", "/size/300000");
  ASSERT_NE(request, nullptr);
  Notice created{};
  // Takes one creation notice. Others may stay queued without harm, as Complete looks for a
  // different status.
  ASSERT_TRUE(notices_.Next(INTERNET_STATUS_HANDLE_CREATED, &created));
  EXPECT_FALSE(HttpSendRequestA(request, nullptr, 0, nullptr, 0));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  DWORD error = 0;
  // FALSE stands for the send already made. Complete reads GetLastError again, so nothing that
  // could change it may come between the send and this line.
  ASSERT_TRUE(Complete(notices_, FALSE, &error)) << error;
  EXPECT_EQ(Query(request, HTTP_QUERY_STATUS_CODE), "200");
  EXPECT_EQ(Query(request, HTTP_QUERY_CONTENT_LENGTH), "300000");
  // The agent name given to InternetOpenA in Open goes out as the User-Agent field.
  EXPECT_EQ(Query(request, HTTP_QUERY_CUSTOM | HTTP_QUERY_FLAG_REQUEST_HEADERS, "User-Agent"), "inet-test");
  std::string body;
  // With 4096-byte pieces, 300000 bytes take at least 74 reads with data (73 full ones leave 992
  // bytes), then an empty read that ends the loop.
  ASSERT_TRUE(inetpeer::ReadAll(notices_, request, &body, 4096));
  EXPECT_EQ(body, inetpeer::Pattern(300000));
}

TEST_F(InetPeer, BodyLargerThanTheBufferArrivesWhole) {
  // More than the face holds before pausing the transfer: the reads resume it.
  HINTERNET request = Open("GET", "/size/5242880");
  DWORD error = 0;
  ASSERT_TRUE(Complete(notices_, HttpSendRequestA(request, nullptr, 0, nullptr, 0), &error)) << error;
  std::string body;
  ASSERT_TRUE(inetpeer::ReadAll(notices_, request, &body, 65536));
  EXPECT_EQ(body.size(), 5242880u);
  // Compared inside EXPECT_TRUE, so a mismatch does not print two bodies of 5 MiB each.
  EXPECT_TRUE(body == inetpeer::Pattern(5242880));
}

TEST_F(InetPeer, PostCarriesTheDataAndHeaders) {
  HINTERNET request = Open("POST", "/echo");
  ASSERT_TRUE(HttpAddRequestHeadersA(request, "X-Test: one\r\n", static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD));
  // The fixed part is 13 characters, so the body is 2013 bytes, and the server must report that
  // count in X-Received.
  std::string data = "name=value&x=" + std::string(2000, 'y');
  DWORD error = 0;
  ASSERT_TRUE(Complete(notices_,
                       HttpSendRequestA(request, nullptr, 0, data.data(), static_cast<DWORD>(data.size())), &error));
  EXPECT_EQ(Query(request, HTTP_QUERY_CUSTOM, "X-Received"), std::to_string(data.size()));
  // No content type is made up for the caller.
  EXPECT_EQ(Query(request, HTTP_QUERY_CUSTOM, "X-Type"), "None");
  std::string body;
  ASSERT_TRUE(inetpeer::ReadAll(notices_, request, &body));
  EXPECT_EQ(body, data);
  // The same request sent again is a new transaction.
  ASSERT_TRUE(Complete(notices_, HttpSendRequestA(request, nullptr, 0, const_cast<char*>("again"), 5), &error));
  // ReadAll appends to the string, so the first answer has to be cleared before the second is
  // read.
  body.clear();
  ASSERT_TRUE(inetpeer::ReadAll(notices_, request, &body));
  EXPECT_EQ(body, "again");
}

TEST_F(InetPeer, StreamedUploadArrivesWhole) {
  HINTERNET request = Open("POST", "/echo", INTERNET_FLAG_NO_CACHE_WRITE);
  const std::string data = inetpeer::Pattern(700000);
  INTERNET_BUFFERSA in{};
  in.dwStructSize = sizeof in;
  // The total is declared before any data is passed. The server reads as many bytes as
  // Content-Length says, so the pieces below must add up to it.
  in.dwBufferTotal = static_cast<DWORD>(data.size());
  DWORD error = 0;
  ASSERT_TRUE(Complete(notices_, HttpSendRequestExA(request, &in, nullptr, 0, 0), &error)) << error;
  // 700000 bytes go out as seven pieces of 100000; the min would shorten a last piece if the size
  // were not a multiple.
  for (std::size_t at = 0; at < data.size(); at += 100000) {
    DWORD written = 0;
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(100000, data.size() - at));
    // The write may finish after the call returns, so written and the data must stay alive, and
    // written is looked at only once Complete has returned.
    ASSERT_TRUE(Complete(notices_, InternetWriteFile(request, data.data() + at, piece, &written), &error)) << error;
    EXPECT_EQ(written, piece);
  }
  DWORD extra = 0;
  EXPECT_FALSE(InternetWriteFile(request, "x", 1, &extra));  // past the declared length
  // Ending the request closes the upload and waits for the response; the headers and body are
  // asked for only after that.
  ASSERT_TRUE(Complete(notices_, HttpEndRequestA(request, nullptr, 0, 0), &error)) << error;
  EXPECT_EQ(Query(request, HTTP_QUERY_CUSTOM, "X-Received"), "700000");
  std::string body;
  ASSERT_TRUE(inetpeer::ReadAll(notices_, request, &body));
  EXPECT_TRUE(body == data);
}

TEST_F(InetPeer, CredentialsAnswerAChallengeOnly) {
  HINTERNET request = Open("GET", "/auth");
  DWORD error = 0;
  // A 401 is still a finished exchange, so the send succeeds and the refusal shows only in the
  // status code.
  ASSERT_TRUE(Complete(notices_, HttpSendRequestA(request, nullptr, 0, nullptr, 0), &error));
  EXPECT_EQ(Query(request, HTTP_QUERY_STATUS_CODE), "401");
  std::string body;
  // The refusal's body is read to its end before the same request handle is sent again.
  ASSERT_TRUE(inetpeer::ReadAll(notices_, request, &body));
  // The lengths count characters without the terminator: 4 for "user" and 6 for "secret".
  ASSERT_TRUE(InternetSetOptionA(request, INTERNET_OPTION_USERNAME, const_cast<char*>("user"), 4));
  ASSERT_TRUE(InternetSetOptionA(request, INTERNET_OPTION_PASSWORD, const_cast<char*>("secret"), 6));
  ASSERT_TRUE(Complete(notices_, HttpSendRequestA(request, nullptr, 0, nullptr, 0), &error));
  EXPECT_EQ(Query(request, HTTP_QUERY_STATUS_CODE), "200");
  body.clear();
  ASSERT_TRUE(inetpeer::ReadAll(notices_, request, &body));
  EXPECT_EQ(body, "welcome");
}

TEST_F(InetPeer, ProxyCredentialsGoToTheProxy) {
  const std::string proxy = "127.0.0.1:" + std::to_string(server_->port());
  HINTERNET request = Open("GET", "/via", 0, INTERNET_OPEN_TYPE_PROXY, proxy.c_str());
  DWORD error = 0;
  ASSERT_TRUE(Complete(notices_, HttpSendRequestA(request, nullptr, 0, nullptr, 0), &error)) << error;
  EXPECT_EQ(Query(request, HTTP_QUERY_STATUS_CODE), "407");
  std::string body;
  ASSERT_TRUE(inetpeer::ReadAll(notices_, request, &body));
  ASSERT_TRUE(InternetSetOptionA(request, INTERNET_OPTION_PROXY_USERNAME, const_cast<char*>("puser"), 5));
  ASSERT_TRUE(InternetSetOptionA(request, INTERNET_OPTION_PROXY_PASSWORD, const_cast<char*>("ppass"), 5));
  ASSERT_TRUE(Complete(notices_, HttpSendRequestA(request, nullptr, 0, nullptr, 0), &error)) << error;
  EXPECT_EQ(Query(request, HTTP_QUERY_STATUS_CODE), "200");
  body.clear();
  ASSERT_TRUE(inetpeer::ReadAll(notices_, request, &body));
  // The echoed path shows that the full URL reached the proxy, not just "/via".
  EXPECT_EQ(body, "proxied http://127.0.0.1:" + std::to_string(server_->port()) + "/via");
}

TEST_F(InetPeer, RedirectsFollowedUnlessAsked) {
  HINTERNET request = Open("GET", "/redirect");
  DWORD error = 0;
  ASSERT_TRUE(Complete(notices_, HttpSendRequestA(request, nullptr, 0, nullptr, 0), &error));
  // The 302 itself is not seen: the status and the ten bytes belong to the page it pointed to.
  EXPECT_EQ(Query(request, HTTP_QUERY_STATUS_CODE), "200");
  std::string body;
  ASSERT_TRUE(inetpeer::ReadAll(notices_, request, &body));
  EXPECT_EQ(body, inetpeer::Pattern(10));
  // The second request hangs under the same session, so TearDown closes it as well.
  HINTERNET connection = InternetConnectA(session_, "127.0.0.1", static_cast<INTERNET_PORT>(server_->port()),
                                          nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, notices_.context());
  HINTERNET stay = HttpOpenRequestA(connection, "GET", "/redirect", nullptr, nullptr, nullptr,
                                    INTERNET_FLAG_NO_AUTO_REDIRECT, notices_.context());
  ASSERT_TRUE(Complete(notices_, HttpSendRequestA(stay, nullptr, 0, nullptr, 0), &error));
  EXPECT_EQ(Query(stay, HTTP_QUERY_STATUS_CODE), "302");
  // Location comes back as the server wrote it, not resolved to a full URL.
  EXPECT_EQ(Query(stay, HTTP_QUERY_LOCATION), "/size/10");
}

TEST_F(InetPeer, BlockingSessionAndRefusedConnection) {
  // Without the asynchronous flag each call finishes before it returns, so there is no callback or
  // context and results are checked directly.
  HINTERNET session = InternetOpenA("sync", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  HINTERNET connection = InternetConnectA(session, "127.0.0.1", static_cast<INTERNET_PORT>(server_->port()),
                                          nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  HINTERNET request = HttpOpenRequestA(connection, "HEAD", "/size/99", nullptr, nullptr, nullptr, 0, 0);
  ASSERT_TRUE(HttpSendRequestA(request, nullptr, 0, nullptr, 0)) << GetLastError();
  EXPECT_EQ(Query(request, HTTP_QUERY_CONTENT_LENGTH), "99");
  char buffer[16];
  // Starts at 1 so that the 0 below must come from the call. A HEAD answer announces 99 bytes but
  // carries none.
  DWORD read = 1;
  ASSERT_TRUE(InternetReadFile(request, buffer, sizeof buffer, &read));
  EXPECT_EQ(read, 0u);

  // Port 1 on loopback: nothing listens.
  HINTERNET closed = InternetConnectA(session, "127.0.0.1", 1, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  HINTERNET refused = HttpOpenRequestA(closed, "GET", "/", nullptr, nullptr, nullptr, 0, 0);
  // Opening the handles contacts nobody; the refused connection appears only when the request is
  // sent.
  EXPECT_FALSE(HttpSendRequestA(refused, nullptr, 0, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_CANNOT_CONNECT));
  InternetCloseHandle(session);
}

TEST_F(InetPeer, NonLoopbackRefusedWhileGuarded) {
  SetEnvironmentVariableA("QORHS_NET_LOOPBACK_ONLY", "1");
  HINTERNET session = InternetOpenA("sync", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  // The address lies in a block reserved for documentation, so it stands for no real host.
  HINTERNET connection = InternetConnectA(session, "192.0.2.1", 80, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  HINTERNET request = HttpOpenRequestA(connection, "GET", "/", nullptr, nullptr, nullptr, 0, 0);
  EXPECT_FALSE(HttpSendRequestA(request, nullptr, 0, nullptr, 0));
  // The guard gives the same error as a refused port, so the code alone does not tell the two
  // apart.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_CANNOT_CONNECT));
  InternetCloseHandle(session);
}

// ---- TLS against openssl s_server ----

class InetTls : public ::testing::Test {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("openssl", "/usr/bin/python3");
    dir_ = qorhs::testing::TestDir();
    // The certificate commands are chained with &&, so one that fails fails SetUp, and the test
    // body does not run.
    ASSERT_TRUE(inetpeer::MakeTestCertificates(dir_));
  }
  // The variable belongs to the whole process; removing it keeps one test's CA from reaching the
  // next.
  void TearDown() override { SetEnvironmentVariableA("QORHS_CA_FILE", nullptr); }

  std::unique_ptr<inetpeer::PythonServer> StartServer(bool verifyClient) {
    return inetpeer::StartTlsServer(dir_, verifyClient);
  }

  // One blocking GET; the error (0 on success) and the body.
  DWORD Get(int port, PCCERT_CONTEXT cert, std::string* body) {
    // Each call opens and closes its own session, so a changed CA file or client certificate is
    // tried on new handles.
    HINTERNET session = InternetOpenA("tls", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET connection = InternetConnectA(session, "127.0.0.1", static_cast<INTERNET_PORT>(port), nullptr,
                                            nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    HINTERNET request =
        HttpOpenRequestA(connection, "GET", "/", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 0);
    // Set before the send, because the handshake that asks for the certificate takes place during
    // it.
    if (cert) {
      EXPECT_TRUE(InternetSetOptionA(request, INTERNET_OPTION_CLIENT_CERT_CONTEXT, const_cast<CERT_CONTEXT*>(cert),
                                     sizeof(CERT_CONTEXT)));
    }
    DWORD error = 0;
    if (!HttpSendRequestA(request, nullptr, 0, nullptr, 0)) {
      // Read at once, since closing the session below may change the last error.
      error = GetLastError();
    } else {
      char buffer[4096];
      DWORD read = 0;
      while (InternetReadFile(request, buffer, sizeof buffer, &read) && read) body->append(buffer, read);
    }
    InternetCloseHandle(session);
    return error;
  }

  // A file that cannot be opened gives an empty string, which the caller checks for.
  std::string ReadFile(const std::string& name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
};

TEST_F(InetTls, UntrustedCaFailsTrustedSucceeds) {
  auto server = StartServer(false);
  ASSERT_GT(server->port(), 0);
  std::string body;
  SetEnvironmentVariableA("QORHS_CA_FILE", (dir_ + "/other.pem").c_str());
  // The other CA is well formed but did not sign the server's certificate. The same server is used
  // again below, so the CA file alone decides the outcome.
  EXPECT_EQ(Get(server->port(), nullptr, &body), static_cast<DWORD>(ERROR_INTERNET_INVALID_CA));
  EXPECT_TRUE(body.empty());
  SetEnvironmentVariableA("QORHS_CA_FILE", (dir_ + "/ca.pem").c_str());
  EXPECT_EQ(Get(server->port(), nullptr, &body), 0u);
  EXPECT_NE(body.find("s_server"), std::string::npos) << body;
}

TEST_F(InetTls, ClientCertificateFromPfx) {
  auto server = StartServer(true);
  ASSERT_GT(server->port(), 0);
  SetEnvironmentVariableA("QORHS_CA_FILE", (dir_ + "/ca.pem").c_str());
  std::string body;
  EXPECT_EQ(Get(server->port(), nullptr, &body), static_cast<DWORD>(ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED));

  std::string pfx = ReadFile("client.pfx");
  ASSERT_FALSE(pfx.empty());
  // The blob points into pfx and copies nothing, so the string must outlive the imports.
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), reinterpret_cast<BYTE*>(pfx.data())};
  EXPECT_EQ(PFXImportCertStore(&blob, u"wrong", 0), nullptr);
  EXPECT_EQ(GetLastError(), 86u);
  HCERTSTORE store = PFXImportCertStore(&blob, u"pfx-pass", 0);
  ASSERT_NE(store, nullptr);
  PCCERT_CONTEXT first = CertEnumCertificatesInStore(store, nullptr);
  ASSERT_NE(first, nullptr);
  // Passing first back to the enumeration frees it, so a reference of our own is taken beforehand.
  PCCERT_CONTEXT cert = CertDuplicateCertificateContext(first);
  EXPECT_GT(cert->cbCertEncoded, 100u);
  // The null answer also shows that the store holds a single certificate.
  EXPECT_EQ(CertEnumCertificatesInStore(store, first), nullptr);  // frees first
  // The store is closed before the certificate is used: the duplicated context must work without
  // it.
  ASSERT_TRUE(CertCloseStore(store, 0));
  body.clear();
  EXPECT_EQ(Get(server->port(), cert, &body), 0u);
  EXPECT_NE(body.find("s_server"), std::string::npos);
  EXPECT_TRUE(CertFreeCertificateContext(cert));
}

}  // namespace
