// Address texts of the UDP transport: destination, local and filter
// addresses come from the call's SDP and from script. Each input is checked
// by the transport's shape rules and parsed by the socket layer for both
// families; a parsed address must print and parse back to the same address.
#include <plat/winsock.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/voice/udp_transport.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void RoundTrip(const std::string& text, int family) {
  sockaddr_storage a{};
  int len = sizeof a;
  if (ws::WSAStringToAddressA(text.c_str(), family, nullptr, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
  Check(a.ss_family == family);
  char printed[128];
  DWORD printedLen = sizeof printed;
  Check(ws::WSAAddressToStringA(reinterpret_cast<sockaddr*>(&a), static_cast<DWORD>(len), nullptr, printed,
                                &printedLen) == 0);
  Check(printedLen == strlen(printed) + 1);
  sockaddr_storage b{};
  int blen = sizeof b;
  Check(ws::WSAStringToAddressA(printed, family, nullptr, reinterpret_cast<sockaddr*>(&b), &blen) == 0);
  Check(blen == len && memcmp(&a, &b, static_cast<size_t>(len)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  for (bool v6 : {false, true}) {
    if (vox::UdpTransport::IsIpAddressValid(text.c_str(), v6)) Check(!text.empty() && text.size() <= (v6 ? 39u : 15u));
  }
  RoundTrip(text, AF_INET);
  RoundTrip(text, AF_INET6);
  return 0;
}
