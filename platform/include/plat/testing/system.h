// Test hooks for system information and the environment. For tests only;
// every hook is scoped and restores what it replaced.
#pragma once
#include <plat/types.h>

#include <array>
#include <string>
#include <vector>

namespace plat::testing {

// GetVersionEx answers this version (for example 5.1 or 6.0).
class ScopedVersion {
 public:
  ScopedVersion(DWORD major, DWORD minor, DWORD build);
  ~ScopedVersion();
  ScopedVersion(const ScopedVersion&) = delete;
  ScopedVersion& operator=(const ScopedVersion&) = delete;

 private:
  DWORD saved_[4];
};

// The user name, computer name and administrator membership that
// GetUserName, GetComputerName, the token calls and the environment answer.
class ScopedIdentity {
 public:
  ScopedIdentity(const std::string& user, const std::string& computer, bool admin);
  ~ScopedIdentity();
  ScopedIdentity(const ScopedIdentity&) = delete;
  ScopedIdentity& operator=(const ScopedIdentity&) = delete;
};

// GetAdaptersInfo lists these 6-byte addresses (none: no adapter).
class ScopedAdapters {
 public:
  explicit ScopedAdapters(std::vector<std::array<BYTE, 6>> addresses);
  ~ScopedAdapters();
  ScopedAdapters(const ScopedAdapters&) = delete;
  ScopedAdapters& operator=(const ScopedAdapters&) = delete;
};

// Sets (value non-null) or removes one name of the environment table; the
// previous state comes back at the end of the scope.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(const char* name, const char* value);
  ~ScopedEnvironmentVariable();
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  std::string name_;
  std::string saved_;
  bool had_ = false;
};

}  // namespace plat::testing
