// The recording upload server: one accept loop per server reads each
// request head; every HEAD and POST is then served on a thread of its own.
#include <plat/file.h>
#include <plat/heap.h>
#include <plat/thread.h>
#include <plat/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>

#include "core/log.h"
#include "core/netaddr.h"
#include "core/file.h"
#include "core/pathurl.h"
#include "core/text.h"
#include "package/vfs.h"
#include "services/httptext.h"
#include "services/recupload.h"
#include "services/sockhelp.h"

// State of one server, kept alive by the caller, the accept loop and every request being served.
// The mutex guards listening, which QORHSRECServerClose changes while the loop runs; port and host
// are set before the loop starts and only read afterwards.
struct RecServerRecord {
  std::mutex mu;
  SOCKET listening = INVALID_SOCKET;
  int port = 0;
  RecServerHost host;
};

namespace {

// Limit of a request head in one receive, and also the block size in which body content is
// received.
constexpr DWORD kHeadBytes = 8192;
constexpr char kServerName[] = "QORHTTP 1.1";
constexpr char kVersion[] = "HTTP/1.1";

std::atomic<unsigned> g_servers{0};

// One request on its way from the accept loop to its serving thread. That thread owns it and its
// socket, and gives up both through Finish.
struct RecRequest {
  std::shared_ptr<RecServerRecord> server;
  SOCKET socket = INVALID_SOCKET;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string early;  // body bytes that came with the head
};

void Event(const RecServerHost& host, const char* function, const std::vector<std::string>& args = {}) {
  if (host.event) host.event(function, args, host.context);
}

// Leaves the formatted response in buffer, which callers then write to the log. Any earlier text
// there is lost.
void Respond(SOCKET s, char* buffer, const char* format) {
  // The formats hold two "%s": the version and the server name.
  FormatHTTPText(buffer, format, kVersion, kServerName);
  SendBuffer(s, buffer, static_cast<int>(strlen(buffer)), SOCKIO_RETRY_TIMEOUT);
}

// Last step of both serving threads; request must not be used afterwards. Deleting it also drops
// its reference to the server record.
void Finish(RecRequest* request) {
  shutdown(request->socket, SD_BOTH);
  CloseSocketExt(&request->socket);
  delete request;
}

// An absent header gives an empty string, which ContentLength reads as 0.
std::string Header(const RecRequest& r, const char* name) {
  for (const auto& h : r.headers)
    if (h.first == name) return h.second;
  return std::string();
}

// A Content-Length of plain decimal digits that fits an int; -1 otherwise.
int ContentLength(const std::string& text) {
  if (text.empty()) return 0;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
    // Checked after every digit, so v cannot overflow however long the text is: "2147483647"
    // passes and "2147483648" gives -1.
    if (v > 0x7FFFFFFF) return -1;
  }
  return static_cast<int>(v);
}

// Answers with the size of the stored file, or 404 when the path is refused, the file cannot be
// opened or its size cannot be read. All three leave size at INVALID_FILE_SIZE.
DWORD ServeHeadThread(LPVOID param) {
  auto* request = static_cast<RecRequest*>(param);
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
  char buffer[kHeadBytes + 3] = {};
  std::string target;
  DWORD size = INVALID_FILE_SIZE;
  if (RecServerTargetPath(request->server->host.folder, request->path, &target)) {
    LogPrint("QORHSRECServerOnHeadCommand - Start File Upload from \"%s\" to \"%s\"", request->path.c_str(),
             target.c_str());
    // Asks for no read or write access, as only the size is queried.
    HANDLE file = CreateLocalFileExt(target.c_str(), 0, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, FALSE);
    if (file != INVALID_HANDLE_VALUE) {
      size = VFSGetFileSize(file);
      VFSCloseHandle(&file);
    }
  } else {
    // No system call failed here, so the error is set by hand for the log line below.
    SetLastError(ERROR_ACCESS_DENIED);
    target = request->path;
  }
  if (size != INVALID_FILE_SIZE) {
    // Formatted here and not through Respond, because this response carries a third value, the
    // size.
    snprintf(buffer, sizeof buffer,
             "%s 200 OK\r\nServer: %s\r\nX-QORHS-REC-FileSize: %u\r\nConnection: close\r\n\r\n", kVersion,
             kServerName, static_cast<unsigned>(size));
    SendBuffer(request->socket, buffer, static_cast<int>(strlen(buffer)), SOCKIO_RETRY_TIMEOUT);
    LogPrint("QORHSRECServerOnHeadCommand - WorkerThread: RESPONSE\r\n> %s", buffer);
  } else {
    LogPrint("QORHSRECServerOnHeadCommand - Error %d creating \"%s\"", static_cast<int>(GetLastError()),
             target.c_str());
    Respond(request->socket, buffer, "\t\t%s 404 Not found\r\n\t\tServer: %s\r\n\t\tConnection: close\r\n\r\n");
  }
  Finish(request);
  return 0;
}

