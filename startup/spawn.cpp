// Starting a program with posix_spawn.
#include "startup/spawn.h"

#include <plat/errors.h>
#include <plat/path.h>

#include <cerrno>
#include <string>
#include <thread>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

BOOL QORSpawnProcess(const char* path, BOOL wait, DWORD* exitCode) {
  if (exitCode) *exitCode = 0;
  if (!path || !*path) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  std::string host;
  if (DWORD error = plat::fs::ToHostPath(path, &host)) {
    SetLastError(error);
    return FALSE;
  }
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (!(st.st_mode & S_IXUSR)) ::chmod(host.c_str(), st.st_mode | S_IXUSR);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  char* argv[] = {const_cast<char*>(host.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, host.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    SetLastError(plat::WinErrorFromErrno(rc));
    return FALSE;
  }
  if (!wait) {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return TRUE;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      SetLastError(plat::WinErrorFromErrno(errno));
      return FALSE;
    }
  }
  if (exitCode) *exitCode = WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status)) : 0xC0000000u;
  return TRUE;
}
