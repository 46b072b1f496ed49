// File mappings over POSIX shared memory. Every process holding a named
// mapping keeps a shared flock on its lock file in the object folder; the last
// holder to let go removes the shared-memory object and the lock file.
#include <plat/heap.h>
#include <plat/mapping.h>

#include "platform/base/kernel_internal.h"
#include "platform/sys/objns_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Named mappings are backed by POSIX shared memory and unnamed ones by a memfd, both behind a
// handle to one reference-counted object. OpenNamed decides under the folder guard whether a live
// holder exists, then takes the shared lock that marks the name as in use. Each mapped view is
// stored by address together with a reference to its object, so closing the handle leaves the view
// usable and the name held. Unmapping drops that reference, and the destructor of the object
// cleans up once nothing refers to it.
class MappingObject : public plat::KernelObject {
 public:
  MappingObject() : plat::KernelObject(plat::KernelType::Mapping) {}
  ~MappingObject() override;
  int fd = -1;
  // Set for named mappings only; at -1 the destructor leaves names and lock files alone.
  int lockFd = -1;
  size_t size = 0;
  std::string shmName;   // empty for anonymous
  std::string lockPath;
  std::string dir;
  // Checked when a view is mapped. The descriptor of a named mapping is opened read-write either
  // way.
  bool writable = true;
};

MappingObject::~MappingObject() {
  if (fd >= 0) ::close(fd);
  if (lockFd >= 0) {
    // The guard keeps OpenNamed out between dropping the lock and the check below. This object's
    // own lock must go first: IsHeld opens the file anew and would count it as a holder.
    plat::objns::Guard guard(dir);
    ::flock(lockFd, LOCK_UN);
    ::close(lockFd);
    if (!plat::objns::IsHeld(lockPath)) {
      ::shm_unlink(shmName.c_str());
      ::unlink(lockPath.c_str());
    }
  }
}

struct View {
  size_t size;
  std::shared_ptr<MappingObject> owner;
};
std::mutex g_viewsLock;
// Allocated once and not destroyed, so the table stays usable while static objects are torn down
// at exit.
std::map<const void*, View>& Views() {
  static auto* views = new std::map<const void*, View>();
  return *views;
}

// Opens or creates the named object; *existed tells which.
std::shared_ptr<MappingObject> OpenNamed(const char* name, size_t size, bool create, bool* existed) {
  auto m = std::make_shared<MappingObject>();
  m->dir = plat::objns::SubDir("map");
  if (m->dir.empty()) return nullptr;
  std::string enc = plat::objns::EncodeName(name);
  m->lockPath = m->dir + "/" + enc + ".lock";
  // One shared-memory name per user, object namespace and object: the
  // namespace's folder (which holds the lock that tells a live object from a
  // leftover) is part of it, so two namespaces never share or unlink each
  // other's memory. "/" is encoded already.
  uint64_t folder = 1469598103934665603ull;
  for (unsigned char c : m->dir) {
    folder ^= c;
    folder *= 1099511628211ull;
  }
  char folderHex[17];
  std::snprintf(folderHex, sizeof folderHex, "%016llx", static_cast<unsigned long long>(folder));
  m->shmName = "/qorhs-" + std::to_string(::geteuid()) + "-" + folderHex + "-" + enc;
  if (m->shmName.size() > 250) m->shmName.resize(250);
  // Held until return, so no process can create the name, or remove it as last holder, between the
  // liveness check and taking the shared lock.
  plat::objns::Guard guard(m->dir);
  bool live = plat::objns::IsHeld(m->lockPath);
  if (!live && !create) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    m->lockPath.clear();
    return nullptr;
  }
  m->lockFd = ::open(m->lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (m->lockFd < 0) {
    SetLastError(plat::WinErrorFromErrno(errno));
    return nullptr;
  }
  if (live) {
    m->fd = ::shm_open(m->shmName.c_str(), O_RDWR | O_CLOEXEC, 0600);
    struct stat st {};
    if (m->fd < 0 || ::fstat(m->fd, &st) != 0) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      ::close(m->lockFd);
      // With -1 here the destructor neither closes the number a second time nor tries to clean up
      // a name this object never held.
      m->lockFd = -1;
      return nullptr;
    }
    // The size comes from the existing object; one passed by a later creator is ignored.
    m->size = static_cast<size_t>(st.st_size);
    *existed = true;
  } else {
    ::shm_unlink(m->shmName.c_str());  // leftover of a dead holder
    m->fd = ::shm_open(m->shmName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (m->fd < 0 || ::ftruncate(m->fd, static_cast<off_t>(size)) != 0) {
      SetLastError(m->fd < 0 ? plat::WinErrorFromErrno(errno) : ERROR_NOT_ENOUGH_MEMORY);
      ::close(m->lockFd);
      m->lockFd = -1;
      return nullptr;
    }
    m->size = size;
    *existed = false;
  }
  ::flock(m->lockFd, LOCK_SH);
  return m;
}

}  // namespace