// Serves the two-step POST: it creates the target, answers 200 so that the client starts sending,
// stores exactly the announced number of bytes and answers a second time. The Enter and Exit
// events enclose every upload, whatever its outcome.
DWORD ServeUploadThread(LPVOID param) {
  auto* request = static_cast<RecRequest*>(param);
  const RecServerHost& host = request->server->host;
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
  Event(host, "QOROnSIPRecordServerRequestEnter");
  char buffer[kHeadBytes + 3] = {};
  std::string target;
  const bool inside = RecServerTargetPath(host.folder, request->path, &target);
  // A refused path still needs a name for the log and the events, so the requested one is used;
  // nothing is created under it.
  if (!inside) target = request->path;
  const int length = ContentLength(Header(*request, "Content-Length"));
  char described[4200];
  snprintf(described, sizeof described, "\"%s\", %d", target.c_str(), length);
  LogPrint("QORHSRECClientOnUploadCommand - Start File Upload from \"%s\" to \"%s\"", request->path.c_str(),
           target.c_str());
  HANDLE file = INVALID_HANDLE_VALUE;
  // A length of -1, from text that is no plain number or too large, is turned away before anything
  // is created.
  if (inside && length >= 0) {
    CreateParentDirectory(target.c_str());
    // CREATE_ALWAYS empties an existing recording of the same name, so a repeated upload starts
    // from nothing.
    file = CreateLocalFileExt(target.c_str(), GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_FLAG_SEQUENTIAL_SCAN, TRUE);
  } else {
    SetLastError(inside ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
  }
  if (file == INVALID_HANDLE_VALUE) {
    LogPrint("QORHSRECClientOnUploadCommand - Error %d creating \"%s\"", static_cast<int>(GetLastError()),
             target.c_str());
    Respond(request->socket, buffer,
            "\t\t%s 501 Unable to Create File\r\n\t\tServer: %s\r\n\t\tConnection: close\r\n\r\n");
    Event(host, "QOROnSIPRecordServerRequestError", {described});
  } else {
    // The client holds its content back until this response arrives, so it must go out before the
    // receive loop.
    Respond(request->socket, buffer,
            "\t\t%s 200 Start send content\r\n\t\tServer: %s\r\n\t\tConnection: keep-alive\r\n\r\n");
    LogPrint("QORHSRECClientOnUploadCommand - WorkerThread: RESPONSE\r\n> %s", buffer);
    int received = 0;
    int error = 0;
    bool written = true;
    // Bytes that came with the head belong to the body (never past its length).
    if (!request->early.empty() && length > 0) {
      // With a length of 1000 and 1500 early bytes only 1000 are written, and the loop below has
      // nothing left to receive.
      const DWORD n = static_cast<DWORD>(std::min<size_t>(request->early.size(), static_cast<size_t>(length)));
      DWORD done = 0;
      written = WriteFile(file, request->early.data(), n, &done, nullptr) && done == n;
      received += static_cast<int>(done);
    }
    OVERLAPPED ov{};
    ov.hEvent = ws::WSACreateEvent();
    // One block per thread, so uploads under way at the same time do not share it.
    static thread_local char chunk[kHeadBytes];
    while (written && received < length) {
      // A length of 20000 is asked for as 8192, 8192 and 3616, so nothing past the body is read. A
      // receive may bring less; the remainder is worked out anew each time.
      const int want = std::min<int>(static_cast<int>(kHeadBytes), length - received);
      WSABUF b{static_cast<ULONG>(want), chunk};
      DWORD got = 0;
      error = RecvOverlappedTimeout(&b, &got, request->socket, &ov);
      if (error != 0) break;
      DWORD done = 0;
      if (!WriteFile(file, chunk, got, &done, nullptr) || done != got) {
        written = false;
        error = static_cast<int>(GetLastError());
        break;
      }
      received += static_cast<int>(done);
    }
    ws::WSACloseEvent(ov.hEvent);
    // A length of 0 comes straight here, since the loop never runs, and succeeds with an empty
    // file.
    if (written && error == 0) {
      LogPrint("QORHSRECClientOnUploadCommand - File (%d Bytes) Recorded Successfully from \"%s\" to \"%s\"", received,
               request->path.c_str(), target.c_str());
      Respond(request->socket, buffer, "\t\t\t%s 200 OK\r\n\t\t\tServer: %s\r\n\t\t\tConnection: close\r\n\r\n");
      Event(host, "QOROnSIPRecordServerRequestSucceeded", {described});
    } else {
      if (error == 0) error = static_cast<int>(GetLastError());
      LogPrint("QORHSRECClientOnUploadCommand - Error %d from \"%s\" to \"%s\"", error, request->path.c_str(),
               target.c_str());
      Respond(request->socket, buffer,
              "\t\t\t%s 504 Gateway Timeout\r\n\t\t\tServer: %s\r\n\t\t\tConnection: close\r\n\r\n");
      Event(host, "QOROnSIPRecordServerRequestError");
    }
  }
  Event(host, "QOROnSIPRecordServerRequestExit");
  // Still INVALID_HANDLE_VALUE when the path or length was refused or the file could not be
  // created.
  if (file != INVALID_HANDLE_VALUE) VFSCloseHandle(&file);
  Finish(request);
  return 0;
}

bool PeerAllowed(const RecServerHost& host, DWORD address) {
  // An empty list admits every peer; otherwise the address must match an entry exactly, both in
  // network order.
  return host.allowedPeers.empty() ||
         std::find(host.allowedPeers.begin(), host.allowedPeers.end(), address) != host.allowedPeers.end();
}

// Copies the socket under the lock, so the accept loop sees a close as soon as it has been
// recorded.
SOCKET Listening(RecServerRecord& r) {
  std::lock_guard<std::mutex> g(r.mu);
  return r.listening;
}

// One accepted connection: its head read and its request handed on.
void ServeConnection(const std::shared_ptr<RecServerRecord>& server, SOCKET s, const sockaddr_in& peer) {
  BOOL on = TRUE;
  int zero = 0;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  // Zero buffer sizes make Winsock move data directly between the network and the caller's
  // buffers.
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&zero), sizeof zero);
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&zero), sizeof zero);
  SetSocketTimeOut(s, 30000);
  // The address is in network order, so its bytes in memory are already the dotted parts from left
  // to right.
  const auto* b = reinterpret_cast<const unsigned char*>(&peer.sin_addr.s_addr);
  LogPrint("QORHSRECServer - WorkerThread: New Request from %d.%d.%d.%d:%d", b[0], b[1], b[2], b[3],
           ntohs(peer.sin_port));
  if (!PeerAllowed(server->host, peer.sin_addr.s_addr)) {
    LogPrint("QORHSRECServer - WorkerThread: Peer %d.%d.%d.%d refused", b[0], b[1], b[2], b[3]);
    CloseSocketExt(&s);
    return;
  }
  // Zeroed and larger than the receive limit, so a full 8192-byte head is still terminated for the
  // string functions below.
  char text[kHeadBytes + 3] = {};
  WSABUF buf{kHeadBytes, text};
  DWORD received = 0;
  OVERLAPPED ov{};
  ov.hEvent = ws::WSACreateEvent();
  const int error = RecvOverlappedTimeout(&buf, &received, s, &ov);
  ws::WSACloseEvent(ov.hEvent);
  if (error != 0) {
    // Only this connection is dropped, whatever the error.
    LogPrint("QORHSRECServer - WorkerThread: Error receiving request.");
    if (IsSocketDisconnectError(error)) LogPrint("QORHSRECServer - WorkerThread: Client instance closed.");
    CloseSocketExt(&s);
    return;
  }
  LogPrint("QORHSRECServer - WorkerThread: REQUEST\r\n> %s", text);
  const int kind = GetHTTPRequestMethod(text);
  char method[261] = {};
  char path[2049] = {};
  // The widths leave one byte for the terminator: 260 in 261 and 2048 in 2049. Both words must be
  // present, or the request ends in the 405 below.
  const bool read = kind != kHTTPMethodNone && sscanf(text, "%260s %2048s", method, path) == 2;
  if (read && (kind == kHTTPMethodHead || kind == kHTTPMethodPost)) {
    auto* request = new RecRequest;
    request->server = server;
    request->socket = s;
    request->path = path;
    for (char& c : request->path)
      if (c == '_') c = ' ';
    request->headers = ParseRequestHeaders(text);
    // What follows the blank line is already body. With 300 bytes received and the blank line's
    // four bytes starting at offset 196, early gets the last 100. The count comes from received,
    // as the body may contain zero bytes.
    if (const char* end = strstr(text, "\r\n\r\n"))
      request->early.assign(end + 4, static_cast<size_t>(text + received - (end + 4)));
    HANDLE t = CreateThread(nullptr, 0, kind == kHTTPMethodHead ? ServeHeadThread : ServeUploadThread, request, 0, nullptr);
    if (t) {
      // The thread now owns request and socket and may already have freed them, so neither is
      // touched again.
      CloseHandle(t);
      return;
    }
    // No thread took the request. The socket still belongs to this function through s and gets the
    // 405 below.
    request->socket = INVALID_SOCKET;
    delete request;
  }
  // Reuses text as the output buffer, so the request is gone from here on.
  Respond(s, text, "\t\t\t%s 405 Method Not Allowed\r\n\t\t\tServer: %s\r\n\t\t\tConnection: close\r\n\r\n");
  LogPrint("QORHSRECServer - WorkerThread: ERROR\r\n> %s", text);
  CloseSocketExt(&s);
}

