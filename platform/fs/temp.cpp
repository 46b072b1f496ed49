// Temporary folder and temporary file names.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <plat/clock.h>
#include <plat/path.h>

#include "platform/fs/fs_internal.h"

using namespace plat::fs::detail;

// Names the temporary folder and makes temporary file names in Windows form. Both functions build
// the Windows text for the caller, and GetTempFileNameA maps it back to a host path to create the
// file. A successful search leaves an empty file behind, which reserves the name until the caller
// removes it.
DWORD GetTempPathA(DWORD size, LPSTR buffer) {
  const char* env = std::getenv("TMPDIR");
  std::string host = (env && *env == '/') ? env : "/tmp";
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  std::string win = plat::fs::ToWindowsPath(host);
  if (win.back() != '\\') win += '\\';
  if (!buffer || win.size() + 1 > size) return static_cast<DWORD>(win.size() + 1);
  std::memcpy(buffer, win.c_str(), win.size() + 1);
  return static_cast<DWORD>(win.size());
}

UINT GetTempFileNameA(LPCSTR dir, LPCSTR prefix, UINT unique, LPSTR buffer) {
  if (!dir || !buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string base = dir;
  // Only the first three characters of the prefix count: "report" with number 0x1A2B gives
  // "rep1A2B.TMP".
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
  base += std::string(prefix ? prefix : "").substr(0, 3);
  std::string hostDir;
  if (!MapIn(dir, &hostDir)) return 0;
  struct stat st;
  if (::stat(hostDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_DIRECTORY);
    return 0;
  }
  auto nameOf = [&](UINT n) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", n);
    return base + hex + ".TMP";
  };
  if (unique != 0) {
    // A number chosen by the caller is just formatted; no file is created or looked for.
    std::string name = nameOf(unique & 0xFFFFu);
    if (name.size() >= MAX_PATH) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return 0;
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return unique & 0xFFFFu;
  }
  UINT start = static_cast<UINT>((GetTickCount64() ^ static_cast<uint64_t>(::getpid()) * 2654435761u) & 0xFFFFu);
  for (UINT i = 0; i < 0xFFFFu; ++i) {
    // Yields 1 to 0xFFFF, each once over the whole loop, whatever start is. Zero is left out
    // because it reports failure.
    UINT n = (start + i) % 0xFFFFu + 1;
    std::string name = nameOf(n);
    if (name.size() >= MAX_PATH) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return 0;
    }
    std::string host;
    if (!MapIn(name.c_str(), &host)) return 0;
    // O_EXCL joins the existence check and the creation in one step, so two processes cannot both
    // get this name.
    int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      std::memcpy(buffer, name.c_str(), name.size() + 1);
      return n;
    }
    // Only a taken name is worth another try; other errors would repeat for each number.
    if (errno != EEXIST) {
      Fail(errno, host, plat::ErrOp::Create);
      return 0;
    }
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}
