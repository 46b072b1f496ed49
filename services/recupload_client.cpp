// The recording upload client: a monitor thread passes over the folder
// every second and uploads each finished "*.wav" file, one at a time.
#include <plat/file.h>
#include <plat/find.h>
#include <plat/heap.h>
#include <plat/thread.h>
#include <plat/wait.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/fileext.h"
#include "core/log.h"
#include "core/pathurl.h"
#include "package/vfs.h"
#include "services/httptext.h"
#include "services/recupload.h"
#include "services/sockhelp.h"

namespace {

// Settings of one monitor thread, shared through a shared_ptr by the thread and g_monitor. Only
// running changes after the thread starts, so it is the one atomic field and the strings are read
// without a lock.
struct RecMonitor {
  std::atomic<bool> running{true};
  std::string server;
  std::string folder;
  std::string pattern = "*.wav";
};

// Guards UploadList; it is held for single set operations and never during an upload.
std::mutex g_uploadMu;
std::set<std::string>& UploadList() {
  // Allocated once and never destroyed, so an upload thread still running at process exit can use
  // the set.
  static auto* list = new std::set<std::string>();
  return *list;
}

// Guards the g_monitor pointer, which names the current monitor; replaced monitors live on through
// their own thread's reference.
std::mutex g_monitorMu;
std::shared_ptr<RecMonitor> g_monitor;
std::atomic<unsigned> g_monitors{0};

constexpr DWORD kChunk = 8192;

// One response of at most 8192 bytes in one receive.
int ReceiveResponse(SOCKET s, OVERLAPPED* ov, char* text) {
  // Clears one byte more than can be received, so even a full 8192-byte response stays
  // zero-terminated. The caller's buffer must therefore hold kChunk + 1 bytes.
  memset(text, 0, kChunk + 1);
  WSABUF b{kChunk, text};
  DWORD got = 0;
  return RecvOverlappedTimeout(&b, &got, s, ov);
}

// Runs the whole exchange on one connection: request head, first 200, content, second 200, delete.
// Each early return names the step that failed and leaves the file in place for another try.
int UploadOne(const char* server, const char* path, DWORD* error) {
  *error = 0;
  int port = 0;
  const DWORD address = GetHostIP(&port, server, true);
  if (address == INADDR_NONE || port <= 0 || port > 0xFFFF) {
    *error = GetLastError();
    return kRecUploadNoAddress;
  }
  SOCKET s = CreateTCPSocketHandle();
  if (s == INVALID_SOCKET) {
    *error = static_cast<DWORD>(ws::WSAGetLastError());
    return kRecUploadNoSocket;
  }
  // Closes the socket on every return path below.
  struct Closer {
    SOCKET* s;
    ~Closer() { CloseSocketExt(s); }
  } closer{&s};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(static_cast<u_short>(port));
  if (ws::WSAConnect(s, reinterpret_cast<sockaddr*>(&a), sizeof a, nullptr, nullptr, nullptr, nullptr) != 0) {
    *error = static_cast<DWORD>(ws::WSAGetLastError());
    return kRecUploadNoConnection;
  }
  char name[MAX_PATH + 1] = {};
  // Falls back to the text after the last separator of either kind: "C:\rec/a.wav" gives "a.wav".
  if (!ExtractFileName(name, path) || !name[0]) {
    const char* slash = strrchr(path, '\\');
    const char* other = strrchr(path, '/');
    if (!slash || (other && other > slash)) slash = other;
    snprintf(name, sizeof name, "%s", slash ? slash + 1 : path);
  }
  // Taken once: this size is announced in the head and is also the exact number of content bytes
  // the loop below may send.
  const DWORD size = GetFileSizeByPath(path);
  if (size == INVALID_FILE_SIZE) {
    *error = GetLastError();
    return kRecUploadNoSize;
  }
  char* request = BuildHTTPRequest("POST", name, "Content-Length: %d\r\nConnection: keep-alive\r\nUser-Agent: QORHS %d.%d",
                                   static_cast<int>(size), 3, 7);
  if (!request) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return kRecUploadRequestNotSent;
  }
  LogPrint("QORHSRECServer - QORHSRECClientOnUpload: REQUEST\r\n> %s", request);
  OVERLAPPED ov{};
  ov.hEvent = ws::WSACreateEvent();
  struct EventCloser {
    HANDLE e;
    ~EventCloser() { ws::WSACloseEvent(e); }
  } eventCloser{ov.hEvent};
  WSABUF b{static_cast<ULONG>(strlen(request)), request};
  const int sent = WSASendBuffer(s, &b, &ov);
  // Freed before the result is checked, so the failing path has nothing left to release.
  HeapFree(GetProcessHeap(), 0, request);
  if (sent != 0) {
    *error = static_cast<DWORD>(sent);
    return kRecUploadRequestNotSent;
  }
  std::string text(kChunk + 1, '\0');
  if (int e = ReceiveResponse(s, &ov, text.data())) {
    *error = static_cast<DWORD>(e);
    return kRecUploadNoFirstResponse;
  }
  LogPrint("QORHSRECServer - QORHSRECClientOnUpload: RESPONSE #1\r\n< %s", text.c_str());
  char version[65];
  int status = 0;
  if (!ParseHTTPStatusLine(text.c_str(), version, &status)) return kRecUploadFirstNotHTTP;
  if (status != 200) return kRecUploadFirstNot200;
  // Opened only after the server has agreed to take the content.
  HANDLE file = CreateLocalFileExt(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                                   FILE_FLAG_SEQUENTIAL_SCAN, FALSE);
  if (file == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return kRecUploadNotOpened;
  }
  std::unique_ptr<char[]> chunk(new char[kChunk]);
  int sendError = 0;
  DWORD total = 0;
  // With 10000 bytes announced and a file grown to 12000, the reads give 8192 and 3808; the second
  // is cut to 1808, so total ends at 10000.
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, chunk.get(), kChunk, &got, nullptr) || got == 0) break;
    // Never more than the size announced.
    if (got > size - total) got = size - total;
    if (got == 0) break;
    WSABUF part{got, chunk.get()};
    sendError = WSASendBuffer(s, &part, &ov);
    if (sendError != 0) break;
    total += got;
  }
  VFSCloseHandle(&file);
  // A file that shrank or failed to read ends the loop with total below size; it counts as not
  // sent and is kept.
  if (sendError != 0 || total != size) {
    *error = sendError != 0 ? static_cast<DWORD>(sendError) : ERROR_HANDLE_EOF;
    return kRecUploadContentNotSent;
  }
  if (int e = ReceiveResponse(s, &ov, text.data())) {
    *error = static_cast<DWORD>(e);
    return kRecUploadNoSecondResponse;
  }
  LogPrint("QORHSRECServer - QORHSRECClientOnUpload: RESPONSE #2\r\n< %s", text.c_str());
  if (!ParseHTTPStatusLine(text.c_str(), version, &status)) return kRecUploadSecondNotHTTP;
  if (status != 200) return kRecUploadSecondNot200;
  // Reached only after the second 200, the server's word that the content was stored.
  DeleteFileExt(path, error);
  return kRecUploadDone;
}

