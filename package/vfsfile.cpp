// Virtual file system lookups and the file helpers that see virtual files.
#include "package/vfsfile.h"

#include "core/crypto.h"
#include "core/file.h"
#include "core/heap.h"
#include "core/pathurl.h"
#include "package/vfs.h"
#include "package/vfstable.h"

#include <plat/errors.h>
#include <plat/file.h>
#include <plat/heap.h>
#include <plat/path.h>
#include <plat/thread.h>

#include <cctype>
#include <cstring>
#include <string>
#include <plat/crt.h>
#include <vector>

namespace {
// Answers questions about paths and loads or hashes file contents, with virtual entries taking
// precedence over the disk. Path checks go through QORHSVFSFindEntry, which turns a path into a
// table key. Contents are read through the VFS wrappers, so one loop serves virtual and system
// handles alike. The network is reached through the installed web access, either for a probe or
// for a download. A successful whole-file read hands its heap block to the caller, who must free
// it.
bool Empty(const char* s) { return !s || !*s; }
bool IsSep(char c) { return c == '\\' || c == '/'; }

// A drive path ("C:...") or a network path (two separators).
bool IsDriveOrNetworkPath(const char* p) {
  if (Empty(p)) return false;
  // The cast keeps characters above 127 within what isalpha accepts. The second character is read
  // only after the first proved non-zero, so a one-character path ends at its terminator.
  if (std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') return true;
  return IsSep(p[0]) && IsSep(p[1]);
}
}  // namespace

QORVFSEntry* QORHSVFSFindEntry(const char* path) {
  QORVirtualFileTable* table = QORGetVirtualFileTable();
  std::string key;
  // With no table, or a path that yields no key, the answer is "no entry" and callers carry on
  // with the disk.
  if (!table || !VirtualFileKey(path, &key)) return nullptr;
  return table->Find(key.c_str());
}

BOOL QORHSVFSEntryExists(const char* path) { return QORHSVFSFindEntry(path) ? TRUE : FALSE; }

DWORD GetFileAttributesExt(const char* path) {
  if (Empty(path)) return INVALID_FILE_ATTRIBUTES;
  if (QORHSVFSEntryExists(path))
    return FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY;  // 0x85
  // A path that is not local fails here with a last error set, without a system call.
  if (!IsLocalPathA(path)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  return GetFileAttributesA(SkipQORScheme(path));
}

BOOL IsFSDirectory(const char* path) {
  DWORD a = GetFileAttributesExt(SkipQORScheme(path));
  // INVALID_FILE_ATTRIBUTES has every bit set and would pass the directory test alone. A virtual
  // entry's 0x85 lacks the directory bit 0x10, so an entry is not taken for a folder.
  return (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) ? TRUE : FALSE;
}

DWORD GetShortPathNameExt(const char* path, char* out, DWORD cch) {
  // The system knows nothing of virtual entries, so they get their own path back in place of a
  // short form.
  if (!QORHSVFSFindEntry(path)) return GetShortPathNameA(SkipQORScheme(path), out, cch);
  if (!out || out == path || cch == 0) return cch;
  size_t n = std::strlen(path);
  // One place is kept for the terminator: with cch 8, a path of 20 characters is cut to 7.
  if (n > cch - 1) n = cch - 1;
  // memmove, since out may overlap path without being equal to it.
  std::memmove(out, path, n);
  out[n] = 0;
  return cch;
}

BOOL QORFileExists(const char* path) {
  if (Empty(path)) return FALSE;
  if (QORHSVFSEntryExists(path)) return TRUE;
  const char* rest = SkipQORScheme(path);
  bool local = IsDriveOrNetworkPath(rest) || _strnicmp(rest, "file:", 5) == 0;
  if (!local) {
    // A web address is probed (a request that must answer 200); nothing is downloaded.
    bool web = _strnicmp(rest, "http:", 5) == 0 || _strnicmp(rest, "https:", 6) == 0 ||
               _strnicmp(rest, "www.", 4) == 0;
    QORWebAccess* access = QORGetWebAccess();
    // Without an installed web access an address counts as missing, as does a relative path, which
    // is neither local nor web here.
    return (web && access && access->Probe(path)) ? TRUE : FALSE;
  }
  DWORD a = GetFileAttributesExt(rest);
  return (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY)) ? TRUE : FALSE;
}

namespace {

BOOL ReadWholeFile(const char* path, BYTE** data, DWORD* size, bool allowDownload) {
  // Both outputs are cleared before anything can fail, so a caller sees size 0 and a null block
  // after a failed read.
  if (size) *size = 0;
  if (!data) return FALSE;
  *data = nullptr;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE h = allowDownload
                 ? CreateFileExt(path, GENERIC_READ, share, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, TRUE)
                 : CreateLocalFileExt(path, GENERIC_READ, share, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, TRUE);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return FALSE;
  DWORD length = VFSGetFileSize(h);
  // The failure value is also a possible low half of a real size, so only a non-zero last error
  // makes it a failure.
  if (length == INVALID_FILE_SIZE && GetLastError() != 0) {
    plat::LastErrorKeeper keep;
    VFSCloseHandle(&h);
    return FALSE;
  }
  // No memory for the contents fails the read; the handle is closed all the same.
  BYTE* block =
      static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, static_cast<SIZE_T>(length) + 516 + 2));
  // The zeroed block is 518 bytes longer than the file, so 100 bytes take 618 and the contents are
  // followed by zeros.
  if (!block) {
    plat::LastErrorKeeper keep;
    VFSCloseHandle(&h);
    return FALSE;
  }
  DWORD total = 0;
  // A read may deliver less than asked, so the loop goes on from where it stopped. Bytes added
  // after the size was taken are not read, which keeps the writes inside the block.
  while (total < length) {
    DWORD got = 0;
    if (!VFSReadFile(length - total, h, block + total, &got)) {
      plat::LastErrorKeeper keep;
      VFSCloseHandle(&h);
      HeapFree(GetProcessHeap(), 0, block);
      return FALSE;
    }
    if (got == 0) break;  // the file shrank while being read
    total += got;
  }
  VFSCloseHandle(&h);
  *data = block;
  // The count actually read is reported, which is below length when the file shrank.
  if (size) *size = total;
  return TRUE;
}

}  // namespace

