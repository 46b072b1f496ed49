// Host names with Windows errors. Under the loopback-only guard only numeric
// names, "localhost" and this host's own name are looked up.
#include <arpa/inet.h>
#include <netdb.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>
#include <plat/errors.h>
#include <plat/winsock.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Puts the Winsock name calls on top of the system resolver and turns its failures into WSA codes.
// A lookup passes the loopback guard first, then the resolver, then the error mapping;
// gethostbyname goes through the same getaddrinfo, so guard and mapping apply to it too. Its
// result lives in per-thread storage, while a getaddrinfo list belongs to the caller until
// freeaddrinfo.
int WsaFromEai(int e) {
  switch (e) {
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_FAIL: return WSANO_RECOVERY;
    case EAI_NODATA: return WSANO_DATA;
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
    case EAI_FAMILY: return WSAEAFNOSUPPORT;
    case EAI_MEMORY: return WSAENOBUFS;
    case EAI_SERVICE: return WSAEINVAL;
    case EAI_SOCKTYPE: return WSAEINVAL;
    default: return WSAHOST_NOT_FOUND;
  }
}

bool NameAllowed(const char* name) {
  // A null name passes: getaddrinfo takes it for a service-only lookup, which asks for no host.
  if (!plat::net::LoopbackOnly() || !name) return true;
  in6_addr a6;
  in_addr a4;
  if (inet_pton(AF_INET, name, &a4) == 1 || inet_pton(AF_INET6, name, &a6) == 1) return true;
  if (strcasecmp(name, "localhost") == 0) return true;
  char own[256] = {};
  if (::gethostname(own, sizeof own - 1) == 0 && strcasecmp(name, own) == 0) return true;
  fprintf(stderr, "qorhs-net: name lookup of \"%s\" refused (loopback only)\n", name);
  return false;
}

}  // namespace

namespace ws {

int gethostname(char* name, int namelen) {
  if (!name || namelen <= 0) {
    ::SetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  // POSIX leaves open whether a truncated name is terminated, so a buffer without a zero counts as
  // too small as well.
  if (::gethostname(name, static_cast<size_t>(namelen)) != 0 || memchr(name, 0, static_cast<size_t>(namelen)) == nullptr) {
    ::SetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  return 0;
}

int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  if (!NameAllowed(node)) {
    ::SetLastError(WSAHOST_NOT_FOUND);
    return WSAHOST_NOT_FOUND;
  }
  int e = ::getaddrinfo(node, service, hints, result);
  if (e != 0) {
    int w = WsaFromEai(e);
    ::SetLastError(static_cast<DWORD>(w));
    return w;
  }
  return 0;
}

void freeaddrinfo(addrinfo* list) {
  if (list) ::freeaddrinfo(list);
}

hostent* gethostbyname(const char* name) {
  // These hold the result for the calling thread: the returned pointers stay good until its next
  // call of this function, and the caller must not free them.
  thread_local hostent h;
  thread_local std::string hostName;
  thread_local std::vector<in_addr> addrs;
  thread_local std::vector<char*> list;
  thread_local char* noAliases[1] = {nullptr};
  if (!name) {
    ::SetLastError(WSAEFAULT);
    return nullptr;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (ws::getaddrinfo(name, nullptr, &hints, &res) != 0) return nullptr;
  addrs.clear();
  for (addrinfo* p = res; p; p = p->ai_next)
    if (p->ai_family == AF_INET) addrs.push_back(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr);
  ::freeaddrinfo(res);
  if (addrs.empty()) {
    ::SetLastError(WSANO_DATA);
    return nullptr;
  }
  hostName = name;
  list.clear();
  // Addresses are taken only now that addrs is full; a later push_back could move its elements and
  // leave list dangling.
  for (in_addr& a : addrs) list.push_back(reinterpret_cast<char*>(&a));
  list.push_back(nullptr);
  h.h_name = hostName.data();
  h.h_aliases = noAliases;
  h.h_addrtype = AF_INET;
  h.h_length = sizeof(in_addr);
  h.h_addr_list = list.data();
  return &h;
}

}  // namespace ws
