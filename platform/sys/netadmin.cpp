// Workstation statistics, network drive connections and the firewall
// recorder (see plat/netadmin.h).
#include <plat/env.h>
#include <plat/errors.h>
#include <plat/netadmin.h>
#include <plat/testing/netadmin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "platform/fs/netshare.h"
#include "platform/sys/sys_internal.h"

namespace {

// Workstation statistics are answered for the local machine only, with the start time as the one
// field filled in, in a buffer that goes back through NetApiBufferFree. Drive connections take
// their settings from the environment and are handed to ConnectShare. Firewall requests are
// appended to a list under this lock, and tests read a copy of it or clear it.
std::mutex g_lock;
std::vector<plat::testing::FirewallRequest> g_firewall;

// Compares without regard to ASCII case: 'a' (97) minus 32 is 'A' (65). The closing length test
// refuses a mere prefix such as "Lanman".
bool IsWorkstationService(LPCWSTR service) {
  static const char kName[] = "LANMANWORKSTATION";
  if (service == nullptr) return false;
  std::size_t i = 0;
  for (; service[i] != 0; ++i) {
    char16_t c = service[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    if (i >= sizeof kName - 1 || c != static_cast<char16_t>(kName[i])) return false;
  }
  return i == sizeof kName - 1;
}

// The boot time in seconds since 1970 ("btime" of /proc/stat); 0 when unknown.
unsigned long long BootTimeSeconds() {
  FILE* f = std::fopen("/proc/stat", "r");
  if (f == nullptr) return 0;
  char line[512];
  unsigned long long seconds = 0;
  // Lines longer than the buffer arrive in pieces. The long interrupt line holds only numbers
  // after its name, so a piece of it cannot look like "btime ".
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "btime ", 6) == 0) {
      seconds = std::strtoull(line + 6, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return seconds;
}

}  // namespace

// Errors are returned as codes and the last error is not set. The buffer pointer is nulled before
// the other checks, so it is null on later failures.
DWORD NetStatisticsGet(LPCWSTR server, LPCWSTR service, DWORD level, DWORD, LPBYTE* buffer) {
  if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  if (server != nullptr && server[0] != 0) return 53;  // ERROR_BAD_NETPATH
  if (!IsWorkstationService(service)) return 2184;     // NERR_ServiceNotInstalled
  if (level != 0) return 124;                          // ERROR_INVALID_LEVEL
  const unsigned long long seconds = BootTimeSeconds();
  if (seconds == 0) return 1;
  auto* stats = new (std::nothrow) STAT_WORKSTATION_0{};
  if (stats == nullptr) return 8;  // ERROR_NOT_ENOUGH_MEMORY
  // Moves the start from 1970 to 1601 and counts in units of 100 ns: 1700000000 becomes
  // 13344473600 seconds, then 133444736000000000.
  stats->StatisticsStartTime.QuadPart = static_cast<LONGLONG>((seconds + 11644473600ull) * 10000000ull);
  *buffer = reinterpret_cast<LPBYTE>(stats);
  return 0;
}

// Accepts only what NetStatisticsGet returned, since it deletes that exact type. Null does
// nothing.
DWORD NetApiBufferFree(void* buffer) {
  delete static_cast<STAT_WORKSTATION_0*>(buffer);
  return 0;
}

DWORD WNetAddConnection3A(HWND, NETRESOURCEA* resource, LPCSTR password, LPCSTR user, DWORD) {
  if (resource == nullptr) return ERROR_INVALID_PARAMETER;
  plat::fs::detail::ShareSettings settings;
  char v[16] = {};
  settings.loopbackOnly = GetEnvironmentVariableA("QORHS_NET_LOOPBACK_ONLY", v, sizeof v) > 0 && v[0] == '1';
  if (GetEnvironmentVariableA("QORHS_SMB_PORT", v, sizeof v) > 0) {
    char* end = nullptr;
    const unsigned long port = std::strtoul(v, &end, 10);
    // The whole text must be a number from 1 to 65535; for "445x" or "0" the default port stays.
    if (end != v && *end == 0 && port > 0 && port < 65536) settings.port = static_cast<unsigned>(port);
  }
  return plat::fs::detail::ConnectShare(resource->lpLocalName, resource->lpRemoteName, user, password, settings);
}

namespace plat::firewall {
HRESULT SetAuthorizedApplication(const char* program, const char* name, bool add) {
  std::lock_guard<std::mutex> g(g_lock);
  // Recorded before the outcome is known, so requests answered with E_NOTIMPL are listed too.
  g_firewall.push_back({program != nullptr ? program : "", name != nullptr ? name : "", add});
  return RecordAuthorization(program, add) ? S_OK : E_NOTIMPL;
}
}  // namespace plat::firewall

namespace plat::testing {
std::vector<FirewallRequest> FirewallRequests() {
  // The copy is made under the lock, so later requests do not disturb the caller's list.
  std::lock_guard<std::mutex> g(g_lock);
  return g_firewall;
}
void ClearNetAdminRequests() {
  std::lock_guard<std::mutex> g(g_lock);
  g_firewall.clear();
}
}  // namespace plat::testing
