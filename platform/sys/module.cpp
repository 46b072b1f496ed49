// LoadLibraryEx as a data file, GetModuleHandle, FreeLibrary.
#include <plat/handles.h>
#include <plat/heap.h>
#include <plat/module.h>
#include <plat/path.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "platform/base/slot_table.h"
#include "platform/fs/fs_internal.h"
#include "platform/sys/dynmodule.h"
#include "platform/sys/module_table.h"

namespace plat::res {
namespace {

// The executable's handle: encoded like a module-table handle with counter 0,
// which no table ever issues, so it can never name another object.
constexpr uintptr_t kExeHandle = 0x80000004u;

struct Loaded {
  std::shared_ptr<Module> module;
  // 1 while the handle is loaded and 0 after FreeLibrary; FindModule refuses an entry at 0.
  int count = 0;
};

// The lock covers the executable's cached fields and Loaded::count. Calls into slots are made
// without holding it.
struct Table {
  std::mutex lock;
  SlotTable<Loaded> slots{2};
  // The executable's resources, re-read when GetModuleFileName(NULL) names
  // another file or the file changed. Earlier reads stay alive, because
  // callers may still hold pointers into them.
  std::shared_ptr<Module> exe;
  std::string exeHost;
  struct timespec exeTime {};
  off_t exeSize = -1;
  ino_t exeIno = 0;
  std::vector<std::shared_ptr<Module>> oldExe;
};

Table& T() {
  static Table* t = new Table;
  return *t;
}

// Kept per thread and reset at the start of each ReadModule, so it describes the calling thread's
// last read. A cached executable leaves it unchanged.
thread_local std::string t_diag;

// Reads exactly size bytes from a fixed position, going on after short reads. End of file before
// that counts as failure.
bool ReadAll(int fd, uint8_t* out, size_t size, off_t at) {
  while (size) {
    ssize_t n = ::pread(fd, out, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
    at += n;
  }
  return true;
}

bool ExePath(std::string* host) {
  char buf[4096];
  DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  // A result that fills the buffer means the path was cut off, so it is refused instead of naming
  // some other file.
  if (n == 0 || n >= sizeof buf) return false;
  return plat::fs::ToHostPath(buf, host) == 0;
}
}  // namespace

Module::~Module() {
  // The region is unregistered while its address still belongs to this module. Entry data points
  // into this memory, so it ends here too.
  if (base) {
    plat::mem::UnregisterRegion(base);
    ::munmap(base, mapSize);
  }
  if (shareId) plat::fs::detail::RemoveOpen(shareId);
}

std::string LastDiagnostic() { return t_diag; }

// Null means the file could not be opened or is not a regular file. With missing or damaged
// resources the caller still gets a Module, with no entries and, for damage, the reason in its
// damage field.
std::shared_ptr<Module> ReadModule(const std::string& host) {
  t_diag.clear();
  int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    plat::fs::detail::Fail(errno, host, plat::ErrOp::Open);
    return nullptr;
  }
  auto m = std::make_shared<Module>();
  m->host = host;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  uint8_t tail[kTrailerSize];
  Trailer tr;
  std::string why;
  // The size test runs first, so the subtraction that finds the trailer at the end of the file
  // cannot wrap below zero.
  if (fileSize < kTrailerSize || !ReadAll(fd, tail, kTrailerSize, static_cast<off_t>(fileSize - kTrailerSize))) {
    why = "file shorter than a trailer";
  } else if (ParseTrailer(tail, fileSize, &tr, &why)) {
    size_t size = static_cast<size_t>(tr.blobSize);
    // mmap refuses a length of 0, so an empty blob still gets a mapping. The same length is kept
    // for munmap.
    size_t mapSize = size ? size : 1;
    void* base = ::mmap(nullptr, mapSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
      why = "cannot map the blob";
    } else if (!ReadAll(fd, static_cast<uint8_t*>(base), size, static_cast<off_t>(tr.blobOffset))) {
      why = "cannot read the blob";
      ::munmap(base, mapSize);
    } else {
      std::vector<Entry> entries;
      if (ParseBlob(static_cast<const uint8_t*>(base), size, tr, &entries, &why)) {
        ::mprotect(base, mapSize, PROT_READ);
        // The module owns the memory only from here. On the failure paths base stays null, and the
        // mapping is released on the spot.
        m->base = base;
        m->mapSize = mapSize;
        plat::mem::RegisterRegion(base, size, MEM_COMMIT, PAGE_READONLY);
        for (Entry& e : entries) {
          LoadedEntry le;
          le.data = static_cast<const uint8_t*>(base) + e.offset;
          le.entry = std::move(e);
          m->entries.push_back(std::move(le));
        }
        m->hasResources = !m->entries.empty();
      } else {
        ::munmap(base, mapSize);
      }
    }
  }
  ::close(fd);
  // A file with no trailer is normal and not reported as damage. The two messages are compared as
  // text, so their wording must match where they are produced.
  if (!why.empty() && why != "no trailer magic" && why != "file shorter than a trailer") t_diag = why;
  m->damage = t_diag;
  return m;
}

// The result holds its own reference, so it stays usable if another thread frees the handle
// meanwhile.
std::shared_ptr<Module> FindModule(HMODULE module) {
  uintptr_t v = reinterpret_cast<uintptr_t>(module);
  Table& t = T();
  if (v == 0 || v == kExeHandle) {
    std::string host;
    if (!ExePath(&host)) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    struct stat st {};
    // Taken before the file is read: if the file changes in between, the stored stamp is the older
    // one and the next call reads again.
    bool ok = ::stat(host.c_str(), &st) == 0;
    std::lock_guard<std::mutex> g(t.lock);
    // While the path is the same, a failed stat keeps the cached copy; otherwise size, inode and
    // modification time must all match.
    if (t.exe && t.exeHost == host &&
        (!ok || (st.st_size == t.exeSize && st.st_ino == t.exeIno && st.st_mtim.tv_sec == t.exeTime.tv_sec &&
                 st.st_mtim.tv_nsec == t.exeTime.tv_nsec)))
      return t.exe;
    // Read with the lock held, so threads arriving together do not each load the file.
    std::shared_ptr<Module> m = ReadModule(host);
    if (!m) return nullptr;
    if (t.exe) t.oldExe.push_back(t.exe);
    t.exe = m;
    t.exeHost = host;
    // No real file has size -1, so an entry stored without a stat is read again as soon as stat
    // works.
    t.exeSize = ok ? st.st_size : -1;
    t.exeIno = ok ? st.st_ino : 0;
    t.exeTime = ok ? st.st_mtim : timespec{};
    return m;
  }
  // Slot ids have 32 bits. Without this test 0x100000005 would be cut to 5 and could reach another
  // module.
  if (v > 0xFFFFFFFFu) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  std::shared_ptr<Loaded> l = t.slots.Find(static_cast<uint32_t>(v));
  std::lock_guard<std::mutex> g(t.lock);
  // The count is checked under the lock because FreeLibrary may have removed the entry just after
  // Find returned it.
  if (!l || l->count <= 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return l->module;
}

// Asks the share table, not the module table: LoadLibraryExA records its open with FILE_SHARE_READ
// alone, so write sharing is missing. A path that stat cannot reach counts as not loaded.
bool IsLoadedAsData(const std::string& host) {
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) return false;
  return plat::fs::detail::HeldWithout(plat::fs::detail::KeyOf(st), FILE_SHARE_WRITE);
}

// Also empty when the executable cannot be found or read at all.
std::string ExecutableResourceDamage() {
  std::shared_ptr<Module> m = FindModule(nullptr);
  return m ? m->damage : std::string();
}

}  // namespace plat::res

