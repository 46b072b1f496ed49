// Test helper: a built program placed in a test's own folder under a name of
// the test's choosing.
//
// The container executable takes its application's name and folder from its
// own path, so tests run it from throw-away folders under other names. Under
// the sanitizers it is a few hundred megabytes and a suite runs many such
// tests at once; a byte copy for each can fill the disk. PlaceProgram makes a
// hard link where the folder lies on the program's file system and copies
// only where it does not.
//
// A linked program is the built file itself. A test that changes it replaces
// it (the resource update functions write a new file and rename it over the
// old one) or calls PlaceProgramCopy first; it never writes into it.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace qorhs::testing {

// A copy of its own: the test may write into it.
[[nodiscard]] inline bool PlaceProgramCopy(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::remove(to, ec);
  return std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec) && !ec;
}

[[nodiscard]] inline bool PlaceProgram(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::remove(to, ec);
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  // Another file system, or one without hard links: a copy.
  return PlaceProgramCopy(from, to);
}

// A file of a built application folder: its program placed as above, the
// other files (settings, package) copied, since tests change them. Throws
// std::filesystem::filesystem_error where it cannot, as copy_file does.
inline void PlaceApplicationFile(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR)) {
    if (PlaceProgram(from, to)) return;
    throw std::filesystem::filesystem_error("cannot place the program", from, to,
                                            std::error_code(errno, std::generic_category()));
  }
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace qorhs::testing
