// The URL probe against a python3 HTTP server on loopback, alone and as
// the web probe of the file services.
#include "services/httptext.h"

#include <gtest/gtest.h>

#include <string>

#include "net_fixture.h"
#include "package/vfs.h"
#include "package/vfsfile.h"
#include "testing/needs.h"

namespace httptext_peertest {

// The script binds port 0, so the system picks a free port, and prints the number; the print is
// flushed because output to a pipe would otherwise be held back while serve_forever runs. The
// alarm ends the process after 60 seconds even if nothing stops it.
const char kServer[] = R"PY(
import http.server, signal
signal.alarm(60)
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.endswith("/ok.wav") or self.path.endswith("/with%20space.wav"):
            self.send_response(200); self.send_header("Content-Length", "2"); self.end_headers(); self.wfile.write(b"ok")
        elif self.path.endswith("/moved"):
            self.send_response(302); self.send_header("Location", "/ok.wav"); self.end_headers()
        else:
            self.send_response(404); self.end_headers()
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

TEST(HttpProbePeer, StatusDecidesExistence) {
  QORHS_NEED_PROGRAMS("/usr/bin/python3");
  netfixture::StartSockets();
  netfixture::PythonPeer server(kServer);
  ASSERT_GT(server.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  EXPECT_TRUE(HTTPURLExists((base + "/ok.wav").c_str()));
  // The server answers 200 only to with%20space.wav, so the probe has to escape the space.
  EXPECT_TRUE(HTTPURLExists((base + "/with space.wav").c_str()));
  EXPECT_FALSE(HTTPURLExists((base + "/missing.wav").c_str()));
  // The redirect points at the existing /ok.wav, so false shows that the 302 itself decides and is
  // not followed.
  EXPECT_FALSE(HTTPURLExists((base + "/moved").c_str()));
  EXPECT_FALSE(HTTPURLExists("http://127.0.0.1:1/ok.wav"));
  EXPECT_FALSE(HTTPURLExists(("http://127.0.0.1:" + std::to_string(server.port()) + std::string(3000, 'a')).c_str()));

  // The web probe is process-wide, so the previous one is kept and put back for the tests that
  // follow.
  QORWebAccess* previous = QORGetWebAccess();
  InstallHTTPWebProbe();
  EXPECT_TRUE(QORFileExists((base + "/ok.wav").c_str()));
  EXPECT_FALSE(QORFileExists((base + "/missing.wav").c_str()));
  EXPECT_FALSE(QORFileExists((base + "/moved").c_str()));
  QORSetWebAccess(previous);
}

}  // namespace httptext_peertest