// Lives on the stack of MonitorPass, which waits for done before it lets the job go.
struct UploadJob {
  std::string server;
  std::string path;
  int status = -1;
  HANDLE done = nullptr;
};

DWORD ClientUploadThread(LPVOID param) {
  auto* job = static_cast<UploadJob*>(param);
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
  LogPrint("QORHSRECServer - QORHSRECClientOnUpload Upload \"%s\" para \"%s\"", job->path.c_str(), job->server.c_str());
  DWORD error = 0;
  job->status = UploadOne(job->server.c_str(), job->path.c_str(), &error);
  LogPrint("QORHSRECServer - QORHSRECClientOnUpload Error %d, %d", job->status, static_cast<int>(error));
  {
    // The path leaves the list before done is signalled, so the waiting pass never finds its
    // finished upload still listed.
    std::lock_guard<std::mutex> g(g_uploadMu);
    UploadList().erase(job->path);
  }
  // Must be the last use of job: the waiting thread may destroy it from here on.
  SetEvent(job->done);
  return 0;
}

void MonitorPass(RecMonitor& monitor) {
  const std::string search = monitor.folder + "\\" + monitor.pattern;
  WIN32_FIND_DATAA data{};
  HANDLE find = FindFirstFileA(search.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    // Skips directories, "." and ".." among them, and any name that begins with a dot.
    if (data.cFileName[0] == '.' || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    const std::string path = monitor.folder + "\\" + data.cFileName;
    // A file still open for writing cannot be opened sharing reads only.
    HANDLE probe = CreateLocalFileExt(path.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                                      FILE_FLAG_SEQUENTIAL_SCAN, FALSE);
    if (probe == INVALID_HANDLE_VALUE) continue;
    VFSCloseHandle(&probe);
    {
      std::lock_guard<std::mutex> g(g_uploadMu);
      // A replaced monitor may still be in its last pass beside the new one; the list keeps both
      // from uploading the same path at once.
      if (!UploadList().insert(path).second) continue;
    }
    UploadJob job;
    job.server = monitor.server;
    job.path = path;
    job.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Without an event the end of the upload could not be awaited, so no thread is started then.
    HANDLE t = job.done ? CreateThread(nullptr, 0, ClientUploadThread, &job, 0, nullptr) : nullptr;
    if (t) {
      CloseHandle(t);
      // Waiting here is what makes uploads go one at a time.
      WaitForSingleObject(job.done, INFINITE);
    } else {
      // No thread took the job, so the entry is removed here; otherwise later passes would skip
      // this file.
      std::lock_guard<std::mutex> g(g_uploadMu);
      UploadList().erase(path);
    }
    if (job.done) CloseHandle(job.done);
  } while (FindNextFileA(find, &data));
  FindClose(find);
}

DWORD ClientMonitorThread(LPVOID param) {
  // Takes its own reference, then frees the heap copy that carried it across CreateThread.
  std::shared_ptr<RecMonitor> monitor = *static_cast<std::shared_ptr<RecMonitor>*>(param);
  delete static_cast<std::shared_ptr<RecMonitor>*>(param);
  while (monitor->running.load()) {
    try {
      MonitorPass(*monitor);
    } catch (const std::exception&) {
      LogPrint("QORHSRECServer - QORHSRECServerMonitorFiles: Unexpected Error! - Restarting...");
    }
    // Checked again so that a stop during the pass does not cost another second of sleep.
    if (!monitor->running.load()) break;
    Sleep(1000);
  }
  --g_monitors;
  return 0;
}

}  // namespace

