// The kernel handle table. A HANDLE is a 32-bit id from the platform's slot
// table (lock-free lookups, generation-checked) cast to the pointer type: a
// multiple of 4, never 0 and never INVALID_HANDLE_VALUE.
// Pseudo-handles -1 (current process) and -2 (current thread) are as on
// Windows. A stale or forged handle fails with ERROR_INVALID_HANDLE (6) and
// never reaches another object.
//
// The objects behind the handles and their registration are platform-internal
// (platform/base/kernel_internal.h).
#pragma once
#include <plat/errors.h>
#include <plat/types.h>

#include <cstddef>
#include <cstdint>

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

#define DUPLICATE_CLOSE_SOURCE 0x00000001u
#define DUPLICATE_SAME_ACCESS 0x00000002u

// Closing the pseudo-handles succeeds and does nothing. Closing 0 or a stale
// handle fails with 6.
BOOL CloseHandle(HANDLE h);
// Within this process only: both process handles must be GetCurrentProcess().
// A pseudo-handle of the current thread becomes a real handle to it. Access
// masks are accepted and not enforced.
BOOL DuplicateHandle(HANDLE srcProcess, HANDLE src, HANDLE dstProcess, HANDLE* dst, DWORD access, BOOL inherit,
                     DWORD options);

namespace plat {

// Number of open kernel handles (leak checks in tests).
size_t OpenHandleCount();

// 32-bit value of a handle, for logs and 32-bit fields.
inline uint32_t HandleValue(HANDLE h) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)); }
inline HANDLE HandleFromValue(uint32_t v) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(v)); }

constexpr uintptr_t kCurrentProcessPseudo = static_cast<uintptr_t>(-1);
constexpr uintptr_t kCurrentThreadPseudo = static_cast<uintptr_t>(-2);

}  // namespace plat
