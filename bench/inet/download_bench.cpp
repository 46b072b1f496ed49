// A 100 MB download over loopback from a python3 HTTP server into a file:
// the internet face (blocking session, 64 KiB reads) beside curl -o from the
// same server.
#include <benchmark/benchmark.h>
#include <plat/inet.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/testing/child_process.h"

namespace {

constexpr long kBytes = 100L << 20;

const char kServer[] = R"PY(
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

// The server above, serving kBytes.
struct Server : qorhs::testing::PythonPeer {
  Server() : PythonPeer(kServer, {std::to_string(kBytes)}) {}
};

std::string Target() { return (std::filesystem::temp_directory_path() / ("qorhs-inet-bench-" + std::to_string(getpid()))).string(); }

void BM_DownloadOurs(benchmark::State& state) {
  Server server;
  if (server.port() <= 0) {
    state.SkipWithError("no python3 server");
    return;
  }
  std::vector<char> buffer(65536);
  const std::string target = Target();
  for (auto _ : state) {
    HINTERNET session = InternetOpenA("bench", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET connection = InternetConnectA(session, "127.0.0.1", static_cast<INTERNET_PORT>(server.port()), nullptr,
                                            nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    HINTERNET request = HttpOpenRequestA(connection, "GET", "/data", nullptr, nullptr, nullptr, 0, 0);
    FILE* out = std::fopen(target.c_str(), "wb");
    long total = 0;
    if (HttpSendRequestA(request, nullptr, 0, nullptr, 0)) {
      DWORD read = 0;
      while (InternetReadFile(request, buffer.data(), static_cast<DWORD>(buffer.size()), &read) && read) {
        std::fwrite(buffer.data(), 1, read, out);
        total += read;
      }
    }
    std::fclose(out);
    InternetCloseHandle(session);
    if (total != kBytes) state.SkipWithError("short download");
  }
  std::remove(target.c_str());
  state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_DownloadCurl(benchmark::State& state) {
  Server server;
  if (server.port() <= 0 || std::system("command -v curl >/dev/null 2>&1") != 0) {
    state.SkipWithError("no python3 server or curl");
    return;
  }
  const std::string target = Target();
  const std::string command =
      "curl -s -o '" + target + "' http://127.0.0.1:" + std::to_string(server.port()) + "/data";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
  std::remove(target.c_str());
  state.SetBytesProcessed(state.iterations() * kBytes);
}

BENCHMARK(BM_DownloadOurs)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_DownloadCurl)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
