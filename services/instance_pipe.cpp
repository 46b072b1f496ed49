// Instance commands over per-user pipes (see instance_pipe.h).
#include "services/instance_pipe.h"

#include "core/log.h"

#include <plat/errors.h>
#include <plat/file.h>
#include <plat/pipe.h>
#include <plat/thread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Runs fn on a platform thread of its own; the handle is not kept. False
// when no thread could be started (fn does not run).
bool RunDetached(std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  HANDLE h = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        std::unique_ptr<std::function<void()>> t(static_cast<std::function<void()>*>(p));
        (*t)();
        return 0;
      },
      task, 0, nullptr);
  if (h) {
    CloseHandle(h);
    return true;
  }
  LogPrint("RunDetached: CreateThread failed (%u)", static_cast<unsigned>(GetLastError()));
  delete task;
  return false;
}

std::mutex g_lock;

uint64_t TitleHash(const char* title) {
  uint64_t h = 1469598103934665603ull;
  for (const char* p = title; *p != '\0'; ++p) {
    h ^= static_cast<unsigned char>(*p);
    h *= 1099511628211ull;
  }
  return h;
}

std::string InstancePipeName(const char* title) {
  char name[64];
  std::snprintf(name, sizeof name, "qorhs-instance-%016llx", static_cast<unsigned long long>(TitleHash(title)));
  return name;
}

struct Server {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  std::string path;
  std::atomic<bool> stop {false};
  bool answersCommands = false;
  std::promise<void> closed;  // kept by the serving thread once the pipe is closed
};
std::shared_ptr<Server> g_instanceServer;

void ServeLoop(std::shared_ptr<Server> s) {
  std::vector<char> buf(65536 + 8);
  while (!s->stop) {
    if (!ConnectNamedPipe(s->pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) break;
    if (s->stop) break;
    if (s->answersCommands) {
      DWORD n = 0;
      if (plat::pipe::Read(s->pipe, buf.data(), static_cast<DWORD>(buf.size()), &n) && n >= 4) {
        LONG command = 0;
        std::memcpy(&command, buf.data(), 4);
        std::string text(buf.data() + 4, n - 4);
        DWORD answer = 0;
        if (command == -2) {
          LogPrint("InterimInstanceCommand: command line handed over: \"%s\"", text.c_str());
          answer = 0x2002;
        }
        DWORD written = 0;
        plat::pipe::Write(s->pipe, &answer, 4, &written);
        // Wait for the client to close before taking the next one.
        plat::pipe::Read(s->pipe, buf.data(), static_cast<DWORD>(buf.size()), &n);
      }
    }
    DisconnectNamedPipe(s->pipe);
  }
  CloseHandle(s->pipe);
  s->closed.set_value();
}

std::shared_ptr<Server> StartServer(const std::string& name, bool answersCommands) {
  auto s = std::make_shared<Server>();
  s->path = "\\\\.\\pipe\\" + name;
  s->answersCommands = answersCommands;
  s->pipe = CreateNamedPipeA(s->path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                             1, 65536, 65536, 0, nullptr);
  if (s->pipe == INVALID_HANDLE_VALUE) return nullptr;
  if (!RunDetached([s] { ServeLoop(s); })) {
    CloseHandle(s->pipe);
    return nullptr;
  }
  return s;
}

void StopServer(std::shared_ptr<Server>& s) {
  if (!s) return;
  s->stop = true;
  // Wake the thread blocked in ConnectNamedPipe.
  HANDLE h = plat::pipe::OpenClient(s->path.c_str(), GENERIC_READ | GENERIC_WRITE);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  // Stopped means no longer served: wait (at most 5 s of real time, a client
  // may still hold the pipe) until the serving thread has closed it.
  if (s->closed.get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    LogPrint("InterimInstanceCommands: pipe \"%s\" still open after 5 s", s->path.c_str());
  }
  s.reset();  // the thread keeps its reference until it leaves
}


}  // namespace

// ---- instance commands ----
BOOL QORHSInstanceSendCommand(const char* title, LONG command, const char* text, DWORD length, DWORD timeoutMs,
                              DWORD* result) {
  if (title == nullptr || title[0] == '\0') return FALSE;
  std::string path = "\\\\.\\pipe\\" + InstancePipeName(title);
  HANDLE h = plat::pipe::OpenClient(path.c_str(), GENERIC_READ | GENERIC_WRITE);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  std::string message(4, '\0');
  std::memcpy(message.data(), &command, 4);
  if (text != nullptr) message.append(text, length);
  DWORD written = 0;
  if (!plat::pipe::Write(h, message.data(), static_cast<DWORD>(message.size()), &written)) {
    CloseHandle(h);
    return FALSE;
  }
  // The read blocks; wait for it at most timeoutMs (a late answer is dropped).
  auto answer = std::make_shared<std::promise<DWORD>>();
  auto future = answer->get_future();
  RunDetached([h, answer] {
    DWORD value = 0, n = 0;
    bool ok = plat::pipe::Read(h, &value, 4, &n) && n == 4;
    CloseHandle(h);
    answer->set_value(ok ? value : 0xFFFFFFFFu);
  });
  if (future.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) return FALSE;
  DWORD value = future.get();
  if (value == 0xFFFFFFFFu) return FALSE;
  if (result != nullptr) *result = value;
  return TRUE;
}

BOOL InstanceCommandsServed(const char* title) {
  std::string path = "\\\\.\\pipe\\" + InstancePipeName(title);
  DWORD saved = GetLastError();
  // A live server that is busy counts as running.
  BOOL running = WaitNamedPipeA(path.c_str(), 1);
  SetLastError(saved);
  return running;
}

BOOL ServeInstanceCommands(const char* title) {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_instanceServer) return FALSE;
  g_instanceServer = StartServer(InstancePipeName(title), true);
  return g_instanceServer ? TRUE : FALSE;
}

void StopInstanceCommands() {
  std::lock_guard<std::mutex> g(g_lock);
  StopServer(g_instanceServer);
}
