// Round trips of a waiting request on one instance channel (connect, write
// the request, read the answer on the same connection), beside python3 doing
// the same exchange over an AF_UNIX SOCK_SEQPACKET pair of its own.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "services/ipc_channel.h"
#include "services/pipe_send.h"

#include <plat/file.h>
#include <plat/pipe.h>
#include <plat/wait.h>

namespace {

struct Folder {
  std::string path;
  Folder() {
    char tmpl[] = "/tmp/qorhs-ipc-bench-XXXXXX";
    if (mkdtemp(tmpl)) path = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

bool Answer(const std::string&, const std::string& text, bool, std::string* reply, bool* isString) {
  *reply = text;
  *isString = true;
  return true;
}

const char kRequest[] = "{\"t\":\"c\",\"c\":\"Message\",\"p\":[\"cGluZw==\"]}";

void BM_ChannelWaitingRoundTrip(benchmark::State& state) {
  Folder folder;
  setenv("XDG_RUNTIME_DIR", folder.path.c_str(), 1);
  IPCScriptHooks hooks;
  hooks.message = Answer;
  IPCSetScriptHooks(hooks);
  IPCChannel channel = IPCPipeServerCreate(nullptr, "bench.chan");
  if (channel == nullptr || channel->running.load() == 0) {
    state.SkipWithError("no channel");
    return;
  }
  std::vector<char> buffer(kIPCMsgMaxText + 1);
  for (auto _ : state) {
    HANDLE h = IPCMsgOpenPipe("bench.chan");
    DWORD n = 0;
    if (h == INVALID_HANDLE_VALUE || !plat::pipe::Write(h, kRequest, sizeof kRequest - 1, &n) ||
        !plat::pipe::Read(h, buffer.data(), static_cast<DWORD>(buffer.size()), &n)) {
      state.SkipWithError("round trip failed");
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
      break;
    }
    CloseHandle(h);
  }
  state.SetItemsProcessed(state.iterations());
  IPCMsgSendOnDestroy(channel.get());
  WaitForSingleObject(channel->serverThread, 60000);
  IPCSetScriptHooks(IPCScriptHooks());
}
BENCHMARK(BM_ChannelWaitingRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same exchange in python3: a server thread accepts one connection at a
// time, reads one message, writes the answer and closes; the client connects,
// waits for the accept mark, writes, reads. Prints round trips per second.
const char kPython[] = R"PY(
import socket, sys, threading, time, os, json
path = sys.argv[1]; count = int(sys.argv[2])
srv = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET); srv.bind(path); srv.listen(1)
def serve():
    for _ in range(count):
        c, _ = srv.accept(); c.send(b'A')
        m = c.recv(32769); json.loads(m[1:].decode())
        c.send(b'M' + b'{"t":"r","p":["cGluZw=="]}'); c.close()
t = threading.Thread(target=serve); t.start()
start = time.perf_counter()
for _ in range(count):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET); s.connect(path)
    s.recv(1); s.send(b'M' + b'{"t":"c","c":"Message","p":["cGluZw=="]}'); s.recv(32769); s.close()
print(count / (time.perf_counter() - start))
t.join()
)PY";

void BM_PythonUnixPairRoundTrip(benchmark::State& state) {
  Folder folder;
  const std::string script = folder.path + "/pair.py";
  if (FILE* f = std::fopen(script.c_str(), "w")) {
    std::fputs(kPython, f);
    std::fclose(f);
  }
  double rate = 0;
  for (auto _ : state) {
    const std::string cmd = "timeout 120 python3 " + script + " " + folder.path + "/sock 5000";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr || std::fscanf(p, "%lf", &rate) != 1) {
      if (p != nullptr) pclose(p);
      state.SkipWithError("python3 did not run");
      break;
    }
    pclose(p);
  }
  state.counters["round_trips_per_s"] = rate;
}
BENCHMARK(BM_PythonUnixPairRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
