// Modules, as far as executable resources need them.
#pragma once
#include <plat/errors.h>
#include <plat/types.h>

#define DONT_RESOLVE_DLL_REFERENCES 0x00000001u
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002u
#define LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE 0x00000040u
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020u
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008u

// Untyped entry point; callers cast it to the entry's own type (void (*)() is
// the function type that casts to any other without a warning).
using FARPROC = void (*)();

// With a data-file flag any file opens as a resource module (a file without a
// trailer has no resources) and counts as a read open with read sharing until
// FreeLibrary. Without one it is LoadLibraryA; with
// LOAD_WITH_ALTERED_SEARCH_PATH and a drive or rooted path, the folder of the
// plug-in comes first for its dependencies: those it needs that sit in that
// folder are loaded from there (the host's dynamic linker reads its own search
// path only at process start).
HMODULE LoadLibraryExA(LPCSTR path, HANDLE file, DWORD flags);
// A name whose file part is a built-in module ("KERNEL32", "psapi.dll", ...,
// ignoring case, with or without ".dll") gives that module: its entry points
// are the platform's functions, or stubs that fail with 120 where the
// platform has none. Any other name is a plug-in, loaded with dlopen: a name
// without a folder, and a relative path, are looked for in the executable's
// folder only (never the current folder); a drive or rooted path is used as
// given. A missing ".dll" file is tried again with ".so" in its place. Loading
// a file again counts up its handle. Missing 126, not a shared object 193.
HMODULE LoadLibraryA(LPCSTR name);
HMODULE LoadLibraryW(LPCWSTR name);
// By name (exact case), or by ordinal (MAKEINTRESOURCE, built-in modules
// only: ordinal n is the n-th entry of the module's table). A null module or
// the executable's handle looks in the executable. Missing 127.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
// Null: the running executable (the file GetModuleFileName(NULL) names). A
// name answers a built-in module, or a loaded plug-in by file name (ignoring
// case); other names 126.
HMODULE GetModuleHandleA(LPCSTR name);
// Counted per load; the executable's handle and built-in modules are never
// freed (TRUE).
BOOL FreeLibrary(HMODULE module);

namespace plat {
// Puts fn in place of a built-in module's entry point (or adds the entry);
// areas that implement an entry of another library register it here.
void RegisterModuleExport(const char* module, const char* name, FARPROC fn);
}  // namespace plat