struct WorkerStart {
  std::shared_ptr<RecServerRecord> server;
};

// Accepts until the record no longer holds a listening socket. Its own reference keeps the record
// alive even after the caller has dropped the server.
DWORD AcceptThread(LPVOID param) {
  std::shared_ptr<RecServerRecord> server = static_cast<WorkerStart*>(param)->server;
  delete static_cast<WorkerStart*>(param);
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
  LogPrint("QORHSRECServer - WorkerThread: Waiting for Request...");
  for (SOCKET l = Listening(*server); l != INVALID_SOCKET; l = Listening(*server)) {
    try {
      sockaddr_in peer{};
      int len = sizeof peer;
      SOCKET s = ws::WSAAccept(l, reinterpret_cast<sockaddr*>(&peer), &len, nullptr, 0);
      if (s == INVALID_SOCKET) {
        LogPrint("QORHSRECServer - WorkerThread: WSAAccept error %d", ws::WSAGetLastError());
        // The loop step reads the socket again: after a close it finds INVALID_SOCKET and the loop
        // ends; after any other error accepting goes on.
        continue;
      }
      ServeConnection(server, s, peer);
    } catch (const std::exception&) {
      LogPrint("QORHSRECServer - QORHSRECServerWorkerThread: Unexpected Error! - Restarting...");
    }
  }
  --g_servers;
  return 0;
}

