// A free even port for tests that bind sockets: random in a range, tried again
// where another test (or another copy of this program) holds it.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <random>

namespace qorhs::testing {

// True when a loopback socket of `kind` (SOCK_DGRAM or SOCK_STREAM) can bind
// the port now.
inline bool LoopbackPortFree(int port, int kind = SOCK_DGRAM) {
  const int s = socket(AF_INET, kind, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Calls `bind` with random even ports until it succeeds; the port, or 0.
inline int BindFreeEvenPort(const std::function<bool(int port)>& bind, int low = 15000, int high = 30000) {
  static thread_local std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> port(low, high);
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int p = port(pick) & ~1;
    if (bind(p)) return p;
  }
  return 0;
}

}  // namespace qorhs::testing
