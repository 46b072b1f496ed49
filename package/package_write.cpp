// Writing packages: creation, appending items, changing items and closing.
#include "core/crypto.h"
#include "core/file.h"
#include "core/heap.h"
#include "core/list.h"
#include "core/log.h"
#include "core/msgloop.h"
#include "core/textenc.h"
#include "core/vars.h"
#include "package/package.h"
#include "package/package_internal.h"
#include "package/packagekey.h"
#include "package/vfs.h"

#include <plat/errors.h>
#include <plat/file.h>
#include <plat/find.h>
#include <plat/heap.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <plat/crt.h>

namespace {

// The item count plus one; a damaged header's count wraps as the stored
// 32-bit field does.
int32_t CountedUp(int32_t count) { return static_cast<int32_t>(static_cast<uint32_t>(count) + 1u); }

// Layout of a tagged file item: //{ path record, 32-bit data length, //( data )// }//. A folder
// item is //{ path record }//. Each mark is written and compared as exactly 3 bytes, without its
// NUL, so a mark of another length would break WriteTag and ReadTag.
constexpr char kTagOpen[] = "//{";
constexpr char kTagDataOpen[] = "//(";
constexpr char kTagDataClose[] = ")//";
constexpr char kTagClose[] = "}//";

// With storage, a move by 0 from the current point (origin 1) gives back the file cursor without
// changing it.
DWORD Tell(QORPackageFile* package) {
  if (PackageInMemory(package)) return package->position;
  return VFSSetFilePointer(package->storage, 1, 0);
}

// Moves to the end of the body and returns that point.
DWORD MoveToEnd(QORPackageFile* package) {
  package->Seek(2, 0);
  // The point returned serves the append functions as the mark for CutBack, so it has to be taken
  // before the first byte of an item is written.
  return Tell(package);
}

// Cuts the package back to a remembered point; the last error survives.
void CutBack(QORPackageFile* package, DWORD mark) {
  // Seek and Truncate may set an error of their own, so the code of the failure that led here is
  // kept aside and put back for the caller.
  DWORD error = GetLastError();
  package->Seek(0, static_cast<LONG>(mark));
  package->Truncate();
  SetLastError(error);
}

// The append functions call this first, so a null package and a single package, whose body is one
// piece of data, are both refused before anything is written.
bool IsMultiple(const QORPackageFile* package) {
  return package && package->header.type == QORPKG_TYPE_MULTIPLE;
}

bool Tagged(const QORPackageFile* package) { return (package->header.flags & QORPKG_TAGGED) != 0; }

BOOL WriteTag(QORPackageFile* package, const char* tag) { return QORPackageWriteFile(3, package, tag); }

// A read that comes up short counts as a mismatch, so a body that ends inside a mark is reported
// like one with a wrong mark.
BOOL ReadTag(QORPackageFile* package, const char* tag) {
  char got[3];
  return QORPackageReadFile(got, nullptr, package, 3) && std::memcmp(got, tag, 3) == 0;
}

// Where the first directive group of a path begins (or its end).
const char* DirectiveStart(const char* path) {
  // Starting from the terminating NUL means a path without directives yields its whole length. The
  // earliest hit wins whatever the order of the names: in "a.js:opt(x):file(y)" the result points
  // at ":opt(", offset 4.
  const char* first = path + std::strlen(path);
  for (const char* name : {":file(", ":exec(", ":ref(", ":opt("}) {
    const char* at = std::strstr(path, name);
    if (at && at < first) first = at;
  }
  return first;
}

}  // namespace

