// The kernel handle table, CloseHandle and DuplicateHandle.
#include <plat/errors.h>
#include <plat/handles.h>

#include "platform/base/slot_table.h"
#include "wait_internal.h"

namespace {

// Built on first use and never destroyed, so handles still work while other static objects are
// torn down at exit.
plat::SlotTable<plat::KernelObject>& Table() {
  // Range 0: kernel handles lie below 0x40000000.
  static auto* t = new plat::SlotTable<plat::KernelObject>(0);
  return *t;
}

// Pseudo handles are fixed values with no slot in the table.
bool IsPseudo(HANDLE h) {
  uintptr_t v = reinterpret_cast<uintptr_t>(h);
  return v == plat::kCurrentProcessPseudo || v == plat::kCurrentThreadPseudo;
}

// A real handle value fits in 32 bits.
bool ToId(HANDLE h, uint32_t* id) {
  uintptr_t v = reinterpret_cast<uintptr_t>(h);
  // Checked before narrowing: 0x100000004 would otherwise pass as handle 4.
  if (v == 0 || v > 0xFFFFFFFFu) return false;
  *id = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

namespace plat {

// The table keeps the reference until CloseHandle removes it. An id of 0 means no slot was given.
HANDLE InsertHandle(std::shared_ptr<KernelObject> obj) {
  if (!obj) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  uint32_t id = Table().Insert(std::move(obj));
  if (!id) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return nullptr;
  }
  return HandleFromValue(id);
}

// The returned reference keeps the object alive even if another thread closes the handle
// meanwhile.
std::shared_ptr<KernelObject> LookupHandle(HANDLE h) {
  uint32_t id;
  std::shared_ptr<KernelObject> obj;
  if (ToId(h, &id)) obj = Table().Find(id);
  if (!obj) SetLastError(ERROR_INVALID_HANDLE);
  return obj;
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE h, KernelType type) {
  std::shared_ptr<KernelObject> obj = LookupHandle(h);
  // A handle of the wrong kind gives the same error as a closed one.
  if (obj && obj->type() != type) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return obj;
}

size_t OpenHandleCount() { return Table().Count(); }

}  // namespace plat

BOOL CloseHandle(HANDLE h) {
  if (IsPseudo(h)) return TRUE;
  uint32_t id;
  std::shared_ptr<plat::KernelObject> obj;
  if (ToId(h, &id)) obj = Table().Remove(id);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The object is destroyed here when this was its last reference, outside any table lock.
  return TRUE;
}

// The new handle refers to the same object, not a copy. The access and inherit arguments are
// ignored.
BOOL DuplicateHandle(HANDLE srcProcess, HANDLE src, HANDLE dstProcess, HANDLE* dst, DWORD, BOOL, DWORD options) {
  if (reinterpret_cast<uintptr_t>(srcProcess) != plat::kCurrentProcessPseudo ||
      reinterpret_cast<uintptr_t>(dstProcess) != plat::kCurrentProcessPseudo) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::shared_ptr<plat::KernelObject> obj;
  uintptr_t v = reinterpret_cast<uintptr_t>(src);
  // Duplicating a pseudo handle yields a real one, which must be closed.
  if (v == plat::kCurrentThreadPseudo)
    obj = plat::detail::CurrentThreadObject();
  else if (v == plat::kCurrentProcessPseudo)
    obj = plat::detail::CurrentProcessObject();
  else
    obj = plat::LookupHandle(src);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Checked before the insert, which would otherwise leave an open handle nobody knows.
  if (!dst) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HANDLE h = plat::InsertHandle(std::move(obj));
  if (!h) return FALSE;
  // The source is closed only after the insert succeeded, so a failed call leaves it open.
  if ((options & DUPLICATE_CLOSE_SOURCE) && !IsPseudo(src)) CloseHandle(src);
  *dst = h;
  return TRUE;
}
