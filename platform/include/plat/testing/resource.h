// Test hooks for executable resources.
#pragma once
#include <plat/types.h>

#include <string>
#include <vector>

namespace plat::testing {

struct FixtureResource {
  std::string type;  // text, or "#n" for an integer id
  std::string name;  // text, or "#n"
  WORD language = 0;
  std::vector<uint8_t> data;
};

// Copies program (default: /bin/true, else the running test executable) to
// hostPath and writes the given entries into the copy through the resource
// update functions.
// Returns false (last error set) on failure.
bool MakeFixtureExecutable(const std::string& hostPath, const std::vector<FixtureResource>& resources,
                           const std::string& program = std::string());

// While alive, the next count EndUpdateResource calls fail with error (nothing
// is written). Restores the previous setting when destroyed.
class InjectUpdateFault {
 public:
  InjectUpdateFault(DWORD error, int count);
  ~InjectUpdateFault();
  InjectUpdateFault(const InjectUpdateFault&) = delete;
  InjectUpdateFault& operator=(const InjectUpdateFault&) = delete;

 private:
  DWORD savedError_;
  int savedCount_;
};

}  // namespace plat::testing
