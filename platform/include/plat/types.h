// Windows scalar and handle types over fixed-width integers.
// LONG/ULONG/DWORD/BOOL/HRESULT are 32-bit everywhere (never `long`);
// WCHAR is char16_t; pointer-sized parameters are uintptr_t/intptr_t.
#pragma once
#include <cstddef>
#include <cstdint>

using BYTE = uint8_t;
using UCHAR = uint8_t;
using CHAR = char;
using SHORT = int16_t;
using USHORT = uint16_t;
using WORD = uint16_t;
using INT = int32_t;
using UINT = uint32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using DWORD = uint32_t;
using BOOL = int32_t;
using BOOLEAN = uint8_t;
using HRESULT = int32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using DWORD64 = uint64_t;
using DWORDLONG = uint64_t;
using INT_PTR = intptr_t;
using UINT_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using ULONG_PTR = uintptr_t;
using DWORD_PTR = uintptr_t;
using SIZE_T = size_t;
using SSIZE_T = ptrdiff_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using WCHAR = char16_t;
using OLECHAR = char16_t;
using FLOAT = float;

using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using PBYTE = BYTE*;
using LPBYTE = BYTE*;
using LPDWORD = DWORD*;
using PLONG = LONG*;

// Handles are 32-bit ids from the platform's handle tables cast to a pointer
// type; they never carry an address.
using HANDLE = void*;
// Gives each handle name its own dummy struct, so passing an HKEY where an HWND is expected fails
// to compile, while either still converts implicitly to HANDLE (void*). The last line has no
// semicolon because the use supplies it.
#define QORHS_DECLARE_HANDLE(name) \
  struct name##__ { int unused; }; \
  using name = name##__*
QORHS_DECLARE_HANDLE(HWND);
QORHS_DECLARE_HANDLE(HINSTANCE);
QORHS_DECLARE_HANDLE(HKEY);
QORHS_DECLARE_HANDLE(HRSRC);
QORHS_DECLARE_HANDLE(HMENU);
QORHS_DECLARE_HANDLE(HICON);
QORHS_DECLARE_HANDLE(HDC);
using HMODULE = HINSTANCE;
using HGLOBAL = HANDLE;
using HLOCAL = HANDLE;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
#define INFINITE 0xFFFFFFFFu
#define MAX_PATH 260

// The result is unsigned: a packed coordinate of -5 comes back as 65531, so signed values need a
// further cast to SHORT.
#define LOWORD(l) (static_cast<WORD>(static_cast<DWORD_PTR>(l) & 0xFFFF))
// Takes bits 16 to 31 only; the mask drops the upper half of a 64-bit argument.
#define HIWORD(l) (static_cast<WORD>((static_cast<DWORD_PTR>(l) >> 16) & 0xFFFF))
#define LOBYTE(w) (static_cast<BYTE>(static_cast<DWORD_PTR>(w) & 0xFF))
#define HIBYTE(w) (static_cast<BYTE>((static_cast<DWORD_PTR>(w) >> 8) & 0xFF))
// Both halves are cut to a byte first, so a negative a cannot spill into the high byte.
// MAKEWORD(0x34, 0x12) is 0x1234.
#define MAKEWORD(a, b) (static_cast<WORD>((static_cast<BYTE>(a)) | (static_cast<WORD>(static_cast<BYTE>(b)) << 8)))
// The high half is widened to DWORD before the shift, since a WORD would promote to signed int.
// MAKELONG(0x5678, 0x9ABC) has the bits 0x9ABC5678, a negative LONG.
#define MAKELONG(a, b) (static_cast<LONG>(static_cast<DWORD>(static_cast<WORD>(a)) | (static_cast<DWORD>(static_cast<WORD>(b)) << 16)))

// The cast matters for unsigned codes: 0x800C0008u is never below zero until it becomes a signed
// HRESULT.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
// wDayOfWeek sits between month and day, which positional initialisers must allow for.
struct SYSTEMTIME {
  WORD wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};
// LowPart comes first, which matches QuadPart on little-endian machines; HighPart carries the
// sign.
union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
};
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
// Compares by value, field by field, so separate copies of one id match.
inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using REFGUID = const GUID&;