// Finds a ".." among the parts between backslashes. The caller must have turned '/' into '\'
// first.
bool HasTraversal(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    // Trailing blanks and dots are cut because Windows drops them from names: ".. " and "..." both
    // come down to ".." and are refused, while "a.." becomes "a" and passes.
    std::string part = path.substr(start, end - start);
    while (!part.empty() && (part.back() == ' ' || part.back() == '.') && part != "." && part != "..") part.pop_back();
    if (part == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// Checks in two stages: the request path is first refused by its text, then the full path is
// normalized and must still lie below the storage folder. target is written only on success.
bool RecServerTargetPath(const std::string& folder, const std::string& requestPath, std::string* target) {
  // Without an application folder nothing is stored.
  if (folder.empty()) return false;
  // Underscores stand for blanks in request paths.
  std::vector<char> chars(requestPath.begin(), requestPath.end());
  // The replace calls and the conversion back work on a zero-terminated text.
  chars.push_back('\0');
  StrReplaceChar(' ', chars.data(), '_');
  // With a single kind of separator left, the checks below need to look for '\' only.
  StrReplaceChar('\\', chars.data(), '/');
  std::string path = chars.data();
  // A drive, a stream, a network or doubled root prefix, a climb, or the
  // folder itself is refused.
  if (path.find(':') != std::string::npos || path.rfind("\\\\", 0) == 0 || HasTraversal(path)) return false;
  if (path.empty() || path.find_first_not_of("\\ ") == std::string::npos) return false;
  if (path[0] != '\\') path.insert(0, 1, '\\');
  std::string root = folder;
  while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  // Folder "D:\App" and request "rec/a_b.wav" give "D:\App\RECORD-SERVER\rec\a b.wav".
  char* formatted = StrFormatAlloc(0, "%s\\RECORD-SERVER%s", root.c_str(), path.c_str());
  if (formatted == nullptr) return false;
  const std::string full = formatted;
  HeapFree(GetProcessHeap(), 0, formatted);
  root += "\\RECORD-SERVER";
  std::vector<char> buf(full.begin(), full.end());
  // Spare room, as the normalizing is done in place and is told the full buffer size.
  buf.resize(full.size() + 2049, '\0');
  SmartNormalizePathInPlace(buf.data(), buf.size());
  std::vector<char> base(root.begin(), root.end());
  base.resize(root.size() + 2049, '\0');
  // The base goes through the same normalizing as the full path, so that the prefix comparison
  // sets like against like.
  SmartNormalizePathInPlace(base.data(), base.size());
  const std::string normal = buf.data();
  const std::string prefix = base.data();
  // A separator must follow the prefix, so "RECORD-SERVER2\a.wav" does not pass as lying below
  // "RECORD-SERVER", and at least one character must follow that separator.
  if (normal.empty() || normal.size() <= prefix.size() + 1 || normal.compare(0, prefix.size(), prefix) != 0 ||
      (normal[prefix.size()] != '\\' && normal[prefix.size()] != '/'))
    return false;
  *target = normal;
  return true;
}

std::vector<std::pair<std::string, std::string>> ParseRequestHeaders(const char* text) {
  std::vector<std::pair<std::string, std::string>> out;
  // The first line is the request line and is skipped; a text without a line end gives an empty
  // map.
  const char* p = text ? strstr(text, "\r\n") : nullptr;
  if (!p) return out;
  p += 2;
  for (const char* eol = strstr(p, "\r\n"); eol; p = eol + 2, eol = strstr(p, "\r\n")) {
    const char* colon = static_cast<const char*>(memchr(p, ':', static_cast<size_t>(eol - p)));
    // A line without a colon is passed over and the scan goes on. "Content-Length:  42 " yields
    // the name "Content-Length" and the value "42".
    if (!colon) continue;
    std::string name(p, colon);
    const char* v = colon + 1;
    const char* e = eol;
    while (v < e && (*v == ' ' || *v == '\t')) ++v;
    while (e > v && (e[-1] == ' ' || e[-1] == '\t')) --e;
    bool present = false;
    for (const auto& h : out) present = present || h.first == name;
    if (!present) out.emplace_back(name, std::string(v, e));
  }
  return out;
}

SOCKET CreateTCPSocketHandle() {
  SOCKET s = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  BOOL on = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  SetSocketTimeOut(s, 30000);
  return s;
}

// Sets the record up fully before the accept loop starts, so no lock is needed here. Each failure
// before that closes the socket and returns null.
std::shared_ptr<RecServerRecord> QORHSRECServerInitialize(int port, const RecServerHost& host) {
  LogPrint("QORHSRECServer - Initialize [START] ");
  auto server = std::make_shared<RecServerRecord>();
  server->host = host;
  server->port = port;
  // Made for overlapped use, because accepted sockets take over this property and are read with
  // overlapped receives.
  SOCKET s = ws::WSASocketA(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (s == INVALID_SOCKET) {
    LogPrint("QORHSRECServer - Initialize: WSASocket Error %d", ws::WSAGetLastError());
    return nullptr;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(static_cast<u_short>(port));
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    LogPrint("QORHSRECServer - Initialize: bind Error %d", ws::WSAGetLastError());
    closesocket(s);
    return nullptr;
  }
  sockaddr_in bound{};
  int len = sizeof bound;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    LogPrint("QORHSRECServer - Initialize: getsockname Error %d", ws::WSAGetLastError());
    closesocket(s);
    return nullptr;
  }
  // Read back from the socket: with port 0 the system picks a free one, and QORHSRECServerPort
  // must report that.
  server->port = ntohs(bound.sin_port);
  if (listen(s, SOMAXCONN) != 0) {
    LogPrint("QORHSRECServer - Initialize: listen Error %d", ws::WSAGetLastError());
    closesocket(s);
    return nullptr;
  }
  // Stored only once listening has succeeded; until then the failing paths close s themselves.
  server->listening = s;
  std::vector<std::string> addresses;
  char name[261] = {};
  // Gathers the addresses for the event only. If the name lookup fails, the list stays empty and
  // the server starts all the same.
  if (ws::gethostname(name, 260) == 0) {
    if (hostent* h = ws::gethostbyname(name)) {
      for (char** a = h->h_addr_list; h->h_addrtype == AF_INET && a && *a; ++a) {
        DWORD address;
        memcpy(&address, *a, sizeof address);
        char text[16];
        IPToString(address, text);
        addresses.push_back(text);
        LogPrint("QORHSRECServer - Listening from: %s:%d", text, port);
      }
    }
  }
  Event(server->host, "QOROnSIPRecordServerStarted", addresses);
  // Counted before the thread is created, as the loop counts itself down when it ends and may do
  // so at once.
  ++g_servers;
  HANDLE t = CreateThread(nullptr, 0, AcceptThread, new WorkerStart{server}, 0, nullptr);
  if (!t) {
    --g_servers;
    QORHSRECServerClose(server);
    return nullptr;
  }
  CloseHandle(t);
  LogPrint("QORHSRECServer - Initialize [OK]");
  return server;
}

int QORHSRECServerPort(const std::shared_ptr<RecServerRecord>& server) { return server ? server->port : 0; }

void QORHSRECServerClose(const std::shared_ptr<RecServerRecord>& server) {
  if (!server) return;
  SOCKET s;
  {
    std::lock_guard<std::mutex> g(server->mu);
    s = server->listening;
    // Cleared before the socket is closed, so that an accept failing because of the close finds
    // INVALID_SOCKET and ends the loop instead of trying again.
    server->listening = INVALID_SOCKET;
  }
  CloseSocketExt(&s);
}

unsigned QORHSRECServerRunning() { return g_servers.load(); }
