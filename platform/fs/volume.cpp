// Drives and file identity (see plat/volume.h).
#include <plat/volume.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "platform/fs/fs_internal.h"

using namespace plat::fs::detail;

namespace {
// Presents a single drive, C:, with a fixed device name, and identifies files by the host's device
// and inode numbers.
constexpr char kDeviceC[] = "\\Device\\HarddiskVolume1";
}

// Bit 0 stands for A:, so 0x4 is C: alone.
DWORD GetLogicalDrives() { return 0x4u; }

DWORD QueryDosDeviceA(LPCSTR deviceName, LPSTR targetPath, DWORD max) {
  if (deviceName == nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  // Accepts "C:" or "c:" and nothing longer, so "C:\" fails. The tests stop at the first mismatch
  // and never read past the NUL.
  if (std::toupper(static_cast<unsigned char>(deviceName[0])) != 'C' || deviceName[1] != ':' ||
      deviceName[2] != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  // The text has 23 characters, so sizeof gives 24 and need is 25.
  const DWORD need = static_cast<DWORD>(sizeof kDeviceC) + 1;  // the text, its NUL and the list's NUL
  if (targetPath == nullptr || max < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(targetPath, kDeviceC, sizeof kDeviceC);
  targetPath[sizeof kDeviceC] = 0;
  SetLastError(0);
  return need;
}

BOOL GetFileIdentityA(LPCSTR path, ULONGLONG* device, ULONGLONG* index) {
  if (path == nullptr || *path == 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  std::string host;
  if (!MapIn(path, &host)) return FALSE;
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) {
    Fail(errno, host, plat::ErrOp::Open);
    return FALSE;
  }
  // The two numbers identify a file only as a pair. stat follows symbolic links, so a link reports
  // its target.
  if (device) *device = static_cast<ULONGLONG>(st.st_dev);
  if (index) *index = static_cast<ULONGLONG>(st.st_ino);
  return TRUE;
}
