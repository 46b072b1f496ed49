// Test hooks of the IP helper. For tests only.
#pragma once
#include <plat/iphelp.h>

#include <utility>
#include <vector>

namespace plat::testing {
// Wakes every NotifyAddrChange wait as an address change would.
void InjectAddrChange();
// Threads inside NotifyAddrChange.
unsigned AddrChangeWaiters();
// GetIpAddrTable lists these (address, mask) pairs, in network order, from
// now on; an empty call with clear true goes back to the real interfaces.
void SetInterfaces(const std::vector<std::pair<DWORD, DWORD>>& interfaces, bool clear = false);
}  // namespace plat::testing
