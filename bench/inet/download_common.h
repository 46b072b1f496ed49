// The loopback setup the download benchmarks share: a python3 HTTP server
// that answers every GET with kDownloadBytes of a fixed pattern, a scratch
// file to download into, and curl -o from the same server as the yardstick.
#pragma once
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/testing/child_process.h"

namespace inet_bench {

inline constexpr long kDownloadBytes = 100L << 20;

inline constexpr char kDownloadServer[] = R"PY(
import http.server, signal, sys
signal.alarm(600)
N = int(sys.argv[1])
BLOCK = bytes(range(256)) * 4096
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(N))
        self.end_headers()
        left = N
        while left > 0:
            n = min(left, len(BLOCK))
            self.wfile.write(BLOCK[:n])
            left -= n
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

// The server above, serving kDownloadBytes; port() is 0 or less when it did
// not start.
struct DownloadServer : qorhs::testing::PythonPeer {
  DownloadServer() : PythonPeer(kDownloadServer, {std::to_string(kDownloadBytes)}) {}
};

// A scratch file in the temporary folder, named after `stem` and this
// process.
inline std::string DownloadTarget(const std::string& stem) {
  return (std::filesystem::temp_directory_path() / (stem + "-" + std::to_string(getpid()))).string();
}

// curl -o of the server's data into the scratch file named after `stem`,
// once an iteration.
inline void DownloadWithCurl(benchmark::State& state, const std::string& stem) {
  DownloadServer server;
  if (server.port() <= 0 || std::system("command -v curl >/dev/null 2>&1") != 0) {
    state.SkipWithError("no python3 server or curl");
    return;
  }
  const std::string target = DownloadTarget(stem);
  const std::string command =
      "curl -s -o '" + target + "' http://127.0.0.1:" + std::to_string(server.port()) + "/data";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
  std::remove(target.c_str());
  state.SetBytesProcessed(state.iterations() * kDownloadBytes);
}

}  // namespace inet_bench
