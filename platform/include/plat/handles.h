// The kernel handle table. A HANDLE is a 32-bit id from the platform's slot
// table (lock-free lookups, generation-checked) cast to the pointer type: a
// multiple of 4, never 0 and never INVALID_HANDLE_VALUE.
// Pseudo-handles -1 (current process) and -2 (current thread) are as on
// Windows. A stale or forged handle fails with ERROR_INVALID_HANDLE (6) and
// never reaches another object.
//
// Other platform folders (files, pipes, mappings, processes) derive their
// objects from plat::KernelObject and register them with InsertHandle.
#pragma once
#include <plat/errors.h>
#include <plat/types.h>

#include <cstdint>
#include <memory>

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

// Object kinds of the handle table; lookups check them.
enum class KernelType : uint32_t {
  Event = 1,
  Mutex,
  Thread,
  Process,
  File,
  Pipe,
  Mapping,
  Other,
};

class Waitable;

// Base of every object a kernel HANDLE can name. The object lives while any
// handle or any running operation (a wait, a thread) holds a reference.
class KernelObject {
 public:
  explicit KernelObject(KernelType type) : type_(type) {}
  virtual ~KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  KernelType type() const { return type_; }
  // Non-null for objects WaitForSingleObject/WaitForMultipleObjects accept.
  virtual Waitable* AsWaitable() { return nullptr; }

 private:
  KernelType type_;
};

// Registers obj and returns a new handle; NULL with error 4 when the table is full.
HANDLE InsertHandle(std::shared_ptr<KernelObject> obj);
// The object behind a real handle (pseudo-handles are not resolved here);
// null with error 6 for a stale, forged or null handle.
std::shared_ptr<KernelObject> LookupHandle(HANDLE h);
// As LookupHandle, and also null with error 6 when the object is of another type.
std::shared_ptr<KernelObject> LookupHandle(HANDLE h, KernelType type);
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE h, KernelType type) {
  return std::static_pointer_cast<T>(LookupHandle(h, type));
}
// Number of open kernel handles (leak checks in tests).
size_t OpenHandleCount();

// 32-bit value of a handle, for logs and 32-bit fields.
inline uint32_t HandleValue(HANDLE h) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)); }
inline HANDLE HandleFromValue(uint32_t v) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(v)); }

constexpr uintptr_t kCurrentProcessPseudo = static_cast<uintptr_t>(-1);
constexpr uintptr_t kCurrentThreadPseudo = static_cast<uintptr_t>(-2);

}  // namespace plat
