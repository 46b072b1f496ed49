// The process environment with Windows names and rules.
//
// One in-process table, seeded from the real environment on first use, under a
// lock (so no thread ever races a setenv). Names compare ignoring ASCII case.
// The table adds the Windows names callers expand, in "C:\" form: TEMP and
// TMP (GetTempPath without its trailing backslash), USERPROFILE ($HOME),
// APPDATA ($XDG_CONFIG_HOME, else $HOME/.config), LOCALAPPDATA
// ($XDG_DATA_HOME, else $HOME/.local/share), windir and SystemRoot (the drive
// root), COMPUTERNAME and USERNAME. Values are Windows-1252 text.
#pragma once
#include <plat/types.h>

// Copies the value; returns its length. Missing: 0 with 203. A short buffer
// (or none): the size needed with the terminator, buffer untouched.
DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
// A null value deletes the name (a missing name too: TRUE).
// Changes reach processes started later; the real environment of this process
// is never changed.
BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value);
// "NAME=value\0...\0\0" sorted by folded name; free with FreeEnvironmentStringsW.
LPWSTR GetEnvironmentStringsW();
BOOL FreeEnvironmentStringsW(LPWSTR block);
// Replaces %NAME% by the value of NAME. Unknown names stay as written and
// scanning goes on at their closing '%' (so "%%" and a lone '%' stay too).
// Returns the size of the result with the terminator; when size is smaller,
// nothing is written. 0 with 87 for a null source.
DWORD ExpandEnvironmentStringsA(LPCSTR src, LPSTR dst, DWORD size);
DWORD ExpandEnvironmentStringsW(LPCWSTR src, LPWSTR dst, DWORD size);
