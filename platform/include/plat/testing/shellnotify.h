// The shell change notifications made while the scope lives. For tests only.
#pragma once
#include <plat/types.h>

#include <utility>
#include <vector>

namespace plat::testing {

class ScopedShellNotifyRecorder {
 public:
  ScopedShellNotifyRecorder();
  ~ScopedShellNotifyRecorder();
  ScopedShellNotifyRecorder(const ScopedShellNotifyRecorder&) = delete;
  ScopedShellNotifyRecorder& operator=(const ScopedShellNotifyRecorder&) = delete;
  // (event id, flags) of each notification, in order.
  std::vector<std::pair<LONG, UINT>> Calls() const;
};

}  // namespace plat::testing
