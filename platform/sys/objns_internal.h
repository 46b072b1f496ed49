// Per-user namespace of named kernel objects (pipes, mappings). Objects live
// in a folder only this user may enter: $XDG_RUNTIME_DIR/qorhs/ or else
// /tmp/qorhs-<uid>/, created with mode 0700 and refused when another user owns
// it or others may enter it.
#pragma once
#include <string>

namespace plat::objns {

// The namespace folder, created when missing; "" (and last error 5) when it
// cannot be made safe. Read again on every call so tests can move it.
std::string Root();
// Root()/kind, created with mode 0700; "" on failure.
std::string SubDir(const char* kind);
// Object name to file name: "Local\" and "Global\" dropped, "/", "%" and
// control bytes percent-encoded; longer than maxLength bytes: cut, plus a
// 64-bit hash (pipes use less: socket paths are short).
std::string EncodeName(const char* name, size_t maxLength = 100);
// Exclusive guard around create/close decisions of one kind (flock).
class Guard {
 public:
  explicit Guard(const std::string& dir);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  int fd_ = -1;
};
// True when some process holds a shared lock on the lock file.
bool IsHeld(const std::string& lockPath);

}  // namespace plat::objns
