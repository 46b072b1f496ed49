// Feeds ReadHTTPMessage over a loopback connection with arbitrary bytes in
// arbitrary chunks: the first byte picks the chunk size, the rest is sent.
#include <cstdint>
#include <cstring>
#include <string>

#include <plat/handles.h>
#include <plat/heap.h>
#include <plat/thread.h>
#include <plat/wait.h>
#include <plat/winsock.h>

#include "services/sockhelp.h"

namespace {

struct Pair {
  SOCKET client = INVALID_SOCKET;
  SOCKET server = INVALID_SOCKET;
};

// Builds both ends of a TCP connection inside one thread. The caller must test server: on failure
// it stays INVALID_SOCKET, while client may already be open and need closing.
Pair Connect() {
  static const bool started = [] {
    WSADATA data;
    return ws::WSAStartup(0x0202, &data) == 0;
  }();
  Pair p;
  if (!started) return p;
  SOCKET l = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  // Port 0 lets the system pick a free port, and getsockname writes it back into a for the connect
  // below. The listen backlog completes the handshake, so connect returns before accept is called.
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(l, 1) == 0 &&
      getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    p.client = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (connect(p.client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) p.server = accept(l, nullptr, nullptr);
  }
  closesocket(l);
  return p;
}

struct Writer {
  Pair* pair;
  const std::string* bytes;
  size_t chunk;
};

DWORD Write(LPVOID param) {
  auto* w = static_cast<Writer*>(param);
  for (size_t at = 0; at < w->bytes->size(); at += w->chunk) {
    // The last piece may be shorter: 100 bytes in chunks of 38 go out as 38, 38 and 24.
    const size_t n = w->bytes->size() - at < w->chunk ? w->bytes->size() - at : w->chunk;
    if (SendBuffer(w->pair->client, w->bytes->data() + at, static_cast<int>(n), 0) != 0) break;
  }
  // Signals end of stream, so a reader expecting more bytes stops instead of blocking.
  shutdown(w->pair->client, SD_SEND);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (size > 96 * 1024) size = 96 * 1024;
  // Ranges from 1 to 9436; never 0, which would keep the writer's loop from advancing.
  const size_t chunk = 1 + data[0] * 37;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  // Small bodies only, so that a claimed length is refused, not awaited.
  SetHTTPMessageBodyLimit(64 * 1024);
  Pair p = Connect();
  if (p.server == INVALID_SOCKET) {
    if (p.client != INVALID_SOCKET) closesocket(p.client);
    return 0;
  }
  Writer w{&p, &bytes, chunk};
  // Sending needs its own thread, since a send on a full socket buffer blocks until this thread
  // reads.
  HANDLE writer = CreateThread(nullptr, 0, Write, &w, 0, nullptr);
  if (!writer) {
    closesocket(p.server);
    closesocket(p.client);
    return 0;
  }
  // A second pass reads a following message from the same connection.
  for (int i = 0; i < 2; ++i) {
    char* head = nullptr;
    char* body = nullptr;
    int length = 0;
    const BOOL ok = ReadHTTPMessage(p.server, &head, &body, &length);
    // A head may hold zero bytes of its own; its buffer always exists.
    if (ok && (!head || (length > 0) != (body != nullptr))) __builtin_trap();
    if (head) HeapFree(GetProcessHeap(), 0, head);
    if (body) HeapFree(GetProcessHeap(), 0, body);
    if (!ok) break;
  }
  // Closed before the wait, so a writer still blocked in a send fails and exits. The client
  // socket, w and bytes must outlive that thread.
  closesocket(p.server);
  WaitForSingleObject(writer, INFINITE);
  CloseHandle(writer);
  closesocket(p.client);
  return 0;
}
