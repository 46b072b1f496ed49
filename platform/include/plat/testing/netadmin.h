// Test hook: what the firewall recorder was asked.
// For tests only.
#pragma once
#include <plat/types.h>

#include <string>
#include <vector>

namespace plat::testing {

struct FirewallRequest {
  std::string program;
  std::string name;
  bool add = false;
};

// The requests so far, oldest first; Clear empties the list.
std::vector<FirewallRequest> FirewallRequests();
void ClearNetAdminRequests();

}  // namespace plat::testing
