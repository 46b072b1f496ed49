// Shared by the RTP tests that run outside programs: whether a program is
// installed, an exact read from a pipe or file, and a free port pair for a peer.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/free_port.h"

namespace rtp_test {

inline bool HaveProgram(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline bool ReadExact(FILE* f, uint8_t* buf, size_t n) { return fread(buf, 1, n, f) == n; }

inline bool UdpPortFree(int port) { return qorhs::testing::LoopbackPortFree(port); }

// An even port below the kernel's ephemeral range whose pair (RTP, RTCP) is
// free now: a socket of a parallel run can still take it before the peer
// binds, but no port the kernel hands out on its own. 0 when none is found.
inline int FreeEvenPortPair(int salt) {
  for (int i = 0; i < 500; ++i) {
    const int port = 20000 + 2 * ((salt + 37 * i) % 6380);
    if (UdpPortFree(port) && UdpPortFree(port + 1)) return port;
  }
  return 0;
}

}  // namespace rtp_test
