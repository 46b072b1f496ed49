// Network-connection and firewall recorders (see plat/netadmin.h).
#include <plat/errors.h>
#include <plat/netadmin.h>
#include <plat/testing/netadmin.h>

#include <mutex>

#include "platform/sys/sys_internal.h"

namespace {

std::mutex g_lock;
std::vector<plat::testing::NetConnectionRequest> g_connections;
std::vector<plat::testing::FirewallRequest> g_firewall;

}  // namespace

DWORD WNetAddConnection3A(HWND, NETRESOURCEA* resource, LPCSTR password, LPCSTR user, DWORD flags) {
  if (resource == nullptr || resource->lpRemoteName == nullptr) return ERROR_INVALID_PARAMETER;
  plat::testing::NetConnectionRequest r;
  r.local = resource->lpLocalName != nullptr ? resource->lpLocalName : "";
  r.remote = resource->lpRemoteName;
  r.user = user != nullptr ? user : "";
  r.password = password != nullptr;
  r.type = resource->dwType;
  r.flags = flags;
  std::lock_guard<std::mutex> g(g_lock);
  g_connections.push_back(std::move(r));
  return ERROR_NO_NETWORK;
}

namespace plat::firewall {
HRESULT SetAuthorizedApplication(const char* program, const char* name, bool add) {
  std::lock_guard<std::mutex> g(g_lock);
  g_firewall.push_back({program != nullptr ? program : "", name != nullptr ? name : "", add});
  return RecordAuthorization(program, add) ? S_OK : E_NOTIMPL;
}
}  // namespace plat::firewall

namespace plat::testing {
std::vector<NetConnectionRequest> NetConnectionRequests() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_connections;
}
std::vector<FirewallRequest> FirewallRequests() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_firewall;
}
void ClearNetAdminRequests() {
  std::lock_guard<std::mutex> g(g_lock);
  g_connections.clear();
  g_firewall.clear();
}
}  // namespace plat::testing
