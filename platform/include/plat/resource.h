// Executable resources. Resources travel in a blob appended to the file and
// found through a 48-byte trailer at its end (see platform/sys/resource_format.h).
#pragma once
#include <plat/errors.h>
#include <plat/module.h>
#include <plat/types.h>

#include <string>

namespace plat::res {
// Why the running executable's resource trailer is damaged (truncated file,
// checksum mismatch, entries out of range); "" when it is sound or absent. A
// damaged trailer counts as no resources.
std::string ExecutableResourceDamage();
}  // namespace plat::res

// Integer resource ids travel in the pointer as on Windows.
#define MAKEINTRESOURCEA(i) (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(static_cast<WORD>(i))))
#define MAKEINTRESOURCE(i) MAKEINTRESOURCEA(i)
#define IS_INTRESOURCE(p) ((reinterpret_cast<uintptr_t>(p) >> 16) == 0)

#define RT_ICON MAKEINTRESOURCEA(3)
#define RT_RCDATA MAKEINTRESOURCEA(10)
#define RT_GROUP_ICON MAKEINTRESOURCEA(14)
#define RT_VERSION MAKEINTRESOURCEA(16)
#define RT_MANIFEST MAKEINTRESOURCEA(24)

// Names and types are integer ids or texts ("#123" is id 123; texts compare
// ignoring ASCII case). A null module is the running executable. Without a
// language the language-0 entry wins, else the lowest language. Errors: 1812
// no resources at all, 1813 type, 1814 name, 6 bad module.
HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
// With a language: that exact language, then language 0, else 1815.
HRSRC FindResourceExA(HMODULE module, LPCSTR type, LPCSTR name, WORD language);
// The data address (8-byte aligned, read-only, valid until FreeLibrary).
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
// Returns its argument unchanged.
LPVOID LockResource(HGLOBAL data);
// The exact size; 0 with 87 for a resource of another module.
DWORD SizeofResource(HMODULE module, HRSRC resource);
// Does nothing.
BOOL FreeResource(HGLOBAL data);

// The file must exist and be readable (else 2/3/5/32). The entries are held in
// memory until EndUpdateResource.
HANDLE BeginUpdateResourceA(LPCSTR path, BOOL deleteExisting);
// Adds or replaces one entry; null data with size 0 deletes it (also when absent).
BOOL UpdateResourceA(HANDLE update, LPCSTR type, LPCSTR name, WORD language, LPVOID data, DWORD size);
// Writes a new copy beside the target and renames it over it (the mode is kept).
// Fails with 6 for a bad handle, 110 when the target vanished or changed since
// Begin, 32 when it is open here without write sharing or loaded as a data
// file, 112 on a full disk. Unlike Windows, a failed End keeps the handle so
// that the call can be retried; End with discard drops it.
BOOL EndUpdateResourceA(HANDLE update, BOOL discard);
