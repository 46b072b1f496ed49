// Modules, as far as executable resources need them.
#pragma once
#include <plat/errors.h>
#include <plat/types.h>

#define DONT_RESOLVE_DLL_REFERENCES 0x00000001u
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002u
#define LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE 0x00000040u
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020u

// Only data-file loads are provided: any file opens as a resource module (a
// file without a trailer has no resources) and counts as a read open with read
// sharing until FreeLibrary. Other loads fail with 120.
HMODULE LoadLibraryExA(LPCSTR path, HANDLE file, DWORD flags);
// Null: the running executable (the file GetModuleFileName(NULL) names). Names
// are not resolved here: 126.
HMODULE GetModuleHandleA(LPCSTR name);
// Counted per load; the executable's handle is never freed (TRUE).
BOOL FreeLibrary(HMODULE module);
