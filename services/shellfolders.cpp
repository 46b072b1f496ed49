// The special folders of the shell, with the registry as fallback.
#include "services/folders.h"

#include "package/vfsfile.h"

#include "core/pathurl.h"

#include <plat/file.h>
#include <plat/registry.h>
#include <plat/shell.h>
#include <plat/sysinfo.h>

#include <cstdio>
#include <cstring>

namespace {

// Turns a numeric folder id into an ANSI path in the caller's buffer. Temp, system and composed
// folders are handled directly in a switch; other ids are looked up in a table that names a shell
// folder constant and a registry value. The shell is asked first and the registry only when it
// gives nothing, and both results pass through GetShortPathNameExt.
constexpr const char kShellFolders[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr const char kCurrentVersion[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion";

struct Special {
  DWORD id;
  int csidl;  // -1: registry only
  HKEY root;
  const char* key;
  const char* value;
};

// Linear search; null for an id without a row. The table is static, so the returned pointer stays
// valid.
const Special* Find(DWORD id) {
  static const Special table[] = {
      {1, CSIDL_PROGRAM_FILES, HKEY_LOCAL_MACHINE, kCurrentVersion, "ProgramFilesDir"},
      {2, CSIDL_PROGRAM_FILES_COMMON, HKEY_LOCAL_MACHINE, kCurrentVersion, "CommonFilesDir"},
      {3, CSIDL_APPDATA, HKEY_CURRENT_USER, kShellFolders, "AppData"},
      {4, CSIDL_COMMON_APPDATA, HKEY_LOCAL_MACHINE, kShellFolders, "Common AppData"},
      {5, CSIDL_LOCAL_APPDATA, HKEY_CURRENT_USER, kShellFolders, "Local AppData"},
      {6, -1, HKEY_CURRENT_USER, kShellFolders, "Local Settings"},
      {7, CSIDL_DESKTOPDIRECTORY, HKEY_CURRENT_USER, kShellFolders, "Desktop"},
      {8, CSIDL_COMMON_DESKTOPDIRECTORY, HKEY_LOCAL_MACHINE, kShellFolders, "Common Desktop"},
      {9, CSIDL_STARTMENU, HKEY_CURRENT_USER, kShellFolders, "Start Menu"},
      {10, CSIDL_COMMON_STARTMENU, HKEY_LOCAL_MACHINE, kShellFolders, "Common Start Menu"},
      {11, CSIDL_PROGRAMS, HKEY_CURRENT_USER, kShellFolders, "Programs"},
      {12, CSIDL_COMMON_PROGRAMS, HKEY_LOCAL_MACHINE, kShellFolders, "Common Programs"},
      {16, CSIDL_PERSONAL, HKEY_LOCAL_MACHINE, kShellFolders, "Documents"},
      {17, CSIDL_COMMON_DOCUMENTS, HKEY_LOCAL_MACHINE, kShellFolders, "Common Documents"},
      {18, CSIDL_MYMUSIC, HKEY_LOCAL_MACHINE, kShellFolders, "Music"},
      {19, CSIDL_COMMON_MUSIC, HKEY_LOCAL_MACHINE, kShellFolders, "Common Music"},
      {20, CSIDL_MYVIDEO, HKEY_LOCAL_MACHINE, kShellFolders, "Videos"},
      {21, CSIDL_COMMON_VIDEO, HKEY_LOCAL_MACHINE, kShellFolders, "Common Videos"},
      {22, CSIDL_MYPICTURES, HKEY_LOCAL_MACHINE, kShellFolders, "Pictures"},
      {23, CSIDL_COMMON_PICTURES, HKEY_LOCAL_MACHINE, kShellFolders, "Common Pictures"},
  };
  for (const Special& s : table)
    if (s.id == id) return &s;
  return nullptr;
}

}  // namespace

// The caller must supply at least MAX_PATH bytes, because the buffer is cleared to that size
// before the id is examined. A nonzero result means success, but its value differs: 255 and 256
// pass on the system call's length, the others give 1.
DWORD GetSpecialFolderPath(DWORD id, char* out) {
  if (!out) return 0;
  std::memset(out, 0, MAX_PATH);
  switch (id) {
    case 13:
    case 14: {
      char temp[MAX_PATH + 1];
      DWORD n = GetTempPathA(sizeof temp, temp);
      // n excludes the terminator, so a length of MAX_PATH or more would not fit in out with its
      // NUL.
      if (n == 0 || n >= MAX_PATH) return 0;
      // Drops the trailing backslash but keeps a drive root: "C:\Temp\" goes from 8 to 7
      // characters, while "C:\" has only 3 and stays whole.
      if (n > 3 && temp[n - 1] == '\\') temp[--n] = 0;
      std::memcpy(out, temp, n + 1);
      return 1;
    }
    case 15: {
      char local[MAX_PATH + 1], programs[MAX_PATH + 1];
      // Ids 5 and 1 are both table entries, so the recursion goes one level deep.
      if (!GetSpecialFolderPath(5, local) || !GetSpecialFolderPath(1, programs)) return 0;
      // Skips the drive prefix: with "C:\Users\a\Local" and "C:\Programs" the result is
      // "C:\Users\a\Local\VirtualStore\Programs".
      const char* rest = std::strlen(programs) > 3 ? programs + 3 : "";
      int n = std::snprintf(out, MAX_PATH, "%s\\VirtualStore\\%s", local, rest);
      // snprintf returns the length it needed, so a cut path is detected here and cleared rather
      // than returned.
      if (n < 0 || n >= MAX_PATH) {
        out[0] = 0;
        return 0;
      }
      return 1;
    }
    case 255:
      return GetWindowsDirectoryA(out, MAX_PATH);
    case 256:
      return GetSystemDirectoryA(out, MAX_PATH);
    default:
      break;
  }
  const Special* s = Find(id);
  if (!s) return 0;
  // A csidl of -1 goes straight to the registry. FALSE asks the shell not to create a missing
  // folder.
  if (s->csidl >= 0 && SHGetSpecialFolderPathA(nullptr, out, s->csidl, FALSE) && out[0]) {
    GetShortPathNameExt(out, out, MAX_PATH);
    return 1;
  }
  out[0] = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExA(s->root, s->key, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  // size is the buffer's capacity going in and the stored byte count coming out. A longer value
  // makes the query fail, which clears out.
  DWORD size = MAX_PATH;
  LSTATUS r = RegQueryValueExA(key, s->value, nullptr, nullptr, reinterpret_cast<BYTE*>(out), &size);
  RegCloseKey(key);
  if (r != ERROR_SUCCESS) {
    out[0] = 0;
    return 0;
  }
  // Registry strings need not be stored with a terminator. One is added behind the data, or over
  // the last byte when the data fills the buffer.
  out[size < MAX_PATH ? size : MAX_PATH - 1] = 0;
  if (!out[0]) return 0;
  GetShortPathNameExt(out, out, MAX_PATH);
  return 1;
}
