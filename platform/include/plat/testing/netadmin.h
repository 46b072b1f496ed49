// Test hook: what the network-connection and firewall recorders were asked.
// For tests only.
#pragma once
#include <plat/types.h>

#include <string>
#include <vector>

namespace plat::testing {

struct NetConnectionRequest {
  std::string local;   // "" for none
  std::string remote;
  std::string user;    // "" for none
  bool password = false;  // a password was given (its text is not kept)
  DWORD type = 0;
  DWORD flags = 0;
};
struct FirewallRequest {
  std::string program;
  std::string name;
  bool add = false;
};

// The requests so far, oldest first; Clear empties both lists.
std::vector<NetConnectionRequest> NetConnectionRequests();
std::vector<FirewallRequest> FirewallRequests();
void ClearNetAdminRequests();

}  // namespace plat::testing
