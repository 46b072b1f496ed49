// Feeds the WebSocket handshake reader and frame parser with arbitrary
// bytes in arbitrary chunks, as the server's receive loop does: the first
// byte picks the chunk size, the head up to the first empty line is the
// handshake, the rest frames. Frames found must not depend on the chunking
// and must rebuild to the same payload.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "services/wsserver.h"

namespace {

std::vector<std::string> Frames(std::string_view bytes, size_t chunk, int* error) {
  std::vector<std::string> out;
  std::string buffer;
  *error = 0;
  for (size_t i = 0; i < bytes.size() && *error == 0; i += chunk) {
    buffer.append(bytes.substr(i, chunk));
    for (;;) {
      WsFrame f;
      size_t used = 0;
      const WsParse r = ParseWebSocketFrame(buffer, 4096, &f, &used);
      if (r == WsParse::kNeedMore) break;
      if (r == WsParse::kError) {
        if (f.code != 1002 && f.code != 1003 && f.code != 1009) __builtin_trap();
        *error = f.code;
        break;
      }
      if (used == 0 || used > buffer.size() || f.payload.size() > 4096) __builtin_trap();
      out.push_back(f.type + ":" + f.payload);
      // The payload rebuilt masked parses back to itself.
      const std::string again = BuildWebSocketFrame(f.payload, f.type, true);
      WsFrame g;
      size_t usedAgain = 0;
      if (ParseWebSocketFrame(again, 4096, &g, &usedAgain) != WsParse::kFrame || g.payload != f.payload ||
          g.type != f.type || usedAgain != again.size())
        __builtin_trap();
      buffer.erase(0, used);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (size > 65536) size = 65536;
  const size_t chunk = 1 + data[0] % 64;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t end = bytes.find("\r\n\r\n");
  if (end != std::string_view::npos) {
    const WsHandshake h = ProcessWebSocketHandshake(bytes.substr(0, end + 4), {"http://app.example"});
    if (h.success != !h.response.empty()) __builtin_trap();
    if (h.success && (h.version < 6 || h.response.find("Sec-WebSocket-Accept: ") == std::string::npos)) __builtin_trap();
    bytes.remove_prefix(end + 4);
  }
  int errorChunked = 0, errorWhole = 0;
  const auto chunked = Frames(bytes, chunk, &errorChunked);
  const auto whole = Frames(bytes, bytes.size() + 1, &errorWhole);
  if (chunked != whole || errorChunked != errorWhole) __builtin_trap();
  return 0;
}