BOOL ReadFileToHeap(const char* path, BYTE** data, DWORD* size) { return ReadWholeFile(path, data, size, false); }

BOOL ReadFileOrDownloadToHeap(const char* path, BYTE** data, DWORD* size) {
  return ReadWholeFile(path, data, size, true);
}

BOOL DownloadToCacheFile(const char* address, char* path) {
  if (Empty(address) || !path) return FALSE;
  QORWebAccess* access = QORGetWebAccess();
  if (!access) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  // The caller's buffer must hold MAX_PATH characters, as that is the size promised to the
  // download.
  return access->Download(address, path, MAX_PATH) ? TRUE : FALSE;
}


// Hashing starts at the handle's current position and leaves it at the end. The handle is neither
// rewound nor closed, so a caller wanting the whole file must pass it positioned at 0.
BOOL MD5OfFile(HANDLE file, char* buffer) {
  // Read in steps rather than one block of the file's size: the digest is the
  // same and a large file never needs a block of its size.
  MD5Context context;
  MD5Init(&context);
  std::vector<uint8_t> chunk(32768);
  for (;;) {
    DWORD got = 0;
    if (!VFSReadFile(static_cast<DWORD>(chunk.size()), file, chunk.data(), &got)) {
      SecureZeroBlock(&context, sizeof context);
      return 0;
    }
    // A successful read of zero bytes is the end of the file for both handle kinds.
    if (!got) break;
    MD5Update(&context, chunk.data(), got);
  }
  uint8_t digest[16];
  MD5Final(digest, &context);
  // The 16 digest bytes become 32 hex digits. The buffer is written only here, so a failed read
  // leaves it as it was.
  DigestToHex(digest, buffer);
  return 1;
}
