// Test hooks: drive root, foreign holders, injected faults, forced attribute table.
#include <plat/testing/files.h>

#include <mutex>
#include <vector>

#include <sys/stat.h>

#include "platform/fs/fs_internal.h"

namespace plat::fs::detail {
namespace {
// Lets tests steer the file layer through scoped objects that undo their effect when destroyed.
// Injected faults sit in one locked list; file operations ask TakeFault before the real call and
// fail with the error it returns. Foreign holds go into the share table instead, and the drive
// root and attribute setting are saved and restored, so those scopes must end in reverse order of
// their start.
struct Fault {
  uint64_t id;
  Op op;
  std::string pattern;
  DWORD error;
  int left;
  int hits;
};
struct Faults {
  std::mutex lock;
  std::vector<Fault> list;
  uint64_t next = 1;
};
// Allocated once and never freed, so it can still be used while static objects are being
// destroyed.
Faults& AllFaults() {
  static Faults* f = new Faults;
  return *f;
}
}  // namespace

DWORD TakeFault(Op op, const std::string& host) {
  Faults& f = AllFaults();
  std::lock_guard<std::mutex> g(f.lock);
  for (Fault& x : f.list) {
    // The oldest matching fault with uses left wins. A spent one is passed over but stays listed
    // so Hits can still report it.
    if (x.op == op && x.left > 0 && WildMatch(x.pattern.c_str(), host.c_str())) {
      --x.left;
      ++x.hits;
      return x.error;
    }
  }
  return 0;
}
}  // namespace plat::fs::detail

namespace plat::testing {
using namespace plat::fs::detail;

ScopedDriveRoot::ScopedDriveRoot(const std::string& hostDir) : saved_(DriveRoot()) { SetDriveRootText(hostDir); }
ScopedDriveRoot::~ScopedDriveRoot() { SetDriveRootText(saved_); }

ForeignHold::ForeignHold(const char* path, DWORD access, DWORD share, uint64_t untilTick) : id_(0) {
  std::string host;
  struct stat st;
  // If the path cannot be mapped or found, id_ stays 0 and the destructor removes nothing; table
  // ids start at 1.
  if (MapIn(path, &host) && ::stat(host.c_str(), &st) == 0) id_ = AddOpen(KeyOf(st), access, share, untilTick);
}
ForeignHold::~ForeignHold() {
  if (id_) RemoveOpen(id_);
}

InjectFault::InjectFault(FileOp op, const char* pattern, DWORD error, int count) {
  Faults& f = AllFaults();
  std::lock_guard<std::mutex> g(f.lock);
  id_ = f.next++;
  // The cast needs FileOp and Op to number their operations alike. A null pattern matches every
  // path.
  f.list.push_back(Fault{id_, static_cast<Op>(op), pattern ? pattern : "*", error, count, 0});
}
InjectFault::~InjectFault() {
  Faults& f = AllFaults();
  std::lock_guard<std::mutex> g(f.lock);
  for (size_t i = 0; i < f.list.size(); ++i) {
    if (f.list[i].id == id_) {
      f.list.erase(f.list.begin() + static_cast<ptrdiff_t>(i));
      return;
    }
  }
}
int InjectFault::Hits() const {
  Faults& f = AllFaults();
  std::lock_guard<std::mutex> g(f.lock);
  for (const Fault& x : f.list)
    if (x.id == id_) return x.hits;
  return 0;
}

ForceAttributeTable::ForceAttributeTable() : saved_(AttributeTableForced()) { SetAttributeTableForced(true); }
ForceAttributeTable::~ForceAttributeTable() { SetAttributeTableForced(saved_); }
}  // namespace plat::testing
