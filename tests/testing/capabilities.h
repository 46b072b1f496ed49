// Test helper: running part of a test as an unprivileged process would.
#pragma once
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qorhs::testing {

// Takes the network-administration and raw-network capabilities (either
// allows socket priorities above 6) off the calling thread only; the rest of
// the process keeps what it has. False when the system refused.
inline bool DropNetAdminOnThisThread() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : {CAP_NET_ADMIN, CAP_NET_RAW}) data[cap / 32].effective &= ~(1u << (cap % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace qorhs::testing