// Builds the record, sets its key and, with kPackageOnFile, writes a first header to a new file.
// That leaves the file cursor at 176, where the first item goes. Items are then written plain and
// encoded by QORPackageClose. Without that flag no file is touched until the close.
QORPackageFile* QORPackageCreate(DWORD flags, const char* path, LONG type, const char* password) {
  // The record goes also when an exhausted heap throws half way (its file
  // handle with it).
  PackageRecordOwner owner(QORPackageFile::Create(type, flags));
  QORPackageFile* package = owner.package;
  if (!package) return nullptr;
  if (path) strncpy(package->path, path, sizeof(package->path) - 1);
  BOOL ok = 0;
  try {
    // The flags double as the length argument. kPackagePasswordIsKey is the top bit, so flags such
    // as 0x80000004 turn negative as a LONG and the password is taken as the key text unchanged;
    // without that bit the value is not negative and the key is made from the password.
    ok = QORPackageSetKey(package, password, static_cast<LONG>(flags));
    if (ok && (flags & kPackageOnFile)) {
      package->storage = CreateFileExt(package->path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, 1);
      if (!package->storage || package->storage == INVALID_HANDLE_VALUE) {
        package->storage = INVALID_HANDLE_VALUE;
        LogPrint("QORPackageCreate: [FAILED] Unable to create file \"%s\"", package->path);
        ok = 0;
      } else {
        // The header as constructed. Its empty Custom field is enciphered under
        // flag 4 so that a package closed without items still opens.
        QORPackageHeader header = package->header;
        DWORD written = 0;
        if (flags & QORPKG_ENCRYPT) {
          // The key text may fill its field up to kKeyTextMax characters, so the length is bounded
          // rather than trusting a NUL to be there.
          DWORD keyLength = static_cast<DWORD>(strnlen(package->key, kKeyTextMax));
          // Enciphers the local copy in place. The record's own header keeps its plain Custom
          // field, which later steps expect.
          ok = BlowfishEncryptWithKey(keyLength, sizeof(header.custom), package->key, header.custom, header.custom,
                                      kBlowfishCBC);
        }
        if (!ok || !VFSWriteFile(&written, package->storage, &header, sizeof(header)) || written != sizeof(header)) {
          LogPrint("QORPackageCreate: [FAILED] Unable to allocate package header \"%s\"", package->path);
          ok = 0;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    ok = 0;
  }
  LogPrint("QORPackageCreate: %s \"%s\"", ok ? "[OK]" : "[FAILED]", package->path);
  // The owner still holds the record on this path and deletes it on return. After a success
  // Release hands it to the caller, who must delete it.
  if (!ok) return nullptr;
  return owner.Release();
}

// With storage the bytes go to the file at its cursor, overwriting what is there. In memory they
// are inserted and the tail moves up. The dirty flag is set before the outcome is known, so a
// failed write also marks the package as changed.
BOOL QORPackageWriteFile(DWORD count, QORPackageFile* package, const void* source) {
  if (!package) return 0;
  package->dirty = 1;
  if (!PackageInMemory(package)) {
    DWORD written = 0;
    if (!VFSWriteFile(&written, package->storage, source, count) || written != count) {
      LogPrint("QORPackageWriteFile: [FAILED] #1");
      return 0;
    }
    return 1;
  }
  // A cursor beyond the end would make the tail length below wrap, so it is pulled back to the end
  // first.
  if (package->position > package->size) package->position = package->size;
  // Written as a subtraction because size + count could wrap in 32 bits. The limit 0xFFFFFFF0 also
  // caps the capacity, so the left side of the subtraction is at least the size.
  if (count > 0xFFFFFFF0u - package->size) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  DWORD needed = package->size + count;
  if (needed > package->capacity) {
    // Doubling keeps repeated small appends cheap; 64 bits keep the doubling from wrapping. From
    // capacity 0, a 4-byte write allocates 4096. From a full 4096, a write of 10000 needs 14096,
    // more than the doubled 8192, so exactly 14096 is taken.
    uint64_t grown = static_cast<uint64_t>(package->capacity) * 2;
    if (grown < needed) grown = needed;
    if (grown < 4096) grown = 4096;
    if (grown > 0xFFFFFFF0u) grown = 0xFFFFFFF0u;
    BYTE* body = PackageAllocBlock(static_cast<size_t>(grown));
    if (!body) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    if (package->size) std::memcpy(body, package->body, package->size);
    // The old block is given up only after its bytes were copied, so a failed allocation leaves
    // the body intact. It is wiped over its whole capacity, since plain package data may have lain
    // anywhere in it.
    PackageFreeBlock(package->body, package->capacity);
    package->body = body;
    package->capacity = static_cast<DWORD>(grown);
  }
  BYTE* at = package->body + package->position;
  // Opens a gap at the cursor; the ranges can overlap, hence memmove. With body ABCD and the
  // cursor at 2, writing xy gives ABxyCD with the cursor at 4. At the end of the body there is no
  // tail and this is a plain append.
  if (package->position < package->size) std::memmove(at + count, at, package->size - package->position);
  if (count) std::memcpy(at, source, count);
  package->size += count;
  package->position += count;
  return 1;
}

// Writes a 32-bit length, then the type character and the path without a NUL. The length counts
// the type character: "a.js" as a file gives length 5 followed by "1a.js". Two writes are made, so
// a failure may leave the length behind; callers cut the package back to their mark.
BOOL QORPackageAddRelativePath(QORPackageFile* package, const char* path, const char* type) {
  if (!package || !path || !path[0] || !type) return 0;
  if (type[0] == '1') {
    // The name check covers the last path component of a file, without directives and the blanks
    // before them: "lib\a.js :file(x)" is checked as "a.js". The stored record still holds the
    // path exactly as given. Folder paths are not checked.
    const char* end = DirectiveStart(path);
    while (end > path && (end[-1] == ' ' || end[-1] == '\t')) --end;
    const char* name = end;
    while (name > path && name[-1] != '\\') --name;
    char buffer[MAX_PATH + 1];
    size_t n = static_cast<size_t>(end - name);
    // The buffer holds MAX_PATH characters and a NUL; a longer name is refused here, before the
    // copy.
    if (n > MAX_PATH) return 0;
    std::memcpy(buffer, name, n);
    buffer[n] = 0;
    if (!IsValidFileName(buffer)) return 0;
  }
  size_t pathLength = std::strlen(path);
  // Keeps the length plus the type character within the 32-bit field and well below its wrap.
  if (pathLength > 0xFFFF0000u) return 0;
  uint32_t n = static_cast<uint32_t>(pathLength + 1);
  char* record = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, static_cast<size_t>(n) + 1));
  BOOL ok = record != nullptr;
  if (ok) {
    record[0] = type[0];
    std::memcpy(record + 1, path, pathLength);
    ok = QORPackageWriteFile(4, package, &n) && QORPackageWriteFile(n, package, record);
    HeapFree(GetProcessHeap(), 0, record);
  }
  if (!ok)
    LogPrint("QORPackageAddRelativePath: [FAILED] \"%s\" - SystemError: %d", package->path,
             static_cast<int>(GetLastError()));
  return ok;
}

// Appends one complete item or nothing. "a.js" with 3 bytes of data takes 4 + 5 + 4 + 3 = 16
// bytes, or 28 in a tagged package with its four marks. Any failed step sets a failure text, skips
// the remaining steps and ends in CutBack.
BOOL QORPackageAddData(QORPackageFile* package, const char* path, const char* type, const void* data, DWORD length) {
  if (!IsMultiple(package)) return 0;
  if (package->progress) package->progress(package, path, 0);
  if (!type || (type[0] != '0' && type[0] != '1') || type[1]) {
    LogPrint("QORPackageAddData: [FAILED] \"%s\" - Invalid Type", package->path);
    return 0;
  }
  bool file = type[0] == '1';
  bool tagged = Tagged(package);
  // The cursor may stand anywhere after reading or changing items. Without this move a memory body
  // would have the item inserted in its middle, and a file would have later items overwritten.
  DWORD mark = MoveToEnd(package);
  const char* failure = nullptr;
  if (tagged && !WriteTag(package, kTagOpen))
    failure = "Unable to write TAG #1";
  else if (!QORPackageAddRelativePath(package, path, type))
    failure = "Unable to write Relative Path";
  else if (file) {
    if (!QORPackageWriteFile(4, package, &length))
      failure = "Unable to write package info #1";
    else if (tagged && !WriteTag(package, kTagDataOpen))
      failure = "Unable to write TAG #2";
    else if (!QORPackageWriteFile(length, package, data))
      failure = "Unable to write package info #2";
    else if (tagged && !WriteTag(package, kTagDataClose))
      failure = "Unable to write TAG #3";
  }
  // This closing mark is shared by files and folders; a folder item goes straight from its path
  // record to it.
  if (!failure && tagged && !WriteTag(package, kTagClose)) failure = "Unable to write TAG #4";
  if (failure) {
    // Read before logging, since the log call may change the last error.
    int error = static_cast<int>(GetLastError());
    LogPrint("QORPackageAddData: [FAILED] \"%s\" - %s - SystemError: %d", package->path, failure, error);
    CutBack(package, mark);
    return 0;
  }
  // Folder items count neither as items nor in the total. The header is updated only once the item
  // is complete, so a cut-back append needs no correction here.
  if (file) {
    package->header.itemCount = CountedUp(package->header.itemCount);
    package->header.totalSize += length;
  }
  return 1;
}

BOOL QORPackageAddFolderItem(QORPackageFile* package, const char* path) {
  if (!IsMultiple(package)) return 0;
  if (package->progress) package->progress(package, path, 0);
  return QORPackageAddData(package, path, "0", nullptr, 0);
}

namespace {

bool NeedsUtf8Mark(const char* source) {
  // The last dot of the whole path decides and case is ignored, so "X.HTML" needs a mark. A source
  // without a dot, or with an extension not listed, is exempt from the rule.
  const char* dot = std::strrchr(source, '.');
  if (!dot) return false;
  for (const char* ext : {"js", "qor", "htm", "html", "htc", "css", "xml", "xsl", "hid", "wsdl", "info", "data"})
    if (_stricmp(dot + 1, ext) == 0) return true;
  return false;
}

}  // namespace

namespace {

// Appends the item of an opened source file at mark; a failure is logged and
// leaves the package cut back to mark. Throws std::bad_alloc on an exhausted
// heap (its caller cuts back).
BOOL AppendOpenedFile(QORPackageFile* package, const char* path, const char* source, HANDLE file, DWORD mark) {
  bool tagged = Tagged(package);
  const char* failure = nullptr;
  // Frees the file data on every way out, an exception included, and wipes as many bytes as the
  // file had.
  PackageBlockOwner data;
  DWORD size = 0;
  if (tagged && !WriteTag(package, kTagOpen)) {
    failure = "Unable to write TAG #1";
  } else if (!QORPackageAddRelativePath(package, path, "1")) {
    failure = "Unable to write Relative Path";
  } else {
    // The size is taken once and used for the read, the stored length and the written data. A file
    // that yields fewer bytes than this fails the append, so the stored length always matches the
    // data behind it.
    size = VFSGetFileSize(file);
    if (size == INVALID_FILE_SIZE) {
      failure = "Unable to read file data";
    } else {
      data.block = PackageAllocBlock(static_cast<size_t>(size) + 2);
      data.wipe = size;
      DWORD read = 0;
      if (!data.block) {
        failure = "Unable to allocate memory";
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      } else {
        std::memset(data.block + size, 0, 4);
        if (size && (!VFSReadFile(size, file, data.block, &read) || read != size)) failure = "Unable to read file data";
      }
    }
  }
  // Tested after the path record was already written, so a refusal has to cut the package back as
  // well. An empty source file with a listed extension has no mark and is refused under this flag.
  if (!failure && (package->header.flags & QORPKG_ENSUREQORRULES) && NeedsUtf8Mark(source) &&
      DetectBOM(data.block) != kBomUtf8) {
    LogPrint("QORPackageAddFile: [FAILED] \"%s\" - \"%s\" - Due to QOR Rules - UTF-8 File Code Page Expected",
             package->path, source);
    CutBack(package, mark);
    return 0;
  }
  if (!failure) {
    if (!QORPackageWriteFile(4, package, &size))
      failure = "Unable to write package info #1";
    else if (tagged && !WriteTag(package, kTagDataOpen))
      failure = "Unable to write TAG #2";
    else if (!QORPackageWriteFile(size, package, data.block))
      failure = "Unable to write package info #2";
    else if (tagged && !WriteTag(package, kTagDataClose))
      failure = "Unable to write TAG #3";
    else if (tagged && !WriteTag(package, kTagClose))
      failure = "Unable to write TAG #4";
  }
  if (failure) {
    int error = static_cast<int>(GetLastError());
    LogPrint("QORPackageAddFile: [FAILED] \"%s\" - \"%s\" - %s - SystemError: %d", package->path, source, failure,
             error);
    CutBack(package, mark);
    return 0;
  }
  package->header.itemCount = CountedUp(package->header.itemCount);
  package->header.totalSize += size;
  return 1;
}

}  // namespace

// Opens the source before the package is touched, so a missing file needs no cut back. A null or
// empty source is no error: it appends a file item with no data.
BOOL QORPackageAddFile(QORPackageFile* package, const char* path, const char* source) {
  if (!IsMultiple(package)) return 0;
  if (package->progress) package->progress(package, source ? source : "", 0);
  if (!source || !source[0]) return QORPackageAddData(package, path, "1", nullptr, 0);
  // The scheme is taken off only for opening the file; the progress call and the log lines show
  // the source as it was given.
  const char* disk = SkipQORScheme(source);
  HANDLE file = CreateFileExt(disk, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, 0);
  if (!file || file == INVALID_HANDLE_VALUE) {
    LogPrint("QORPackageAddFile: [FAILED] \"%s\" - \"%s\" - Unable to open source - SystemError: %d", package->path,
             source, static_cast<int>(GetLastError()));
    return 0;
  }
  DWORD mark = MoveToEnd(package);
  // Count and total are remembered with the mark because the three must agree: cutting the body
  // back without them would leave a header that counts items no longer there.
  LONG items = package->header.itemCount;
  double total = package->header.totalSize;
  BOOL ok = 0;
  try {
    ok = AppendOpenedFile(package, path, source, file, mark);
  } catch (const std::bad_alloc&) {
    // A failed append leaves the package as it was, also on an exhausted heap.
    CutBack(package, mark);
    package->header.itemCount = items;
    package->header.totalSize = total;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  // Reached after success, a logged failure and an exhausted heap alike, so the source handle does
  // not stay open.
  VFSCloseHandle(&file);
  return ok;
}

// All or nothing for the whole tree: each level remembers its own mark, count and total. A failure
// deep down is cut back there first, then by each level above, ending at the state before the
// outermost call.
BOOL QORPackageAddFolder(QORPackageFile* package, const char* path, const char* folder, const char* pattern,
                         DWORD options) {
  if (!IsMultiple(package) || !folder) return 0;
  if (!path) path = "";
  DWORD mark = MoveToEnd(package);
  LONG items = package->header.itemCount;
  double total = package->header.totalSize;
  bool ok = true;
  char listing[MAX_PATH + 8];
  HANDLE find = INVALID_HANDLE_VALUE;
  // An exhausted heap fails the append like any other failure: the listing
  // is closed and the package cut back.
  try {
    // The root of the package (an empty path) needs no folder item.
    if (path[0] && MatchWildcardList(pattern, path, 0)) ok = QORPackageAddFolderItem(package, path);
    if (ok) {
      // A result as long as the buffer means the text was cut. That fails the append instead of
      // listing some other folder.
      int n = std::snprintf(listing, sizeof(listing), "%s\\*", folder);
      ok = n > 0 && static_cast<size_t>(n) < sizeof(listing);
      if (ok) {
        WIN32_FIND_DATAA entry;
        find = FindFirstFileA(listing, &entry);
        // A folder that cannot be listed fails the whole append, also when it is a subfolder.
        ok = find && find != INVALID_HANDLE_VALUE;
        size_t pathLength = std::strlen(path);
        // An empty path still gets a backslash, so items in the package root are stored as
        // "\a.js". A path that already ends in a separator gets no second one: "lib\" gives
        // "lib\a.js".
        bool separator = !pathLength || (path[pathLength - 1] != '\\' && path[pathLength - 1] != '/');
        while (ok) {
          // Skips the "." and ".." entries, which would make the recursion endless or climb out of
          // the folder. Other names that start with a dot are left out too, files and folders
          // alike.
          if (entry.cFileName[0] != '.') {
            char source[2 * MAX_PATH + 2];
            char inner[2 * MAX_PATH + 2];
            int a = std::snprintf(source, sizeof(source), "%s\\%s", folder, entry.cFileName);
            int b = std::snprintf(inner, sizeof(inner), "%s%s%s", path, separator ? "\\" : "", entry.cFileName);
            ok = a > 0 && b > 0 && static_cast<size_t>(a) < sizeof(source) && static_cast<size_t>(b) < sizeof(inner);
            if (ok) {
              if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                // Without the recursive option a subfolder is passed over entirely and gets no
                // folder item either.
                if (options & QORPKG_FOLDER_RECURSIVE)
                  ok = QORPackageAddFolder(package, inner, source, pattern, options);
              } else if (MatchWildcardList(pattern, source, 0)) {
                ok = QORPackageAddFile(package, inner, source);
              }
            }
          }
          // A failure leaves the loop through its condition with ok at 0. The end of the listing
          // leaves it here with ok still set, so a folder where nothing matched is a success.
          if (ok && !FindNextFileA(find, &entry)) break;
        }
      }
    }
  } catch (const std::bad_alloc&) {
    ok = false;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  // Closed before the cut back, on every path. In a recursive call each level holds its own search
  // handle until its subfolders are done.
  if (find && find != INVALID_HANDLE_VALUE) FindClose(find);
  if (!ok) {
    CutBack(package, mark);
    package->header.itemCount = items;
    package->header.totalSize = total;
    return 0;
  }
  return 1;
}

// ---- Changing an item ----

namespace {

// Removes the bytes [start, end) of a memory body.
void RemoveRange(QORPackageFile* package, DWORD start, DWORD end) {
  // Only the bytes behind the range move; the callers guarantee start <= end <= size.
  std::memmove(package->body + start, package->body + end, package->size - end);
  // Clears what the move left behind the new end. Removing 16 of 60 bytes zeroes bytes 44 to 59,
  // so no old content stays in the unused part of the block.
  std::memset(package->body + package->size - (end - start), 0, end - start);
  package->size -= end - start;
  package->position = start;
  package->dirty = 1;
}

// Logs and passes the code through, so callers can fail in one return statement.
LONG ChangeFail(LONG code, const char* what, QORPackageFile* package) {
  LogPrint("QORPackageChangeEntry: [FAILED] %s - Package: \"%s\"", what, package->path);
  return code;
}

// Replaces the item [start, end) by a file item at the end. The new item is
// appended before the old one is removed, so that an append that fails (an
// exhausted heap) leaves the package as it was.
LONG ReplaceItem(QORPackageFile* package, DWORD start, DWORD end, DWORD oldLength, const char* path,
                 const void* data, DWORD length, bool append) {
  // Appending works behind end, so start and end stay valid although the block may move. With
  // items at [0,16) and [16,40), replacing the first by one of 20 bytes grows the body to 60. The
  // removal then leaves 44, with the old second item at 0 and the new one at 24.
  if (append && !QORPackageAddData(package, path, "1", data, length))
    return ChangeFail(6, "Unable to change entry info", package);
  RemoveRange(package, start, end);
  // A header read from a damaged file may claim no items at all.
  if (package->header.itemCount > 0) package->header.itemCount--;
  package->header.totalSize -= oldLength;
  // RemoveRange put the cursor at the gap; after a replacement it belongs behind the new item.
  // After a plain removal it stays at the item that followed the removed one.
  if (append) package->position = package->size;
  return 0;
}

}  // namespace

// Walks the items from the start and stops at the first file item that path matches. Null data
// removes that item, otherwise a new one replaces it at the end of the body. Later matches are
// left alone, and the change stays in memory until the package is closed.
LONG QORPackageChangeEntry(QORPackageFile* package, const char* path, const void* data, DWORD length,
                           DWORD options) {
  if (!package || !path) return 6;
  // The item is cut out of the body block directly, which a package on its file does not have.
  if (!PackageInMemory(package)) return 21;
  bool tagged = Tagged(package);
  package->position = 0;
  while (package->position < package->size) {
    // Remembered ahead of the opening mark, because removing an item must take its marks and path
    // record along with the data.
    DWORD start = package->position;
    if (tagged && !ReadTag(package, kTagOpen)) return ChangeFail(1, "Unable to read Open TAG", package);
    char* itemPath = nullptr;
    char type[2];
    if (!QORPackageReadPathRecord(package, &itemPath, type, nullptr))
      return ChangeFail(3, "Unable to read relative path", package);
    // Freed on every way out, also when the expansion throws.
    struct PathFree {
      // A reference, not a copy: once itemPath is set to the expanded text, it is that text which
      // is freed.
      char*& p;
      ~PathFree() { HeapFree(GetProcessHeap(), 0, p); }
    } pathFree{itemPath};
    LONG itemLength = static_cast<LONG>(std::strlen(itemPath));
    LONG growth = 0;
    char* expanded = ExpandVariables(nullptr, itemPath, &itemLength, &growth, kExpandGrow);
    if (!expanded) return ChangeFail(3, "Unable to read relative path", package);
    itemPath = expanded;

    // Folder items carry no data and are never changed, so the walk goes on right behind them,
    // past the closing mark if there is one.
    if (type[0] != '1') {
      if (tagged && !ReadTag(package, kTagClose)) return ChangeFail(2, "Unable to read Close TAG", package);
      continue;
    }
    uint32_t dataLength = 0;
    if (!QORPackageReadFile(&dataLength, nullptr, package, 4))
      return ChangeFail(6, "Unable to read Content Length", package);
    if (tagged && !ReadTag(package, kTagDataOpen)) return ChangeFail(2, "Unable to read Close TAG", package);
    DWORD dataStart = package->position;

    // path is the pattern and the stored path the text, so path may hold wildcards. The
    // replacement is stored under path itself, not under the name of the item it replaces.
    if (MatchWildcardList(path, itemPath, 0)) {
      // The item must be complete before anything is changed. Skip fails when the length goes
      // beyond the body, so the range handed to ReplaceItem ends inside it.
      if (!package->Skip(dataLength) ||
          (tagged && (!ReadTag(package, kTagDataClose) || !ReadTag(package, kTagClose))))
        return ChangeFail(6, "Unable to get entry info", package);
      return ReplaceItem(package, start, package->position, dataLength, path, data, length, data != nullptr);
    }

    // An item whose path begins path may be a nested package that holds the rest. With path
    // "\lib.pkg\a.js" and item "\lib.pkg" the prefix is 8, and "\a.js" is looked up inside. The
    // comparison ignores case, and something must follow the prefix.
    size_t prefix = std::strlen(itemPath);
    if ((options & kPackageChangeRecursive) && prefix && _strnicmp(path, itemPath, prefix) == 0 &&
        path[prefix]) {
      // The nested package is read straight from the body by pointer, without the cursor, so its
      // length has to be checked here. The same check makes the later Skip over this data succeed.
      if (dataLength > PackageRemaining(package)) return ChangeFail(8, "Unable to read file data", package);
      // Below 176 bytes there is no full header, and the body length computed from it would wrap.
      if (dataLength < kPackageHeaderSize) return ChangeFail(8, "Unable to read file data", package);
      PackageRecordOwner nestedOwner(QORPackageFile::Create(kPackageTypeOpening, 0));
      QORPackageFile* nested = nestedOwner.package;
      if (!nested) return 7;
      std::strncpy(nested->path, itemPath, sizeof(nested->path) - 1);
      // The nested package is read and built again under the outer package's key; one enciphered
      // with another key fails the header check and ends in code 8.
      std::memcpy(nested->key, package->key, sizeof(nested->key));
      std::memcpy(&nested->header, package->body + dataStart, kPackageHeaderSize);
      if (!QORPackageCheckHeader(nested, nested->key) ||
          !QORPackagePrepareContents(nested, package->body + dataStart + kPackageHeaderSize, nested->header.flags,
                                     dataLength - kPackageHeaderSize, nullptr))
        return ChangeFail(8, "Unable to read file data", package);
      // Calls itself with the rest of the path, so packages can nest to further depth. The result
      // is also 0 when nothing inside matched; the nested package is then rebuilt all the same.
      LONG result = QORPackageChangeEntry(nested, path + prefix, data, length, options);
      DWORD imageSize = 0;
      PackageBlockOwner image(result == 0 ? QORPackageBuildImage(nested, &imageSize) : nullptr, 0);
      // The size is known only after the image was built, so the wipe length is filled in
      // afterwards.
      image.wipe = imageSize;
      // Releases the nested body before the image is appended, so both need not be in memory while
      // the outer body grows.
      QORPackageFile::Delete(nestedOwner.Release());
      if (result) return result;
      if (!image.block) return ChangeFail(6, "Unable to change entry info", package);
      package->Skip(dataLength);
      if (tagged && (!ReadTag(package, kTagDataClose) || !ReadTag(package, kTagClose)))
        return ChangeFail(6, "Unable to get entry info", package);
      std::string keep(itemPath);
      return ReplaceItem(package, start, package->position, dataLength, keep.c_str(), image.block, imageSize, true);
    }
    // A file item that did not match is still checked for its length and closing marks, so a
    // damaged item ends the walk with an error before later items are tried.
    if (!package->Skip(dataLength)) return ChangeFail(10, "Unable to Skip File Data", package);
    if (tagged && (!ReadTag(package, kTagDataClose) || !ReadTag(package, kTagClose)))
      return ChangeFail(2, "Unable to read Close TAG", package);
  }
  return 0;
}

// ---- Closing ----

namespace {

void DeleteTemporaryFiles(QORPackageFile* package) {
  if (!package->temporaryFiles) return;
  LONG count = LLListCount(package->temporaryFiles);
  for (LONG i = 0; i < count; ++i) {
    const char* path = static_cast<const char*>(LLListGetItem(package->temporaryFiles, i, 0));
    if (!path || !path[0]) continue;
    // Folders and files need different calls. A path whose attributes cannot be read is handled as
    // a file.
    DWORD attributes = GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
      RemoveFolder(path, nullptr);
    else
      DeleteFileForced(path, nullptr);
  }
  // Empties the list so that closing the same record again does not delete these paths a second
  // time.
  LLListClear(package->temporaryFiles, 1);
}

// The items were written plain while the package was open. Here the body is read back, encoded as
// a whole and stored in the same file, with the header last. The storage handle is closed whatever
// the outcome.
BOOL CloseOnFile(QORPackageFile* package) {
  HANDLE file = package->storage;
  DWORD fileSize = VFSGetFileSize(file);
  BOOL ok = fileSize != INVALID_FILE_SIZE;
  // A file of just 176 bytes holds no items and keeps the header written at creation.
  if (ok && fileSize > kPackageHeaderSize) {
    // The plain size has to be kept, as the encoded length may differ and the header is built from
    // the plain one. A file of 1176 bytes gives 1000.
    DWORD plain = fileSize - kPackageHeaderSize;
    DWORD flags = package->header.flags;
    if (flags & (QORPKG_COMPRESS | QORPKG_ENCRYPT)) {
      BYTE* body = PackageAllocBlock(plain);
      DWORD read = 0;
      ok = body && VFSSetFilePointer(file, 0, kPackageHeaderSize) != INVALID_SET_FILE_POINTER &&
           VFSReadFile(plain, file, body, &read) && read == plain;
      if (!ok) {
        // Needed on this branch only: once the body is passed to QORPackageEncodeBody, that call
        // frees it in every case.
        PackageFreeBlock(body, plain);
      } else {
        DWORD length = plain;
        BYTE* encoded = QORPackageEncodeBody(body, &length, package, package->key, flags);
        DWORD written = 0;
        // The file is cut at 176 only after the encoding succeeded, since it holds the only other
        // copy of the body. Without the cut, a compressed body shorter than the plain one would
        // leave old plain bytes behind it.
        ok = encoded && VFSSetFilePointer(file, 0, kPackageHeaderSize) != INVALID_SET_FILE_POINTER &&
             VFSSetEndOfFile(file) && VFSWriteFile(&written, file, encoded, length) && written == length;
        PackageFreeBlock(encoded, encoded ? length : 0);
      }
    }
    if (ok) ok = QORPackageWriteHeader(package, plain, package->key, package->header.flags, file);
  }
  VFSCloseHandle(&package->storage);
  package->storage = INVALID_HANDLE_VALUE;
  return ok;
}

BOOL CloseInMemory(QORPackageFile* package, HANDLE output) {
  // A handle given by the caller is written from its start and left open for the caller; the
  // temporary file and the move apply only without one.
  HANDLE file = output;
  bool own = !output || output == INVALID_HANDLE_VALUE;
  DWORD size = 0;
  // The package's own file is written whole or not at all: the image goes to
  // a temporary file beside it, which replaces the package only once it was
  // written completely. A failed write leaves the previous package as it was.
  // The temporary name is made first: a heap too exhausted for it fails the
  // close before any file exists. The temporary file stays open (sharing
  // deletion) until the move is done, so that a failed close removes it
  // through its handle, which needs no memory.
  std::string temporary;
  if (own) temporary = std::string(package->path) + ".qrtmp";
  PackageBlockOwner image(QORPackageBuildImage(package, &size), 0);
  if (!image.block) return 0;
  image.wipe = size;
  bool created = false;
  BOOL ok = 0;
  try {
    if (own) {
      file = CreateFileExt(temporary.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, 1);
      if (!file || file == INVALID_HANDLE_VALUE) return 0;
      created = true;
    }
    DWORD written = 0;
    // The end of file is set after the image, so a longer old file leaves no tail.
    ok = VFSSetFilePointer(file, 0, 0) != INVALID_SET_FILE_POINTER && VFSWriteFile(&written, file, image.block, size) &&
         written == size && VFSSetEndOfFile(file);
    // The package file is replaced only when the full size was written and the end of file set.
    // Before that point the old package has not been touched.
    if (ok && created)
      ok = MoveFileExA(SkipQORScheme(temporary.c_str()), SkipQORScheme(package->path), MOVEFILE_REPLACE_EXISTING);
  } catch (const std::bad_alloc&) {
    ok = 0;
  }
  if (created) {
    if (!ok) {
      FILE_DISPOSITION_INFO drop{TRUE};
      SetFileInformationByHandle(file, FileDispositionInfo, &drop, sizeof drop);
    }
    VFSCloseHandle(&file);
  }
  return ok;
}

}  // namespace

// Deletes the temporary files, then writes the package back if it was changed, by the way that
// fits it: the executable writer, its open file or a memory image. The record itself is not freed,
// so its owner still has to delete it.
BOOL QORPackageClose(QORPackageFile* package, HANDLE output, BOOL force) {
  if (!package) return 0;
  if (package == QORGetApplicationPackage()) {
    package->Wipe();
    // Wipe has cleared the dirty flag, so in another process state the code below deletes the
    // temporary files and, unless forced, writes nothing.
    if (QORGetProcessState() == 0) return 1;
  }
  DeleteTemporaryFiles(package);
  if (!package->dirty && !force) {
    LogPrint("QORPackageClose: %s \"%s\"", "[OK]", package->path);
    return 1;
  }
  BOOL ok;
  const char* dot = std::strrchr(package->path, '.');
  // Tested before the storage, so a package with an ".exe" path goes to the writer whether it is
  // in memory or on a file. The extension is compared without regard to case.
  if (dot && _stricmp(dot + 1, "exe") == 0) {
    QORPackageExecutableWriter writer = gPackageExeWriter.load();
    if (writer) {
      ok = writer(package);
    } else {
      LogPrint("QORPackageClose: [FAILED] \"%s\" - Prepare to embeded Package Failed", package->path);
      ok = 0;
    }
  } else if (!PackageInMemory(package)) {
    ok = CloseOnFile(package);
  } else {
    ok = CloseInMemory(package, output);
  }
  // A failed write leaves the flag set, so the record still counts as changed.
  if (ok) package->dirty = 0;
  LogPrint("QORPackageClose: %s \"%s\"", ok ? "[OK]" : "[FAILED]", package->path);
  return ok;
}
