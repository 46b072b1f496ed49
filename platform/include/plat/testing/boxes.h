// Test hook of the message boxes: scripted answers and a record of each box.
#pragma once
#include <plat/boxes.h>
#include <plat/types.h>

#include <string>
#include <vector>

namespace plat::boxes {

struct BoxRecord {
  std::string caption;
  std::string text;
  UINT type = 0;
  int answer = 0;
};

// Scoped test hook: answers boxes from the list in order (then the default
// button) and records every box instead of printing it.
class ScopedBoxScript {
 public:
  explicit ScopedBoxScript(std::vector<int> answers = {});
  ~ScopedBoxScript();
  ScopedBoxScript(const ScopedBoxScript&) = delete;
  ScopedBoxScript& operator=(const ScopedBoxScript&) = delete;
  std::vector<BoxRecord> Boxes() const;
};

}  // namespace plat::boxes
