// A 100 MB download over loopback from a python3 HTTP server into a file:
// the internet face (blocking session, 64 KiB reads) beside curl -o from the
// same server.
#include <benchmark/benchmark.h>
#include <plat/inet.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/inet/download_common.h"

namespace {

using inet_bench::kDownloadBytes;
// DownloadTarget appends the process id, giving a name such as qorhs-inet-bench-1234, and both
// benchmarks here write to that same file.
constexpr char kTargetStem[] = "qorhs-inet-bench";

void BM_DownloadOurs(benchmark::State& state) {
  inet_bench::DownloadServer server;
  if (server.port() <= 0) {
    state.SkipWithError("no python3 server");
    return;
  }
  std::vector<char> buffer(65536);
  const std::string target = inet_bench::DownloadTarget(kTargetStem);
  for (auto _ : state) {
    // Opening the session, connecting and sending are all inside the timed loop, just as each curl
    // run pays for its own start and connection.
    HINTERNET session = InternetOpenA("bench", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET connection = InternetConnectA(session, "127.0.0.1", static_cast<INTERNET_PORT>(server.port()), nullptr,
                                            nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    HINTERNET request = HttpOpenRequestA(connection, "GET", "/data", nullptr, nullptr, nullptr, 0, 0);
    // Mode "wb" empties the file, so each iteration writes 100 MB afresh instead of appending to
    // the last download.
    FILE* out = std::fopen(target.c_str(), "wb");
    long total = 0;
    if (HttpSendRequestA(request, nullptr, 0, nullptr, 0)) {
      DWORD read = 0;
      // A read that succeeds with zero bytes marks the end of the data. If the send or a read
      // fails, total stays below 104857600 and the check after the loop reports it.
      while (InternetReadFile(request, buffer.data(), static_cast<DWORD>(buffer.size()), &read) && read) {
        std::fwrite(buffer.data(), 1, read, out);
        total += read;
      }
    }
    std::fclose(out);
    InternetCloseHandle(session);
    if (total != kDownloadBytes) state.SkipWithError("short download");
  }
  std::remove(target.c_str());
  state.SetBytesProcessed(state.iterations() * kDownloadBytes);
}

void BM_DownloadCurl(benchmark::State& state) { inet_bench::DownloadWithCurl(state, kTargetStem); }

// Wall-clock time is needed for a fair comparison, because curl works in a child process whose CPU
// time is not this thread's.
BENCHMARK(BM_DownloadOurs)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_DownloadCurl)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