using namespace plat::res;

HMODULE LoadLibraryExA(LPCSTR path, HANDLE file, DWORD flags) {
  if (file != nullptr || !path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Without one of the data-file flags the request is for running code and goes to the dynamic
  // loader, with its own kind of handle.
  if (!(flags & (LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)))
    return (flags & LOAD_WITH_ALTERED_SEARCH_PATH) ? plat::sys::LoadLibraryFolderFirst(path) : LoadLibraryA(path);
  std::string host;
  DWORD err = plat::fs::ToHostPath(path, &host);
  if (err) {
    SetLastError(err);
    return nullptr;
  }
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) {
    plat::fs::detail::Fail(errno, host, plat::ErrOp::Open);
    return nullptr;
  }
  plat::fs::detail::FileKey key = plat::fs::detail::KeyOf(st);
  // The key comes from stat, so another path to the same file meets the same conflict.
  if (plat::fs::detail::ShareConflict(key, GENERIC_READ, FILE_SHARE_READ)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return nullptr;
  }
  std::shared_ptr<Module> m = ReadModule(host);
  if (!m) return nullptr;
  // Recorded only after a successful read. The destructor of the module takes the record out again
  // through shareId.
  m->shareId = plat::fs::detail::AddOpen(key, GENERIC_READ, FILE_SHARE_READ, ~uint64_t{0});
  auto l = std::make_shared<Loaded>();
  l->module = m;
  l->count = 1;
  // Each call makes a new entry, so loading a file twice gives two handles that are freed
  // separately.
  uint32_t id = T().slots.Insert(l);
  // Returning drops the last references, which unmaps the blob and removes the share record.
  if (!id) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return reinterpret_cast<HMODULE>(static_cast<uintptr_t>(id));
}

HMODULE GetModuleHandleA(LPCSTR name) {
  if (name) return plat::sys::FindModuleByName(name);
  return reinterpret_cast<HMODULE>(kExeHandle);
}

BOOL FreeLibrary(HMODULE module) {
  uintptr_t v = reinterpret_cast<uintptr_t>(module);
  if (v == kExeHandle) return TRUE;
  // Dynamic modules are sorted out first, so the 32-bit range test below applies to data-file
  // handles only.
  if (plat::sys::IsDynamicModule(module)) return plat::sys::FreeDynamicModule(module);
  if (v == 0 || v > 0xFFFFFFFFu) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Table& t = T();
  std::shared_ptr<Loaded> l = t.slots.Remove(static_cast<uint32_t>(v));
  if (!l) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> g(t.lock);
    // A thread that found this entry before its removal sees 0 and fails. The blob itself stays
    // mapped while anyone still holds the module.
    l->count = 0;
  }
  return TRUE;
}
