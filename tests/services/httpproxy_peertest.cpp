// The local proxy with curl -x: a binary POST reaches a python3 origin
// byte for byte with Proxy-Connection turned into Connection, and https
// goes through a CONNECT tunnel to openssl s_server.
#include "services/httpproxy.h"

#include <gtest/gtest.h>
#include <plat/thread.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "net_fixture.h"
#include "testing/child_process.h"
#include "testing/needs.h"
#include "testing/test_dir.h"

namespace httpproxy_peertest {

// Prints the port, then for each POST the request's headers and the body's
// length and SHA-256; answers with the body's digest.
const char kOrigin[] = R"PY(
import hashlib, http.server, signal
signal.alarm(60)
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        n = int(self.headers["Content-Length"])
        body = self.rfile.read(n)
        digest = hashlib.sha256(body).hexdigest()
        for k, v in self.headers.items():
            print("H %s: %s" % (k, v), flush=True)
        print("B %d %s" % (len(body), digest), flush=True)
        out = digest.encode()
        self.send_response(200); self.send_header("Content-Length", str(len(out))); self.end_headers()
        self.wfile.write(out)
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

using qorhs::testing::RunCommand;

class HttpProxyPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    netfixture::StartSockets();
    proxy_ = QORHTTPProxyInitialize(0);
    ASSERT_NE(nullptr, proxy_);
  }
  void TearDown() override { QORHTTPProxyStop(proxy_); }
  std::string Proxy() { return "http://127.0.0.1:" + std::to_string(QORHTTPProxyPort(proxy_)); }
  std::shared_ptr<ProxyListener> proxy_;
};

TEST_F(HttpProxyPeer, BinaryPostReachesTheOrigin) {
  QORHS_NEED_PROGRAMS("curl", "/usr/bin/python3", "sha256sum");
  netfixture::PythonPeer origin(kOrigin);
  ASSERT_GT(origin.port(), 0);
  const std::string file = qorhs::testing::TestDir() + "/body.bin";
  {
    std::ofstream f(file, std::ios::binary);
    for (int i = 0; i < 200000; ++i) f.put(static_cast<char>((i * 37) ^ (i >> 9)));  // zero bytes included
  }
  const std::string digest = RunCommand("sha256sum " + file).substr(0, 64);
  const std::string answer =
      RunCommand("curl -s --max-time 20 -x " + Proxy() + " -H 'Expect:' -H 'Proxy-Connection: keep-alive' " +
                 "--data-binary @" + file + " http://127.0.0.1:" + std::to_string(origin.port()) + "/upload");
  EXPECT_EQ(digest, answer);
  bool connection = false;
  bool proxyConnection = false;
  for (std::string line = origin.ReadLine(); !line.empty(); line = origin.ReadLine()) {
    if (line == "H Connection: keep-alive") connection = true;
    if (line.rfind("H Proxy-Connection", 0) == 0) proxyConnection = true;
    if (line.rfind("B ", 0) == 0) {
      EXPECT_EQ("B 200000 " + digest, line);
      break;
    }
  }
  EXPECT_TRUE(connection);
  EXPECT_FALSE(proxyConnection);
}

TEST_F(HttpProxyPeer, HttpsTunnelsThroughConnect) {
  QORHS_NEED_PROGRAMS("curl", "openssl", "timeout");
  const std::string dir = qorhs::testing::TestDir();
  RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " + dir +
             "/key.pem -out " + dir + "/cert.pem 2>/dev/null");
  int port = 0;
  SOCKET probe = netfixture::Listen(&port);
  closesocket(probe);
  const std::string cert = dir + "/cert.pem";
  const std::string key = dir + "/key.pem";
  const std::string accept = "127.0.0.1:" + std::to_string(port);
  const char* argv[] = {"/usr/bin/timeout", "30", "openssl", "s_server", "-quiet", "-www", "-accept", accept.c_str(),
                        "-cert", cert.c_str(), "-key", key.c_str(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(0, posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ));
  // Until the server listens (the probe connection is served and dropped).
  bool listening = false;
  for (int i = 0; i < 500 && !listening; ++i) {
    SOCKET c = netfixture::Connect(port);
    listening = c != INVALID_SOCKET;
    if (listening)
      closesocket(c);
    else
      Sleep(20);
  }
  std::string page;
  if (listening)
    page = RunCommand("curl -sk --max-time 20 -x " + Proxy() + " https://127.0.0.1:" + std::to_string(port) + "/");
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(listening);
  EXPECT_NE(std::string::npos, page.find("s_server")) << page;
}

// Answers GET /chunked with a chunked body (chunk extensions and a trailer
// field, written in small pieces), GET /close with a body that ends when the
// connection closes, GET /length with a Content-Length body and HEAD with a
// head alone; the exact bytes it sends after each head go to <dir>/<path>.raw.
const char kFramedOrigin[] = R"PY(
import http.server, signal, sys, time, urllib.parse
signal.alarm(60)
out = sys.argv[1]
BODY = bytes(((i * 37) ^ (i >> 9)) & 255 for i in range(100000))
parts = [BODY[:1], BODY[1:70000], BODY[70000:]]
CHUNKED = b"".join(b"%x;n=1\r\n" % len(p) + p + b"\r\n" for p in parts) + b"0\r\nX-Check: yes\r\n\r\n"
for name, data in (("chunked", CHUNKED), ("close", BODY), ("length", BODY)):
    open("%s/%s.raw" % (out, name), "wb").write(data)
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_HEAD(self):
        self.send_response(200); self.send_header("Content-Length", "5"); self.end_headers()
    def do_GET(self):
        path = urllib.parse.urlsplit(self.path).path  # the proxy forwards the absolute target
        if path == "/chunked":
            self.send_response(200); self.send_header("Transfer-Encoding", "chunked"); self.end_headers()
            for i in range(0, len(CHUNKED), 7000):
                self.wfile.write(CHUNKED[i:i + 7000]); self.wfile.flush(); time.sleep(0.002)
        elif path == "/close":
            self.send_response(200); self.send_header("Connection", "close"); self.end_headers()
            self.wfile.write(BODY); self.close_connection = True
        else:
            self.send_response(200); self.send_header("Content-Length", str(len(BODY))); self.end_headers()
            self.wfile.write(BODY)
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

// Chunked, close-delimited and Content-Length answers reach curl byte for
// byte (--raw keeps the chunk framing); a HEAD answer ends at its head,
// although it names a length, instead of waiting for a body.
TEST_F(HttpProxyPeer, AnswersOfEveryFramingAreRelayedByteForByte) {
  QORHS_NEED_PROGRAMS("curl", "/usr/bin/python3", "cmp");
  const std::string dir = qorhs::testing::TestDir();
  netfixture::PythonPeer origin(kFramedOrigin, {dir});
  ASSERT_GT(origin.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
  for (const char* path : {"chunked", "close", "length"}) {
    SCOPED_TRACE(path);
    const std::string got = dir + "/" + path + ".got";
    RunCommand("curl -s --raw --max-time 20 -x " + Proxy() + " -o " + got + " " + url + path);
    EXPECT_EQ("same", RunCommand("cmp " + got + " " + dir + "/" + path + ".raw && printf same"));
  }
  const std::string head = RunCommand("curl -sI --max-time 5 -x " + Proxy() + " " + url + "length");
  EXPECT_EQ(0u, head.rfind("HTTP/1.", 0)) << head;
  EXPECT_NE(std::string::npos, head.find("Content-Length: 5")) << head;
}

}  // namespace httpproxy_peertest
