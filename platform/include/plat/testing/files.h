// Test hooks of the file stand-in. Each hook is scoped: destroying the object
// restores the default, so tests in one binary do not leak state.
#pragma once
#include <plat/types.h>

#include <cstdint>
#include <string>

namespace plat::testing {

// "X:" prefixes and rooted paths map under dir (a host folder) instead of '/',
// so "C:\..." paths in tests never touch the real root.
class ScopedDriveRoot {
 public:
  explicit ScopedDriveRoot(const std::string& hostDir);
  ~ScopedDriveRoot();
  ScopedDriveRoot(const ScopedDriveRoot&) = delete;
  ScopedDriveRoot& operator=(const ScopedDriveRoot&) = delete;

 private:
  std::string saved_;
};

// A simulated open of path by another process with the given access and share
// mode, held until the platform clock's 64-bit tick reaches untilTick (~0 for
// as long as the object lives). Opens, deletes, moves and copies of this
// process see it as they see their own opens. The file must exist.
class ForeignHold {
 public:
  ForeignHold(const char* path, DWORD access, DWORD share, uint64_t untilTick = ~uint64_t{0});
  ~ForeignHold();
  ForeignHold(const ForeignHold&) = delete;
  ForeignHold& operator=(const ForeignHold&) = delete;

 private:
  uint64_t id_;
};

enum class FileOp { Open, Read, Write, Move, Copy, Delete, CreateDir, RemoveDir };

// The next count calls of op whose host path matches pattern ('*' and '?',
// '*' also crossing separators, ASCII case ignored) fail with error, doing
// nothing. Several faults may be active at once.
class InjectFault {
 public:
  InjectFault(FileOp op, const char* pattern, DWORD error, int count);
  ~InjectFault();
  InjectFault(const InjectFault&) = delete;
  InjectFault& operator=(const InjectFault&) = delete;
  // Calls that failed through this fault so far.
  int Hits() const;

 private:
  uint64_t id_;
};

// Attribute words are kept in the in-process table even where the file system
// has user xattrs (the path tmpfs takes).
class ForceAttributeTable {
 public:
  ForceAttributeTable();
  ~ForceAttributeTable();
  ForceAttributeTable(const ForceAttributeTable&) = delete;
  ForceAttributeTable& operator=(const ForceAttributeTable&) = delete;

 private:
  bool saved_;
};

// GetModuleFileName(NULL) answers this host path (a fixture executable with
// its settings beside it) instead of /proc/self/exe.
class ScopedModulePath {
 public:
  explicit ScopedModulePath(const std::string& hostPath);
  ~ScopedModulePath();
  ScopedModulePath(const ScopedModulePath&) = delete;
  ScopedModulePath& operator=(const ScopedModulePath&) = delete;

 private:
  std::string saved_;
};

}  // namespace plat::testing