int QORHSRECClientUploadFile(const char* server, const char* path, DWORD* error) {
  DWORD ignored = 0;
  return UploadOne(server, path, error ? error : &ignored);
}

BOOL QORHSRECClientStart(const char* folder, const char* server) {
  auto monitor = std::make_shared<RecMonitor>();
  monitor->folder = folder ? folder : "";
  // "C:\Rec\\" becomes "C:\Rec", since MonitorPass adds its own separator.
  while (!monitor->folder.empty() && (monitor->folder.back() == '\\' || monitor->folder.back() == '/'))
    monitor->folder.pop_back();
  monitor->server = server ? server : "";
  if (monitor->server.find(':') == std::string::npos) monitor->server += ":3261";
  {
    std::lock_guard<std::mutex> g(g_monitorMu);
    // The old monitor is only flagged; it ends by itself and is not waited for.
    if (g_monitor) g_monitor->running = false;
    g_monitor = monitor;
  }
  // Counted before the thread exists, because the thread itself counts down when it ends.
  ++g_monitors;
  HANDLE t = CreateThread(nullptr, 0, ClientMonitorThread, new std::shared_ptr<RecMonitor>(monitor), 0, nullptr);
  if (!t) {
    --g_monitors;
    return FALSE;
  }
  CloseHandle(t);
  return TRUE;
}

BOOL QORHSRECClientStop() {
  std::shared_ptr<RecMonitor> monitor;
  {
    std::lock_guard<std::mutex> g(g_monitorMu);
    // Emptying g_monitor under the lock makes a second stop return FALSE.
    monitor.swap(g_monitor);
  }
  if (!monitor) return FALSE;
  monitor->running = false;
  return TRUE;
}

std::string QORHSRECClientServer() {
  std::lock_guard<std::mutex> g(g_monitorMu);
  return g_monitor ? g_monitor->server : std::string();
}

unsigned QORHSRECClientRunning() { return g_monitors.load(); }

bool RecUploadListHas(const std::string& path) {
  std::lock_guard<std::mutex> g(g_uploadMu);
  return UploadList().count(path) != 0;
}
