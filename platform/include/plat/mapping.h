// File mappings backed by POSIX shared memory (named) or memfd (anonymous).
// Names live in the per-user object namespace; a name held by any live
// process is found again, a leftover of a dead one is made anew.
#pragma once
#include <plat/handles.h>
#include <plat/types.h>

#define FILE_MAP_COPY 0x0001u
#define FILE_MAP_WRITE 0x0002u
#define FILE_MAP_READ 0x0004u
#define FILE_MAP_ALL_ACCESS 0x000F001Fu
#ifndef PAGE_READONLY
#define PAGE_READONLY 0x02u
#endif
#ifndef PAGE_READWRITE
#define PAGE_READWRITE 0x04u
#endif

// Only paging-file backed mappings (file must be INVALID_HANDLE_VALUE, else 50).
// An existing name returns a handle to it with last error 183 (its size stays).
HANDLE CreateFileMappingA(HANDLE file, SECURITY_ATTRIBUTES* sa, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                          LPCSTR name);
// Missing name: null with 2.
HANDLE OpenFileMappingA(DWORD access, BOOL inherit, LPCSTR name);
// Offsets must be 0 (else 87); n 0 maps the whole object. The view keeps the
// object alive after its handle is closed and is registered for VirtualQuery.
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T n);
BOOL UnmapViewOfFile(LPCVOID base);
