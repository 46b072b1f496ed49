// Machine-wide name locks for named kernel objects: an exclusive flock on a
// file of the per-user runtime folder ($XDG_RUNTIME_DIR/qorhs/names, else
// /tmp/qorhs-<uid>/names, mode 0700). The kernel drops the lock when its
// holder closes it or dies, so a name held by a killed process is free again.
#pragma once
#include <string>

namespace plat::machinelock {

// Takes the lock of the name: the open descriptor (close it to release), -2
// when another process holds it, -1 when the folder or file cannot be used.
int Take(const std::string& name);
// Releases a lock taken by Take (a negative value is ignored).
void Release(int fd);

}  // namespace plat::machinelock
