// Folder listings: FindFirstFileA / FindNextFileA / FindClose.
#pragma once
#include <plat/file.h>

struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  CHAR cFileName[MAX_PATH];
  CHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAA = WIN32_FIND_DATAA*;

// The pattern's last element may hold '*' and '?', matched ignoring ASCII case
// ("*.*" also matches names without a dot); "." and ".." are listed for
// non-root folders. Entries come sorted (ASCII case-folded, then bytewise).
// The listing is a snapshot taken here. Names are Windows-1252 ('?' for
// characters outside it); the short name is empty. A symbolic link reports its
// target's attributes plus FILE_ATTRIBUTE_REPARSE_POINT. No match: 
// INVALID_HANDLE_VALUE with 2 (3 when the folder is missing). The handle is a
// kernel handle of its own type; FindClose closes it.
HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data);
// The end: FALSE with 18.
BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data);
BOOL FindClose(HANDLE find);
