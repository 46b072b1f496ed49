// The shell's special folders over the environment table.
#include <plat/env.h>
#include <plat/errors.h>
#include <plat/file.h>
#include <plat/shell.h>

#include <cstring>
#include <string>

namespace {

// On success the call returns the length without the terminator, and for a short buffer the size
// it needs. A missing or too long value therefore becomes "".
std::string Env(const char* name) {
  char buf[MAX_PATH + 1];
  DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}

// An empty base stays empty, so an unset USERPROFILE does not turn into "\Documents".
std::string Join(const std::string& base, const char* tail) {
  if (base.empty()) return base;
  return base.back() == '\\' ? base + tail : base + "\\" + tail;
}

std::string Folder(int csidl) {
  switch (csidl) {
    case CSIDL_APPDATA: return Env("APPDATA");
    case CSIDL_LOCAL_APPDATA: return Env("LOCALAPPDATA");
    case CSIDL_PERSONAL: return Join(Env("USERPROFILE"), "Documents");
    case CSIDL_DESKTOPDIRECTORY: return Join(Env("USERPROFILE"), "Desktop");
    case CSIDL_MYMUSIC: return Join(Env("USERPROFILE"), "Music");
    case CSIDL_MYVIDEO: return Join(Env("USERPROFILE"), "Videos");
    case CSIDL_MYPICTURES: return Join(Env("USERPROFILE"), "Pictures");
    case CSIDL_PROGRAM_FILES: return "C:\\opt";
    case CSIDL_PROGRAM_FILES_COMMON: return "C:\\opt\\common";
    case CSIDL_COMMON_APPDATA: return "C:\\var\\lib";
    default: return "";
  }
}

// Makes every missing level of a "C:\" path.
bool MakeAll(const std::string& path) {
  // Starts behind "C:\". For "C:\opt\common" it tests "C:\opt" at 6 and the whole path at 13,
  // parents first, since CreateDirectoryA makes one level.
  for (size_t i = 3; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\') {
      std::string part = path.substr(0, i);
      if (GetFileAttributesA(part.c_str()) == INVALID_FILE_ATTRIBUTES && !CreateDirectoryA(part.c_str(), nullptr))
        return false;
    }
  }
  return true;
}

}  // namespace

BOOL SHGetSpecialFolderPathA(HWND, LPSTR path, int csidl, BOOL create) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string folder = Folder(csidl);
  // An unknown id and an unset variable both arrive as an empty text. The length limit leaves room
  // for the terminator in a caller's buffer of MAX_PATH characters.
  if (folder.empty() || folder.size() >= MAX_PATH) {
    path[0] = 0;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (create && !MakeAll(folder)) {
    path[0] = 0;
    return FALSE;
  }
  std::memcpy(path, folder.c_str(), folder.size() + 1);
  return TRUE;
}
