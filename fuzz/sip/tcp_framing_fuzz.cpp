// TCP framing of the SIP listener over arbitrary chunks: the input's first
// byte picks the chunk size; the message stream is sent over a loopback
// connection and read back message by message until the peer's end.
#include <plat/env.h>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "services/sockhelp.h"
#include "sip/sip_listener.h"

namespace {
SOCKET g_listen = INVALID_SOCKET;
sockaddr_in g_addr{};

void Init() {
  if (g_listen != INVALID_SOCKET) return;
  SetEnvironmentVariableA("QORHS_NET_LOOPBACK_ONLY", "1");
  WSADATA d;
  ws::WSAStartup(0x0202, &d);
  g_listen = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  g_addr.sin_family = AF_INET;
  g_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(g_listen, reinterpret_cast<sockaddr*>(&g_addr), sizeof g_addr);
  int len = sizeof g_addr;
  getsockname(g_listen, reinterpret_cast<sockaddr*>(&g_addr), &len);
  listen(g_listen, 4);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Init();
  if (size == 0) return 0;
  size_t chunk = 1 + data[0] % 64;
  ++data;
  --size;
  SOCKET client = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (connect(client, reinterpret_cast<sockaddr*>(&g_addr), sizeof g_addr) != 0) {
    closesocket(client);
    return 0;
  }
  SOCKET server = accept(g_listen, nullptr, nullptr);
  for (size_t off = 0; off < size; off += chunk) {
    size_t n = size - off < chunk ? size - off : chunk;
    send(client, reinterpret_cast<const char*>(data + off), static_cast<int>(n), 0);
  }
  shutdown(client, SD_SEND);
  auto sock = std::make_shared<SIPSOCKET>(server);
  SetSocketTimeOut(server, 2000);
  // Exact-size buffer, so ASan sees any write past it.
  std::vector<char> buffer(kSIPReceiveBuffer);
  for (int i = 0; i < 64 && !sock->IsClosed(); ++i) {
    int length = 0;
    int r = SIPReadStreamMessage(buffer.data(), static_cast<int>(buffer.size()), &length, sock);
    if (r != 0 && r != 2) break;
    if (r == 0 && length == 0) break;
  }
  closesocket(client);
  return 0;
}