HANDLE CreateFileMappingA(HANDLE file, SECURITY_ATTRIBUTES* sa, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                          LPCSTR name) {
  (void)sa;
  if (file != INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  // The halves form one 64-bit size: high 1 and low 0 give 4 GiB.
  size_t size = (static_cast<size_t>(sizeHigh) << 32) | sizeLow;
  if (size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<MappingObject> m;
  bool existed = false;
  if (name == nullptr || name[0] == '\0') {
    m = std::make_shared<MappingObject>();
    m->fd = ::memfd_create("qorhs-mapping", MFD_CLOEXEC);
    if (m->fd < 0 || ::ftruncate(m->fd, static_cast<off_t>(size)) != 0) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    m->size = size;
  } else {
    m = OpenNamed(name, size, true, &existed);
    if (!m) return nullptr;
  }
  m->writable = protect != PAGE_READONLY;
  HANDLE h = plat::InsertHandle(m);
  // Set after the handle is made, because this code is how a caller learns that it got an existing
  // mapping instead of a new one.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

HANDLE OpenFileMappingA(DWORD access, BOOL inherit, LPCSTR name) {
  (void)inherit;
  if (name == nullptr || name[0] == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  bool existed = false;
  auto m = OpenNamed(name, 0, false, &existed);
  if (!m) return nullptr;
  m->writable = (access & FILE_MAP_WRITE) != 0;
  return plat::InsertHandle(m);
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T n) {
  auto m = plat::LookupHandleAs<MappingObject>(mapping, plat::KernelType::Mapping);
  if (!m) return nullptr;
  // Views start at offset 0 only, and may be shorter than the mapping but not longer.
  if (offsetHigh != 0 || offsetLow != 0 || n > m->size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  size_t len = n == 0 ? m->size : n;
  bool write = (access & FILE_MAP_WRITE) != 0;
  if (write && !m->writable) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  void* p = ::mmap(nullptr, len, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, m->fd, 0);
  if (p == MAP_FAILED) {
    SetLastError(plat::WinErrorFromErrno(errno));
    return nullptr;
  }
  plat::mem::RegisterRegion(p, len, MEM_COMMIT, write ? PAGE_READWRITE : PAGE_READONLY);
  std::lock_guard<std::mutex> g(g_viewsLock);
  Views()[p] = View{len, m};
  return p;
}

BOOL UnmapViewOfFile(LPCVOID base) {
  // Declared outside the block, so a last reference to the mapping drops after the table lock is
  // released and the memory unmapped. The destructor it may run can wait on the folder guard.
  View view;
  {
    std::lock_guard<std::mutex> g(g_viewsLock);
    auto it = Views().find(base);
    if (it == Views().end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    view = it->second;
    Views().erase(it);
  }
  // Must come before munmap: the kernel may give the freed address to another thread's view at
  // once, and a late call would drop that view's registration.
  plat::mem::UnregisterRegion(base);
  ::munmap(const_cast<void*>(base), view.size);
  return TRUE;
}
