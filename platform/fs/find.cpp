// Folder listings as snapshots behind a kernel handle.
#include <plat/find.h>
#include <plat/handles.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include "platform/base/kernel_internal.h"
#include "platform/fs/fs_internal.h"
#include "platform/fs/netshare.h"

namespace {
using namespace plat::fs::detail;

// A listing is taken whole when it is opened: FindFirstFileA collects the matching entries of a
// host folder or a connected share, sorts them by name and keeps them in an object behind the
// returned handle. That call already delivers the first entry, and FindNextFileA only moves an
// index through the rest, so later changes in the folder don't show. Both sources end in the same
// step, which also turns an empty result into an error. The handle stays open until FindClose.
class FindObject : public plat::KernelObject {
 public:
  FindObject() : plat::KernelObject(plat::KernelType::Other) {}
  std::vector<WIN32_FIND_DATAA> entries;
  size_t next = 0;
};

std::string Fold(const std::string& s) {
  std::string r = s;
  // tolower is undefined for negative values, which a plain char can hold for bytes above 127.
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// For "*.*" and "README" the first match fails for want of a dot; the mask is then cut to "*",
// which matches.
bool MaskMatches(const std::string& mask, const std::string& name) {
  if (WildMatch(mask.c_str(), name.c_str())) return true;
  // "x.*" also matches "x" (names without an extension), as on Windows.
  if (mask.size() >= 2 && mask.compare(mask.size() - 2, 2, ".*") == 0 && name.find('.') == std::string::npos)
    return WildMatch(mask.substr(0, mask.size() - 2).c_str(), name.c_str());
  return false;
}

void Fill(WIN32_FIND_DATAA* d, const std::string& host, const std::string& name, const struct stat& st) {
  // Zeroing first also terminates cFileName, since the strncpy below writes at most MAX_PATH - 1
  // bytes.
  std::memset(d, 0, sizeof *d);
  d->dwFileAttributes = AttributesOf(host, st);
  d->ftCreationTime = CreationTimeOf(host, st);
  d->ftLastAccessTime = ToFileTime(st.st_atim);
  d->ftLastWriteTime = ToFileTime(st.st_mtim);
  uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  // A 5 GiB file (0x140000000) gives high 1 and low 0x40000000.
  d->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  d->nFileSizeLow = static_cast<DWORD>(size);
  std::string ansi = HostToAnsi(name);
  std::strncpy(d->cFileName, ansi.c_str(), MAX_PATH - 1);
}

// Names that differ only in case fall back to byte order, so "A" comes before "a" whatever order
// the folder was read in.
bool NameBefore(const std::string& a, const std::string& b) {
  std::string fa = Fold(a), fb = Fold(b);
  return fa != fb ? fa < fb : a < b;
}

HANDLE Hand(const std::shared_ptr<FindObject>& obj, LPWIN32_FIND_DATAA data) {
  if (obj->entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *data = obj->entries[0];
  // Entry 0 has just been handed out, so FindNextFileA goes on from 1.
  obj->next = 1;
  HANDLE h = plat::InsertHandle(obj);
  return h ? h : INVALID_HANDLE_VALUE;
}

// A listing of a folder on a connected network share.
HANDLE FindOnShare(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
  std::string mask;
  std::vector<WIN32_FIND_DATAA> all;
  if (DWORD e = ShareList(pattern, &mask, &all)) {
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  auto obj = std::make_shared<FindObject>();
  // ShareList returns the folder unfiltered, so the mask is applied here; mask and names are both
  // Windows-1252.
  for (const WIN32_FIND_DATAA& fd : all)
    if (MaskMatches(mask, fd.cFileName)) obj->entries.push_back(fd);
  std::sort(obj->entries.begin(), obj->entries.end(),
            [](const WIN32_FIND_DATAA& a, const WIN32_FIND_DATAA& b) { return NameBefore(a.cFileName, b.cFileName); });
  return Hand(obj, data);
}
}  // namespace

HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
  if (!pattern || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  size_t n = std::strlen(pattern);
  if (n == 0 || pattern[n - 1] == '\\' || pattern[n - 1] == '/') {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Decided before MapIn, which would turn a connected drive letter into a local host path.
  if (OnConnectedShare(pattern)) return FindOnShare(pattern, data);
  std::string host;
  if (!MapIn(pattern, &host)) return INVALID_HANDLE_VALUE;
  std::string dir = ParentOf(host);
  std::string mask = host.substr(host.find_last_of('/') + 1);
  // The stream is closed also when reading the names runs out of memory.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) {
    // A missing folder is reported as a path error, unlike a folder without matches, which gives
    // ERROR_FILE_NOT_FOUND.
    SetLastError(errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : plat::WinErrorFromErrno(errno, plat::ErrOp::Find));
    return INVALID_HANDLE_VALUE;
  }
  bool isRoot = dir == DriveRoot();
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if ((name == "." || name == "..") && isRoot) continue;
    if (MaskMatches(mask, name)) names.push_back(name);
  }
  d.reset();
  std::sort(names.begin(), names.end(), NameBefore);
  auto obj = std::make_shared<FindObject>();
  for (const std::string& name : names) {
    // Avoids a doubled slash when the folder is the host root.
    std::string full = dir == "/" ? "/" + name : dir + "/" + name;
    struct stat st;
    if (::stat(full.c_str(), &st) != 0) continue;  // vanished or a dangling link
    WIN32_FIND_DATAA fd;
    Fill(&fd, full, name, st);
    struct stat lst;
    // stat followed the link, so size and times are the target's; only lstat can tell that the
    // entry itself is a link.
    if (::lstat(full.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) fd.dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    obj->entries.push_back(fd);
  }
  return Hand(obj, data);
}

BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data) {
  auto f = std::dynamic_pointer_cast<FindObject>(plat::LookupHandle(find, plat::KernelType::Other));
  if (!f) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The index stays at the end, so further calls keep failing the same way.
  if (f->next >= f->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *data = f->entries[f->next++];
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  auto f = plat::LookupHandle(find, plat::KernelType::Other);
  // Checked before closing, so a handle to another kind of object is refused and stays open.
  if (!f || !dynamic_cast<FindObject*>(f.get())) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return CloseHandle(find);
}
