// FindResource/LoadResource and the update functions over the appended blob.
#include <plat/file.h>
#include <plat/handles.h>
#include <plat/path.h>
#include <plat/resource.h>
#include <plat/testing/resource.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/base/slot_table.h"
#include "platform/fs/fs_internal.h"
#include "platform/sys/module_table.h"

using namespace plat::res;

namespace {

// An HRSRC is the address of one of the module's entries. The handle is compared as a number with
// the span of the entries array, and the entry is reached through the computed index, so a stray
// value is never dereferenced. A value outside the span or in the middle of an entry gives
// nullptr.
const LoadedEntry* EntryOf(const Module& m, HRSRC r) {
  uintptr_t v = reinterpret_cast<uintptr_t>(r);
  if (m.entries.empty()) return nullptr;
  uintptr_t first = reinterpret_cast<uintptr_t>(m.entries.data());
  uintptr_t end = first + m.entries.size() * sizeof(LoadedEntry);
  if (v < first || v >= end || (v - first) % sizeof(LoadedEntry) != 0) return nullptr;
  return &m.entries[(v - first) / sizeof(LoadedEntry)];
}

// Both public lookups end here. The result is the address of an entry inside the module's own
// list, which EntryOf later turns back into that entry, so it holds only while the list is neither
// freed nor moved.
HRSRC Find(HMODULE module, LPCSTR type, LPCSTR name, bool anyLanguage, WORD language) {
  if (!type || !name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<Module> m = FindModule(module);
  if (!m) return nullptr;
  if (!m->hasResources) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  Key t, n;
  if (!KeyFromArg(type, &t)) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return nullptr;
  }
  if (!KeyFromArg(name, &n)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  bool typeSeen = false, nameSeen = false;
  const LoadedEntry* best = nullptr;
  for (const LoadedEntry& e : m->entries) {
    if (!KeyEquals(e.entry.type, t)) continue;
    typeSeen = true;
    if (!KeyEquals(e.entry.name, n)) continue;
    nameSeen = true;
    uint16_t lang = e.entry.language;
    if (anyLanguage) {
      // Language 0 wins, else the lowest.
      if (!best || lang < best->entry.language) best = &e;
    } else if (lang == language) {
      // An exact language ends the search, even when a neutral entry was taken before it. With
      // entries 0 and 1033, a request for 1031 ends with 0, while a request for 1033 replaces 0 by
      // the exact match.
      best = &e;
      break;
    } else if (lang == 0) {
      best = &e;
    }
  }
  if (!best) {
    // The flags tell how far the match came, so the error names the first part that failed: type,
    // then name, then language.
    SetLastError(!typeSeen   ? ERROR_RESOURCE_TYPE_NOT_FOUND
                 : !nameSeen ? ERROR_RESOURCE_NAME_NOT_FOUND
                             : ERROR_RESOURCE_LANG_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HRSRC>(const_cast<LoadedEntry*>(best));
}

// Pending updates.
struct Update {
  // Guards items, which UpdateImpl changes and a commit reads. The other fields are set before the
  // handle is given out and then stay as they are.
  std::mutex lock;
  std::string host;
  std::string path;
  uint64_t elfSize = 0;  // bytes of the file before the old blob
  struct stat st {};
  std::vector<Item> items;
};

plat::SlotTable<Update>& Updates() {
  // Never deleted, so no static destructor takes the table away from a thread still using it at
  // exit.
  static auto* t = new plat::SlotTable<Update>(3);
  return *t;
}

std::mutex& FaultLock() {
  static std::mutex m;
  return m;
}
// Both values are used under FaultLock, so that an error and its count change as a pair.
DWORD g_faultError = 0;
int g_faultCount = 0;

// Uses up one injected failure per call. With a count of 2 the next two commits get the error and
// the third gets 0, meaning no fault.
DWORD TakeUpdateFault() {
  std::lock_guard<std::mutex> g(FaultLock());
  if (g_faultCount <= 0) return 0;
  --g_faultCount;
  return g_faultError;
}

std::atomic<unsigned> g_tempCounter{0};

// A write may take just part of the bytes, so the loop goes on from where it stopped and repeats a
// call interrupted by a signal.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Device and inode show whether the path still names the same file; size and modification time
// show whether it was changed in place.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Commits by building a complete new file beside the old one and renaming it into place. Returns 0
// or a Win32 error; on an error the host file has not been replaced. The caller holds u.lock.
DWORD WriteNewCopy(Update& u) {
  struct stat now {};
  // Two updates begun on one file cannot both land this way: the first rename gives the path a new
  // inode, and the second then stops here before writing.
  if (::stat(u.host.c_str(), &now) != 0 || !SameFile(now, u.st)) return ERROR_OPEN_FAILED;
  if (plat::fs::detail::HeldWithout(plat::fs::detail::KeyOf(now), FILE_SHARE_WRITE)) return ERROR_SHARING_VIOLATION;
  // Every block the copy needs is allocated before the temporary file exists,
  // so an exhausted heap cannot leave a half-written file behind.
  std::vector<uint8_t> buf(1 << 16);
  std::vector<uint8_t> blob;
  if (!u.items.empty()) {
    // The blob starts 8-aligned so that resource data is aligned in the file as well.
    uint64_t pad = (8 - u.elfSize % 8) % 8;
    // An image of 1001 bytes gets 7 zero bytes, so the blob starts at 1008; for 1000 bytes the
    // outer remainder turns 8 into 0. The next update counts these zeros as image, so padding does
    // not pile up.
    blob.assign(pad, 0);
    std::vector<uint8_t> body;
    uint8_t trailer[kTrailerSize];
    BuildBlob(u.items, u.elfSize + pad, &body, trailer);
    blob.insert(blob.end(), body.begin(), body.end());
    blob.insert(blob.end(), trailer, trailer + kTrailerSize);
  }
  std::string folder = plat::fs::detail::ParentOf(u.host);
  // Placed in the host file's folder, because rename cannot cross file systems. The process id and
  // the counter keep parallel commits from sharing a name.
  std::string temp = u.host + ".qrtmp." + std::to_string(::getpid()) + "." + std::to_string(g_tempCounter++);
  int src = ::open(u.host.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return plat::WinErrorFromErrno(errno, plat::ErrOp::Open);
  // The new copy honours the file fault hooks of tests (create, write, rename).
  if (DWORD e = plat::fs::detail::TakeFault(plat::fs::detail::Op::Open, temp)) {
    ::close(src);
    return e;
  }
  int dst = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (dst < 0) {
    DWORD e = plat::WinErrorFromErrno(errno, plat::ErrOp::Create);
    ::close(src);
    return e;
  }
  DWORD err = 0;
  // Keeps the first error, so that a later step, such as the close that runs in any case, does not
  // hide the cause.
  auto failed = [&err](int e) {
    if (!err) err = (e == ENOSPC || e == EDQUOT) ? ERROR_DISK_FULL : plat::WinErrorFromErrno(e);
  };
  auto write = [&](const uint8_t* p, size_t n) {
    if (DWORD e = plat::fs::detail::TakeFault(plat::fs::detail::Op::Write, temp)) {
      if (!err) err = e;
      return;
    }
    if (!WriteAll(dst, p, n)) failed(errno);
  };
  // The image part, copied unchanged.
  uint64_t left = u.elfSize;
  off_t at = 0;
  // Stops at elfSize and so leaves out an old blob and trailer. An image of 150000 bytes is copied
  // as 65536, 65536 and 18928.
  while (left && !err) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    ssize_t n = ::pread(src, buf.data(), want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = ERROR_OPEN_FAILED;  // the file shrank under us
      break;
    }
    write(buf.data(), static_cast<size_t>(n));
    left -= static_cast<uint64_t>(n);
    at += n;
  }
  ::close(src);
  // Without items nothing follows the image, and the new file has neither blob nor trailer.
  if (!err && !u.items.empty()) write(blob.data(), blob.size());
  // The data must reach the disk before the rename, or a crash could leave the name on a file
  // whose content was never stored.
  if (!err && ::fsync(dst) != 0) failed(errno);
  // The mask drops the file type and keeps the permissions: 0100755 becomes 0755. Until here the
  // copy has had mode 0600.
  if (!err && ::fchmod(dst, u.st.st_mode & 07777) != 0) failed(errno);
  if (::close(dst) != 0) failed(errno);
  if (!err) {
    if (DWORD e = plat::fs::detail::TakeFault(plat::fs::detail::Op::Move, temp)) err = e;
  }
  if (!err && ::rename(temp.c_str(), u.host.c_str()) != 0) failed(errno);
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  // Syncing the folder stores the rename itself. The new file is already in place, so a failure
  // here is not reported.
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

}  // namespace

// Name comes before type here but after it in FindResourceExA and Find, so the two are swapped on
// the way.
HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) { return Find(module, type, name, true, 0); }

HRSRC FindResourceExA(HMODULE module, LPCSTR type, LPCSTR name, WORD language) {
  return Find(module, type, name, false, language);
}

// Hands out the address of the data inside the module. Nothing is copied, which is why
// LockResource returns the same pointer and FreeResource has nothing to release.
HGLOBAL LoadResource(HMODULE module, HRSRC resource) {
  std::shared_ptr<Module> m = FindModule(module);
  if (!m) return nullptr;
  const LoadedEntry* e = EntryOf(*m, resource);
  if (!e) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return const_cast<uint8_t*>(e->data);
}

LPVOID LockResource(HGLOBAL data) { return data; }

DWORD SizeofResource(HMODULE module, HRSRC resource) {
  std::shared_ptr<Module> m = FindModule(module);
  if (!m) return 0;
  const LoadedEntry* e = EntryOf(*m, resource);
  if (!e) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return e->entry.size;
}

BOOL FreeResource(HGLOBAL) { return FALSE; }

namespace {

// Records the file's state, the length of its image part and, unless they are to be dropped,
// copies of its resources. The file is not written before EndUpdateImpl commits.
HANDLE BeginUpdateImpl(LPCSTR path, BOOL deleteExisting) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto u = std::make_shared<Update>();
  u->path = path;
  DWORD err = plat::fs::ToHostPath(path, &u->host);
  if (err) {
    SetLastError(err);
    return nullptr;
  }
  if (::stat(u->host.c_str(), &u->st) != 0) {
    plat::fs::detail::Fail(errno, u->host, plat::ErrOp::Open);
    return nullptr;
  }
  if (!S_ISREG(u->st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (plat::fs::detail::ShareConflict(plat::fs::detail::KeyOf(u->st), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return nullptr;
  }
  std::shared_ptr<Module> m = ReadModule(u->host);
  if (!m) return nullptr;
  // The whole file counts as image unless a trailer says otherwise. With 10000 bytes, blob offset
  // 9000 and blob size 952, the last 48 bytes are the trailer and elfSize becomes 9000.
  u->elfSize = static_cast<uint64_t>(u->st.st_size);
  // With a valid trailer the image part ends where the old blob began.
  {
    int fd = ::open(u->host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      uint8_t tail[kTrailerSize];
      Trailer tr;
      std::string why;
      if (u->st.st_size >= static_cast<off_t>(kTrailerSize) &&
          ::pread(fd, tail, kTrailerSize, u->st.st_size - static_cast<off_t>(kTrailerSize)) ==
              static_cast<ssize_t>(kTrailerSize) &&
          ParseTrailer(tail, static_cast<uint64_t>(u->st.st_size), &tr, &why) && m->base) {
        u->elfSize = tr.blobOffset;
      }
      ::close(fd);
    }
  }
  if (!deleteExisting) {
    for (const LoadedEntry& e : m->entries) {
      Item it;
      it.type = e.entry.type;
      it.name = e.entry.name;
      it.language = e.entry.language;
      it.data.assign(e.data, e.data + e.entry.size);
      u->items.push_back(std::move(it));
    }
  }
  // Id 0 means that the insert failed, so a valid handle is never null.
  uint32_t id = Updates().Insert(u);
  if (!id) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(id));
}

// Changes the pending items in memory. Null data with size 0 removes a resource, and removing one
// that is not there still succeeds; non-null data with size 0 stores an empty one.
BOOL UpdateImpl(HANDLE update, LPCSTR type, LPCSTR name, WORD language, LPVOID data, DWORD size) {
  uintptr_t v = reinterpret_cast<uintptr_t>(update);
  // The range test must precede the narrowing cast: 0x100000005 would otherwise become id 5 and
  // reach another update.
  std::shared_ptr<Update> u = v && v <= 0xFFFFFFFFu ? Updates().Find(static_cast<uint32_t>(v)) : nullptr;
  if (!u) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Key t, n;
  if (!type || !name || !KeyFromArg(type, &t) || !KeyFromArg(name, &n) || (!data && size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(u->lock);
  for (auto it = u->items.begin(); it != u->items.end(); ++it) {
    if (KeyEquals(it->type, t) && KeyEquals(it->name, n) && it->language == language) {
      u->items.erase(it);
      break;
    }
  }
  if (data) {
    Item it;
    it.type = t;
    it.name = n;
    it.language = language;
    it.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    u->items.push_back(std::move(it));
  }
  return TRUE;
}

// After a failed commit the handle stays open, so the caller can try again or must discard it to
// free its place in the table.
BOOL EndUpdateImpl(HANDLE update, BOOL discard) {
  uintptr_t v = reinterpret_cast<uintptr_t>(update);
  std::shared_ptr<Update> u = v && v <= 0xFFFFFFFFu ? Updates().Find(static_cast<uint32_t>(v)) : nullptr;
  if (!u) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!discard) {
    DWORD err = TakeUpdateFault();
    if (!err) {
      // Held for the whole write, so that UpdateImpl on another thread cannot change the items
      // halfway.
      std::lock_guard<std::mutex> g(u->lock);
      err = WriteNewCopy(*u);
    }
    if (err) {
      SetLastError(err);
      return FALSE;
    }
  }
  if (!Updates().Remove(static_cast<uint32_t>(v))) {
    SetLastError(ERROR_INVALID_HANDLE);  // ended by another thread meanwhile
    return FALSE;
  }
  return TRUE;
}

}  // namespace

// The update functions answer an exhausted heap as Windows does, with a
// failure and ERROR_NOT_ENOUGH_MEMORY; no exception leaves them.
HANDLE BeginUpdateResourceA(LPCSTR path, BOOL deleteExisting) {
  try {
    return BeginUpdateImpl(path, deleteExisting);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

BOOL UpdateResourceA(HANDLE update, LPCSTR type, LPCSTR name, WORD language, LPVOID data, DWORD size) {
  try {
    return UpdateImpl(update, type, name, language, data, size);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

BOOL EndUpdateResourceA(HANDLE update, BOOL discard) {
  try {
    return EndUpdateImpl(update, discard);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

namespace plat::testing {

// Saves the outer pair and sets its own under one lock, so nested scopes work as long as they end
// in reverse order.
InjectUpdateFault::InjectUpdateFault(DWORD error, int count) {
  std::lock_guard<std::mutex> g(FaultLock());
  savedError_ = g_faultError;
  savedCount_ = g_faultCount;
  g_faultError = error;
  g_faultCount = count;
}

InjectUpdateFault::~InjectUpdateFault() {
  std::lock_guard<std::mutex> g(FaultLock());
  g_faultError = savedError_;
  g_faultCount = savedCount_;
}

// Copies a program to hostPath and adds the resources through the public update functions, so the
// fixture takes the same path as a real update. Types and names go in as text, where "#10" means
// id 10.
bool MakeFixtureExecutable(const std::string& hostPath, const std::vector<FixtureResource>& resources,
                           const std::string& program) {
  std::string src = program;
  // A small system program by default: the fixture needs a real executable
  // image, and tests make many fixtures at once, so a copy of the (large)
  // test program for each would cost hundreds of megabytes apiece.
  if (src.empty() && ::access("/bin/true", R_OK) == 0) src = "/bin/true";
  if (src.empty()) {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return false;
    }
    src.assign(buf, static_cast<size_t>(n));
  }
  if (!plat::fs::detail::CopyHostFile(src, hostPath, false)) return false;
  std::string win = plat::fs::ToWindowsPath(hostPath);
  // TRUE drops resources the source program may carry, leaving just the requested ones.
  HANDLE h = BeginUpdateResourceA(win.c_str(), TRUE);
  if (!h) return false;
  for (const FixtureResource& r : resources) {
    std::vector<uint8_t> data = r.data;
    // An empty vector may give a null pointer, which would ask for removal; the address of this
    // byte stores an empty resource instead.
    uint8_t empty = 0;
    if (!UpdateResourceA(h, r.type.c_str(), r.name.c_str(), r.language, data.empty() ? &empty : data.data(),
                         static_cast<DWORD>(data.size()))) {
      EndUpdateResourceA(h, TRUE);
      return false;
    }
  }
  if (EndUpdateResourceA(h, FALSE)) return true;
  // Saved first, because the discard that frees the still open handle may set another error.
  DWORD err = GetLastError();
  EndUpdateResourceA(h, TRUE);
  SetLastError(err);
  return false;
}

}  // namespace plat::testing
