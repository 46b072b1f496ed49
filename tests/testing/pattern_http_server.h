// A python3 HTTP server on loopback for download tests: every GET gets
// `size` bytes of the pattern i % 251, sent in 64 KB pieces with a pause of
// `delay` seconds after each; a path under "/named/" adds
// Content-Disposition: attachment; filename="report.pdf", a path ending in
// "/missing" is answered 404. With a copy path the served bytes are also
// written there, to compare a download with.
#pragma once
#include <string>
#include <vector>

#include "tests/testing/child_process.h"

namespace qorhs::testing {

inline constexpr char kPatternHttpServer[] = R"PY(
import http.server, sys, time, signal
signal.alarm(300)
size, delay = int(sys.argv[1]), float(sys.argv[2])
body = bytes(i % 251 for i in range(size))
if len(sys.argv) > 3:
    open(sys.argv[3], "wb").write(body)
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        path = self.path.split("?")[0]
        if path.endswith("/missing"):
            self.send_error(404); return
        self.send_response(200)
        self.send_header("Content-Type", "application/pdf")
        if path.startswith("/named/"):
            self.send_header("Content-Disposition", 'attachment; filename="report.pdf"')
        self.send_header("Content-Length", str(size))
        self.end_headers()
        try:
            for at in range(0, size, 65536):
                self.wfile.write(body[at:at + 65536]); self.wfile.flush()
                if delay: time.sleep(delay)
        except OSError:
            pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

// The server above; port() is 0 or less when it did not start.
class PatternHttpServer : public PythonPeer {
 public:
  PatternHttpServer(std::size_t size, double delay, const std::string& copy = "")
      : PythonPeer(kPatternHttpServer, Args(size, delay, copy)) {}

 private:
  static std::vector<std::string> Args(std::size_t size, double delay, const std::string& copy) {
    std::vector<std::string> args = {std::to_string(size), std::to_string(delay)};
    if (!copy.empty()) args.push_back(copy);
    return args;
  }
};

}  // namespace qorhs::testing
