// Shared pieces of the machine and process services.
#pragma once
#include <plat/types.h>

#include <string>
#include <vector>

namespace plat::sys {

// Who runs the process: the login name, the computer name (upper case, at
// most 15 characters) and administrator membership; the test hook replaces it.
struct IdentityInfo {
  std::string user;
  std::string computer;
  bool admin = false;
};
IdentityInfo Identity();

// "NAME=value" entries (UTF-8) for a spawned process: the real environment
// with the changes made through SetEnvironmentVariableA.
std::vector<std::string> ChildEnvironment();

// ASCII case folding of a name.
std::string Fold(const std::string& s);

// The executable's folder as a host path, with a trailing '/'.
std::string ExecutableFolder();

}  // namespace plat::sys

namespace plat::firewall {
// The firewall recorder's list of authorised programs: true when the
// recorder is on (the list then holds the change), false when no firewall
// is reachable.
bool RecordAuthorization(const char* program, bool add);
}  // namespace plat::firewall
