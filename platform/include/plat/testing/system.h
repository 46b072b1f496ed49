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

// The extended version record's details: product type (1 workstation),
// suite mask, service pack numbers and text (ASCII).
class ScopedVersionDetails {
 public:
  ScopedVersionDetails(BYTE productType, WORD suiteMask, WORD spMajor, const std::string& servicePack);
  ~ScopedVersionDetails();
  ScopedVersionDetails(const ScopedVersionDetails&) = delete;
  ScopedVersionDetails& operator=(const ScopedVersionDetails&) = delete;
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

// A process that enumeration, OpenProcess, waits and TerminateProcess see
// without it existing: it runs until EndFakeProcess or TerminateProcess. The
// pid should be one the system does not use (above 4194304, the kernel's
// largest). Removed at the end of the scope.
class ScopedFakeProcess {
 public:
  ScopedFakeProcess(DWORD pid, const std::string& name);
  ~ScopedFakeProcess();
  ScopedFakeProcess(const ScopedFakeProcess&) = delete;
  ScopedFakeProcess& operator=(const ScopedFakeProcess&) = delete;
  // Ends the fake process with the exit code; waits on it end.
  void End(DWORD exitCode);

 private:
  DWORD pid_;
};

// Shell execute reaches this recorder instead of starting anything, once the
// verb and the file were checked. It records the call and answers hInstApp
// (and, when it is 32 or less, error as the last error); with
// SEE_MASK_NOCLOSEPROCESS hProcess is a fake process of fakePid (0: none).
struct ShellCall {
  std::string verb;
  std::string file;  // as given
  std::string parameters;
  std::string directory;
  int show = 0;
  bool direct = false;  // an executable started directly (else the opener)
};
class ScopedShellRecorder {
 public:
  ScopedShellRecorder(int hInstApp = 42, DWORD error = 0, DWORD fakePid = 0);
  ~ScopedShellRecorder();
  ScopedShellRecorder(const ScopedShellRecorder&) = delete;
  ScopedShellRecorder& operator=(const ScopedShellRecorder&) = delete;
  std::vector<ShellCall> Calls() const;
};

// The registry uses this database ("" or ":memory:": a fresh one in memory)
// for the scope; keys opened before it are no longer valid (6).
class ScopedRegistry {
 public:
  explicit ScopedRegistry(const std::string& path = ":memory:");
  ~ScopedRegistry();
  ScopedRegistry(const ScopedRegistry&) = delete;
  ScopedRegistry& operator=(const ScopedRegistry&) = delete;
};

}  // namespace plat::testing
