// A 50 MB recording uploaded over loopback by the upload client to the
// upload server (file to file), beside nc piping the same file into a file.
#include <benchmark/benchmark.h>
#include <plat/winsock.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "services/recupload.h"

// Moves the same 50 MB over loopback in two ways: with client and server inside this process, and
// with a pair of nc processes started through Spawn, which passes them this environment. Each
// benchmark has its own folder and writes the source file outside the timed part. A listener must
// be up before its sender starts: ours is created once before the loop, while nc gets a new
// listener for each pass.
extern char** environ;

namespace {

constexpr size_t kBytes = 50u << 20;

struct Folder {
  std::string path;
  Folder() {
    char tmpl[] = "/tmp/qorhs-upload-bench-XXXXXX";
    if (mkdtemp(tmpl)) path = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

void WriteSource(const std::string& file) {
  static const std::string data = [] {
    std::string d(kBytes, 0);
    // The shifted term changes the pattern every 2048 bytes: at i = 0 the byte is 0, while at i =
    // 2048 the product's low byte is again 0 but i >> 11 is 1, giving 1.
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>((i * 131) ^ (i >> 11));
    return d;
  }();
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before a reader opens it.
  std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

void BM_UploadOurs(benchmark::State& state) {
  WSADATA wsa;
  ws::WSAStartup(0x0202, &wsa);
  Folder folder;
  RecServerHost host;
  host.folder = folder.path;
  auto server = QORHSRECServerInitialize(0, host);
  if (!server) {
    state.SkipWithError("no server");
    return;
  }
  const std::string address = "127.0.0.1:" + std::to_string(QORHSRECServerPort(server));
  const std::string file = folder.path + "/call.wav";
  for (auto _ : state) {
    state.PauseTiming();
    WriteSource(file);
    state.ResumeTiming();
    DWORD error = 0;
    if (QORHSRECClientUploadFile(address.c_str(), file.c_str(), &error) != kRecUploadDone) {
      state.SkipWithError("upload failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  QORHSRECServerClose(server);
}
BENCHMARK(BM_UploadOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// A null in or out leaves that descriptor inherited from this process. argv must end with a null
// pointer. Returns -1 when the start fails; otherwise the caller has to wait for the pid.
pid_t Spawn(const char* const* argv, const char* in, const char* out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in) posix_spawn_file_actions_addopen(&fa, 0, in, O_RDONLY, 0);
  if (out) posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void BM_UploadNc(benchmark::State& state) {
  Folder folder;
  const std::string file = folder.path + "/call.wav";
  const std::string stored = folder.path + "/stored.wav";
  WriteSource(file);
  // Starts between 43000 and 44999 and is raised before use, so each pass gets a fresh port: pid
  // 4321 gives 43321, and the first pass listens on 43322.
  int port = 43000 + static_cast<int>(getpid() % 2000);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string p = std::to_string(++port);
    const char* listen[] = {"nc", "-l", "127.0.0.1", p.c_str(), nullptr};
    pid_t server = Spawn(listen, nullptr, stored.c_str());
    usleep(100000);  // until it listens
    state.ResumeTiming();
    // With -N, nc shuts down its sending side at the end of its input. The listener then sees the
    // end of the stream and exits, which the second waitpid depends on.
    const char* send[] = {"nc", "-N", "127.0.0.1", p.c_str(), nullptr};
    pid_t client = Spawn(send, file.c_str(), nullptr);
    if (server < 0 || client < 0) {
      state.SkipWithError("nc not started");
      break;
    }
    int status = 0;
    waitpid(client, &status, 0);
    waitpid(server, &status, 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_UploadNc)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
