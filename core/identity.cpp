// Machine and process identity over Linux.
#include "core/identity.h"

#include "core/heap.h"

#include <plat/thread.h>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Stand-in for the adapter list: the link-layer addresses of the interfaces
// in the order the system lists them, loopback and address-less ones left out.
bool FirstAdapterAddress(unsigned char out[8]) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (struct ifaddrs* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    if (a->ifa_flags & IFF_LOOPBACK) continue;
    auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    if (ll->sll_halen == 0) continue;
    bool allZero = true;
    for (int i = 0; i < ll->sll_halen && i < 8; ++i) allZero &= ll->sll_addr[i] == 0;
    if (allZero) continue;
    std::memset(out, 0, 8);
    std::memcpy(out, ll->sll_addr, ll->sll_halen < 8 ? ll->sll_halen : 8);
    found = true;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

BOOL GetMACAddressHex(char* buffer) {
  unsigned char a[8];
  if (!buffer || !FirstAdapterAddress(a)) return 0;
  std::snprintf(buffer, 17, "%02X%02X%02X%02X%02X%02X%02X%02X", a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
  return 1;
}

BOOL GetMachineID(char* buffer) {
  char mac[17];
  if (!GetMACAddressHex(mac)) std::memcpy(mac, "0000000000000000", 17);
  unsigned serial = 0;
  struct statvfs st;
  if (statvfs("/", &st) == 0) serial = static_cast<unsigned>(st.f_fsid & 0xFFFFFFFFu);
  std::snprintf(buffer, 26, "%s.%08X", mac, serial);
  return 1;
}

BOOL GetProcessOwnerAccount(char* name, size_t nameSize, char* domain, size_t domainSize) {
  if (!name || !domain || !nameSize || !domainSize) return 0;
  struct passwd pw;
  struct passwd* result = nullptr;
  std::vector<char> scratch(4096);
  if (getpwuid_r(geteuid(), &pw, scratch.data(), scratch.size(), &result) != 0 || !result) return 0;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  std::snprintf(name, nameSize, "%s", result->pw_name);
  std::snprintf(domain, domainSize, "%s", host);
  return 1;
}

BOOL IsUserAdministrator() { return geteuid() == 0; }

char* MakeQORHSObjectName(const char* prefix, const char* name) {
  char pid[16];
  std::snprintf(pid, sizeof pid, "%08X", static_cast<unsigned>(GetCurrentProcessId()));
  std::string text = std::string("QORHS.") + (prefix ? prefix : "") + "." + pid + "." + (name ? name : "");
  for (char& c : text)
    if (c == '\\') c = '-';
  auto* out = static_cast<char*>(HeapAllocZero(text.size() + 1));
  std::memcpy(out, text.data(), text.size());
  return out;
}
