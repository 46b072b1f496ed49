// Package record, header, body encodings and reading.
#include "package/package.h"

#include "core/crypto.h"
#include "core/file.h"
#include "core/heap.h"
#include "core/list.h"
#include "core/log.h"
#include "core/textenc.h"
#include "package/package_internal.h"
#include "package/packagekey.h"
#include "package/vfs.h"

#include <plat/crt.h>
#include <plat/errors.h>
#include <plat/file.h>
#include <plat/heap.h>
#include <plat/ole.h>
#include <plat/strfmt.h>

#include <zlib.h>

#include <atomic>
#include <cstring>
#include <new>

namespace {

// Keeps a package as a record with a fixed header and a body, and converts the body between its
// plain form in memory and its stored form. Storing compresses first and encrypts second; loading
// undoes this in reverse. QORPackageOpen creates a record, sets the key, checks the header and
// then has QORPackagePrepareContents load and decode the whole body, so that later reads copy from
// memory. The body coders take over the block they are given and return the block to use next, or
// null. The application package and the executable hooks are shared by the whole process and held
// in atomics.
std::atomic<QORPackageFile*> gApplicationPackage{nullptr};
std::atomic<QORPackageExecutableOpener> gExeOpener{nullptr};

BOOL DefaultProgress(QORPackageFile*, const char*, DWORD) { return 1; }

// The count stops at kKeyTextMax, so a key without a terminator is not read past that limit. A
// null key has length 0.
DWORD KeyLength(const char* key) { return key ? static_cast<DWORD>(strnlen(key, kKeyTextMax)) : 0; }

}  // namespace

std::atomic<QORPackageExecutableWriter> gPackageExeWriter{nullptr};

// ---- Blocks ----

BYTE* PackageAllocBlock(size_t size) {
  // The cap leaves room for the two extra bytes even where size_t has 32 bits. A size of 0 still
  // asks for two bytes, so null means failure and not an empty block.
  if (size > 0xFFFFFFF0u) return nullptr;
  return static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, size + 2));
}

// wipe is a byte count, not a flag, and must not exceed the size the block was allocated with. A
// null block is accepted, so error paths can pass one whose allocation failed.
void PackageFreeBlock(BYTE* block, size_t wipe) {
  if (!block) return;
  if (wipe) std::memset(block, 0, wipe);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  HeapFree(GetProcessHeap(), 0, block);
}

// Both null and INVALID_HANDLE_VALUE mean that no storage handle is held: Create and Wipe set the
// latter, QORPackagePrepareContents the former. Reading, seeking, skipping and truncating all
// branch on this test.
bool PackageInMemory(const QORPackageFile* package) {
  return !package->storage || package->storage == INVALID_HANDLE_VALUE;
}

// ---- Globals ----

QORPackageFile* QORGetApplicationPackage() { return gApplicationPackage.load(); }
void QORSetApplicationPackage(QORPackageFile* package) { gApplicationPackage.store(package); }

void QORSetPackageExecutableHooks(QORPackageExecutableOpener opener, QORPackageExecutableWriter writer) {
  gExeOpener.store(opener);
  gPackageExeWriter.store(writer);
}

// ---- Record ----

QORPackageFile* QORPackageFile::Create(LONG type, DWORD flags) {
  // The record is raw heap memory and no constructor runs, so its null pointers, zero sizes and
  // empty key come from HEAP_ZERO_MEMORY. Delete has to return it with HeapFree to match.
  auto* package = static_cast<QORPackageFile*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(QORPackageFile)));
  if (!package) return nullptr;
  std::memcpy(package->header.magic, kPackageMagic, sizeof(kPackageMagic));
  GUID guid{};
  UuidCreate(&guid);
  plat::GuidToText(guid, package->header.uuid, false);
  package->header.version = 3;
  package->header.release = 7;
  package->header.build = 132;
  package->header.type = type;
  package->header.flags = flags;
  package->storage = INVALID_HANDLE_VALUE;
  package->progress = DefaultProgress;
  // Nothing else owns the record yet, so an allocation failure in the list must free it here.
  // Callers see null with the error code set instead of the exception.
  try {
    package->temporaryFiles = LLListCreate(nullptr);
  } catch (const std::bad_alloc&) {
    HeapFree(GetProcessHeap(), 0, package);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return package;
}

void QORPackageFile::Delete(QORPackageFile* package) {
  if (!package) return;
  // Wipe does not touch the list, so it is released here while the record still holds its pointer.
  if (package->temporaryFiles) LLListDelete(package->temporaryFiles);
  package->temporaryFiles = nullptr;
  package->Wipe();
  // Clears what Wipe leaves behind, such as the header and the path, before the memory goes back
  // to the heap.
  SecureZeroBlock(package, sizeof(*package));
  HeapFree(GetProcessHeap(), 0, package);
}

// Brings the record to an empty in-memory state. Pointers and sizes are reset together with the
// frees, so a second call finds nothing left to release. The progress callback becomes null here,
// not DefaultProgress.
void QORPackageFile::Wipe() {
  if (!PackageInMemory(this)) VFSCloseHandle(&storage);
  storage = INVALID_HANDLE_VALUE;
  // The wipe length is capacity rather than size, because Truncate can lower size while the block
  // keeps its length.
  PackageFreeBlock(body, capacity);
  body = nullptr;
  size = position = capacity = 0;
  WipeKeyText(key, sizeof(key));
  owner = nullptr;
  progress = nullptr;
  PackageFreeBlock(extracted, extracted ? static_cast<size_t>(extractedSize) : 0);
  extracted = nullptr;
  extractedSize = 0;
  dirty = 0;
}

// Moves forward by count, or to the end with result 0 when fewer bytes are left. Comparing count
// with size - position avoids the wrap that position + count could have: at position 10 of 100, a
// count of 90 succeeds, while 91 fails and lands on 100.
BOOL QORPackageFile::Skip(DWORD count) {
  if (PackageInMemory(this)) {
    if (position > size || count > size - position) {
      position = size;
      return 0;
    }
    position += count;
    return 1;
  }
  // A move by 0 from the current position just asks where the pointer is.
  DWORD current = VFSSetFilePointer(storage, 1, 0);
  DWORD end = VFSGetFileSize(storage);
  if (current == INVALID_SET_FILE_POINTER || end == INVALID_FILE_SIZE) return 0;
  if (current > end || count > end - current) {
    VFSSetFilePointer(storage, 2, 0);
    return 0;
  }
  // Offsets above 2 GB go in two steps (the pointer call takes a signed offset).
  while (count) {
    DWORD step = count > 0x40000000u ? 0x40000000u : count;
    if (VFSSetFilePointer(storage, 1, static_cast<LONG>(step)) == INVALID_SET_FILE_POINTER) return 0;
    count -= step;
  }
  return 1;
}

// For a body in memory the result is the position before the move, and the target is clamped to
// the range 0 to size. With origin 2 the offset counts back from the end: size 100 and offset 30
// give 70. An unknown origin leaves the position as it is.
DWORD QORPackageFile::Seek(DWORD origin, LONG offset) {
  if (!PackageInMemory(this)) return VFSSetFilePointer(storage, origin, offset);
  DWORD previous = position;
  // 64 bits hold the sums below without wrapping, so a negative or too large target is still
  // recognisable when it is clamped.
  int64_t target;
  switch (origin) {
    case 0: target = offset; break;
    case 1: target = static_cast<int64_t>(position) + offset; break;
    case 2: target = static_cast<int64_t>(size) - offset; break;
    default: target = position; break;
  }
  if (target < 0) target = 0;
  if (target > size) target = size;
  position = static_cast<DWORD>(target);
  SetLastError(0);
  return previous;
}

// Cuts the package at the current position. In memory the tail is zeroed and size drops, but the
// block and capacity stay, so nothing is reallocated.
BOOL QORPackageFile::Truncate() {
  if (PackageInMemory(this)) {
    if (position < size) {
      std::memset(body + position, 0, size - position);
      size = position;
    }
    return 1;
  }
  if (IsVFSHandle(storage)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return VFSSetEndOfFile(storage);
}

// ---- Keys and header ----

BOOL QORPackageSetKey(QORPackageFile* package, const char* password, LONG length) {
  if (!package) return 0;
  // A negative length marks password as ready key text that is stored as it stands; a null one
  // then keeps the present key and succeeds. Any other length sends the password through
  // MakePackageKey, which is not given the length.
  if (length < 0) {
    if (!password) return 1;
    // Looking one character past the limit tells a text of exactly kKeyTextMax characters, which
    // is accepted, from a longer one, which is refused before the old key is touched.
    size_t n = strnlen(password, kKeyTextMax + 1);
    if (n > kKeyTextMax) return 0;
    WipeKeyText(package->key, sizeof(package->key));
    // No terminator is copied; the end of a shorter key relies on the wipe just above.
    std::memcpy(package->key, password, n);
    return 1;
  }
  return MakePackageKey(password, package->key);
}

// The custom text doubles as the password test. With QORPKG_ENCRYPT set it is decrypted in place,
// and a result that is not plain text is reported as a wrong password. After success both the
// header and package->custom hold the readable text.
BOOL QORPackageCheckHeader(QORPackageFile* package, const char* keyText) {
  QORPackageHeader* header = &package->header;
  if (std::memcmp(header->magic, kPackageMagic, sizeof(kPackageMagic)) != 0) {
    LogPrint("QORPackageCheckHeader: [FAILED] \"%s\" - Invalid Header", package->path);
    return 0;
  }
  if (header->flags & QORPKG_ENCRYPT) {
    if (!BlowfishDecryptWithKey(KeyLength(keyText), sizeof(header->custom), keyText, header->custom, header->custom,
                                kBlowfishCBC) ||
        !IsPlainTextBuffer(sizeof(header->custom), reinterpret_cast<const BYTE*>(header->custom))) {
      LogPrint("QORPackageCheckHeader: [FAILED] \"%s\" - Invalid Password", package->path);
      return 0;
    }
  }
  std::memset(package->custom, 0, sizeof(package->custom));
  std::memcpy(package->custom, header->custom, strnlen(header->custom, sizeof(header->custom)));
  return 1;
}

// Fills out from the record's header, so the custom text is encrypted in the copy and stays
// readable in the record. A single package gets an item count of 1 and plainSize as its total,
// while other types keep the values already in the header. On success the record's own flags are
// also cut to their low 16 bits.
BOOL QORPackageBuildHeader(QORPackageFile* package, DWORD plainSize, const char* keyText, DWORD flags,
                           QORPackageHeader* out) {
  *out = package->header;
  flags &= 0xFFFFu;
  if (out->type == QORPKG_TYPE_SINGLE) {
    flags &= ~QORPKG_TAGGED;
    out->itemCount = 1;
    out->totalSize = plainSize;
  }
  flags &= ~kPackageFlagTransient;
  out->flags = flags;
  // The whole field is rewritten, so a shorter text leaves no old tail.
  std::memset(out->custom, 0, sizeof(out->custom));
  std::memcpy(out->custom, package->custom, strnlen(package->custom, sizeof(out->custom)));
  if (flags & QORPKG_ENCRYPT) {
    // The whole field is encrypted, zero tail included, because QORPackageCheckHeader decrypts the
    // same fixed size.
    if (!BlowfishEncryptWithKey(KeyLength(keyText), sizeof(out->custom), keyText, out->custom, out->custom,
                                kBlowfishCBC))
      return 0;
  }
  package->header.flags &= 0xFFFFu;
  return 1;
}

// Writes at offset 0 wherever the pointer was, and counts a short write as failure. The header is
// built in a local first, so a failed encryption leaves the file untouched.
BOOL QORPackageWriteHeader(QORPackageFile* package, DWORD plainSize, const char* keyText, DWORD flags, HANDLE file) {
  QORPackageHeader header;
  if (!QORPackageBuildHeader(package, plainSize, keyText, flags, &header)) return 0;
  if (VFSSetFilePointer(file, 0, 0) == INVALID_SET_FILE_POINTER) return 0;
  DWORD written = 0;
  return VFSWriteFile(&written, file, &header, sizeof(header)) && written == sizeof(header);
}

// ---- Body encodings ----

BYTE* QORPackageCompressData(BYTE* body, DWORD* length, QORPackageFile* package, const char* /*keyText*/) {
  const char* name = package ? package->path : "";
  DWORD plain = *length;
  // Leaves room for data that does not shrink: 1000 plain bytes give 1000 + 10 + 12 = 1022, with
  // the 4 length bytes on top. The sum has 64 bits so that a size near 4 GB cannot wrap.
  uint64_t room = static_cast<uint64_t>(plain) + plain / 100 + 12;
  BYTE* block = room + 4 <= 0xFFFFFFF0u ? PackageAllocBlock(static_cast<size_t>(room) + 4) : nullptr;
  if (!block) {
    LogPrint("QORPackageCompressData: [FAILED] \"%s\" - Invalid size", name);
    PackageFreeBlock(body, plain);
    return nullptr;
  }
  uLongf out = static_cast<uLongf>(room);
  // An empty body may be null, so zlib is handed a valid pointer in its place.
  int rc = compress2(block + 4, &out, body ? body : reinterpret_cast<const Bytef*>(""), plain, 8);
  PackageFreeBlock(body, plain);
  if (rc != Z_OK) {
    LogPrint("QORPackageCompressData: [FAILED] \"%s\" - Unable to compress", name);
    PackageFreeBlock(block, 0);
    return nullptr;
  }
  std::memcpy(block, &plain, 4);
  *length = static_cast<DWORD>(out) + 4;
  return block;
}

// The result is the plain length in 4 bytes followed by the encrypted, padded body. The length is
// stored because zero padding cannot be told from zeros in the data. As with compression, body is
// freed on success and on failure.
BYTE* QORPackageEncryptData(BYTE* body, DWORD* length, QORPackageFile* package, const char* keyText) {
  const char* name = package ? package->path : "";
  DWORD plain = *length;
  BYTE* block = nullptr;
  // The margin keeps the rounding up and the 4 length bytes within a DWORD.
  if (plain <= 0xFFFFFFFFu - 64) {
    // Adds 1 to 8 bytes to reach a multiple of 8: 13 becomes 16, 16 becomes 24 and 0 becomes 8. An
    // empty body thus still has one cipher block, which the decoder demands.
    DWORD padded = (plain / 8 + 1) * 8;
    block = PackageAllocBlock(static_cast<size_t>(padded) + 4);
    if (block) {
      std::memcpy(block, &plain, 4);
      if (plain) std::memcpy(block + 4, body, plain);
      std::memset(block + 4 + plain, 0, padded - plain);
      if (!BlowfishEncryptWithKey(KeyLength(keyText), padded, keyText, block + 4, block + 4, kBlowfishCBC)) {
        PackageFreeBlock(block, static_cast<size_t>(padded) + 4);
        block = nullptr;
      } else {
        *length = padded + 4;
      }
    }
  }
  PackageFreeBlock(body, plain);
  if (!block) LogPrint("QORPackageEncryptData: [FAILED] \"%s\" - Unable to encrypt", name);
  return block;
}

// Compression has to come first, since encrypted bytes hardly shrink. With both flags, the
// compressed block and its 4-byte length are encrypted together. With neither, the same block
// comes back. On null the body is already freed.
BYTE* QORPackageEncodeBody(BYTE* body, DWORD* length, QORPackageFile* package, const char* keyText, DWORD flags) {
  if (flags & QORPKG_COMPRESS) {
    body = QORPackageCompressData(body, length, package, keyText);
    if (!body) return nullptr;
  }
  if (flags & QORPKG_ENCRYPT) body = QORPackageEncryptData(body, length, package, keyText);
  return body;
}

// Undoes QORPackageEncryptData and does no inflating. The encrypted bytes are moved to the front
// over the length and decrypted in place, so the returned pointer is the one passed in. On failure
// the block is freed.
BYTE* QORPackageDecompressData(const char* keyText, BYTE* block, DWORD* length, QORPackageFile* package) {
  DWORD n = *length;
  uint32_t plain = 0;
  bool ok = block && n >= 4;
  if (ok) {
    std::memcpy(&plain, block, 4);
    DWORD count = n - 4;
    // At least one whole 8-byte block must follow the length, and the plain length must fit in it:
    // 20 bytes leave a count of 16, so a stored length of 17 fails.
    ok = count > 0 && count % 8 == 0 && plain <= count;
    if (ok) {
      std::memmove(block, block + 4, count);
      ok = BlowfishDecryptWithKey(KeyLength(keyText), count, keyText, block, block, kBlowfishCBC);
    }
  }
  if (!ok) {
    if (package) LogPrint("QORPackageDecompressData: [FAILED] \"%s\" - Unable to decrypt", package->path);
    PackageFreeBlock(block, n);
    return nullptr;
  }
  // The padding beyond the plain length is dropped.
  std::memset(block + plain, 0, n - plain);
  *length = plain;
  return block;
}

// Undoes QORPackageCompressData into a new block and frees the input on every path.
BYTE* QORPackageInflateData(DWORD* length, QORPackageFile* package, BYTE* block) {
  const char* name = package ? package->path : "";
  DWORD n = *length;
  if (!block || n < 4) {
    LogPrint("QORPackageDecompressData: [FAILED] \"%s\" - Unable to decompress", name);
    PackageFreeBlock(block, n);
    return nullptr;
  }
  uint32_t plain;
  std::memcpy(&plain, block, 4);
  uint64_t stream = n - 4;
  BYTE* out = nullptr;
  // The stored length is checked against what the stream could plausibly yield before memory is
  // reserved for it, so a damaged length does not cause a huge allocation.
  if (plain <= stream * kInflateMaxRatio + kInflateSlack) out = PackageAllocBlock(plain ? plain : 1);
  if (!out) {
    LogPrint("QORPackageDecompressData: [FAILED] \"%s\" - Invalid size", name);
    PackageFreeBlock(block, n);
    return nullptr;
  }
  // Holds the buffer size on the way in and the bytes produced on the way out. A stream that needs
  // more than plain bytes ends in an error; one that yields fewer sets the length to what came
  // out.
  uLongf outLength = plain;
  int rc = uncompress(out, &outLength, block + 4, static_cast<uLong>(stream));
  PackageFreeBlock(block, n);
  if (rc != Z_OK) {
    LogPrint("QORPackageDecompressData: [FAILED] \"%s\" - Unable to decompress", name);
    PackageFreeBlock(out, plain);
    return nullptr;
  }
  *length = static_cast<DWORD>(outLength);
  return out;
}

// Runs the encodings backwards, so flags must be those the body was stored with. The block is
// given up to the decoders, and after null there is nothing left to free.
BYTE* QORPackageDecodeBody(BYTE* block, DWORD* length, const char* keyText, QORPackageFile* package, DWORD flags) {
  if (flags & QORPKG_ENCRYPT) {
    block = QORPackageDecompressData(keyText, block, length, package);
    if (!block) return nullptr;
  }
  if (flags & QORPKG_COMPRESS) block = QORPackageInflateData(length, package, block);
  return block;
}

// Produces the stored form of the package, header and encoded body, in one block that the caller
// frees. It encodes a copy because the encoders free or replace their input, and package->body has
// to survive.
BYTE* QORPackageBuildImage(QORPackageFile* package, DWORD* size) {
  DWORD plain = package->size;
  BYTE* copy = PackageAllocBlock(plain);
  if (!copy) return nullptr;
  if (plain) std::memcpy(copy, package->body, plain);
  DWORD length = plain;
  DWORD flags = package->header.flags;
  BYTE* encoded = QORPackageEncodeBody(copy, &length, package, package->key, flags);
  if (!encoded) return nullptr;
  // Header and body together must fit the DWORD that reports the size.
  if (length > 0xFFFFFFFFu - kPackageHeaderSize - 16) {
    PackageFreeBlock(encoded, length);
    return nullptr;
  }
  BYTE* image = PackageAllocBlock(static_cast<size_t>(length) + kPackageHeaderSize);
  QORPackageHeader header;
  // The header gets the plain size, not the encoded length, as the total of a single package.
  if (!image || !QORPackageBuildHeader(package, plain, package->key, flags, &header)) {
    PackageFreeBlock(encoded, length);
    PackageFreeBlock(image, 0);
    return nullptr;
  }
  std::memcpy(image, &header, sizeof(header));
  std::memcpy(image + kPackageHeaderSize, encoded, length);
  PackageFreeBlock(encoded, length);
  *size = length + kPackageHeaderSize;
  return image;
}

// ---- Opening and reading ----

namespace {

// Takes over the block and makes the decoded result the record's body, with the position at its
// start. A zero length skips decoding, since both decoders refuse input without its 4-byte length,
// and gives an empty body.
BOOL LoadBody(QORPackageFile* package, BYTE* block, DWORD length, DWORD flags) {
  if (length) {
    block = QORPackageDecodeBody(block, &length, package->key, package, flags);
    if (!block) {
      LogPrint("QORPackagePrepareContents: [FAILED] Unable to QORPackagePrepareInputData - Package: \"%s\"",
               package->path);
      return 0;
    }
  }
  package->body = block;
  package->size = length;
  package->capacity = length;
  package->position = 0;
  return 1;
}

}  // namespace

// Replaces the body from the file, skipping its header, or else from input; the file wins when
// both are given. The result is always an in-memory package.
BOOL QORPackagePrepareContents(QORPackageFile* package, const BYTE* input, DWORD flags, DWORD inputSize,
                               HANDLE file) {
  if (!package) return 0;
  // The old contents go first, so a failed load leaves the record empty rather than with its
  // former body. For the same reason input must not point into that body.
  PackageFreeBlock(package->body, package->capacity);
  package->body = nullptr;
  package->size = package->position = package->capacity = 0;
  if (!PackageInMemory(package)) VFSCloseHandle(&package->storage);
  package->storage = 0;

  if (file && file != INVALID_HANDLE_VALUE) {
    DWORD fileSize = VFSGetFileSize(file);
    if (fileSize == INVALID_FILE_SIZE || fileSize < kPackageHeaderSize) {
      LogPrint("QORPackagePrepareContents: [FAILED] Unable to Read Package Content - Package: \"%s\"", package->path);
      return 0;
    }
    DWORD length = fileSize - kPackageHeaderSize;
    // A file that ends right after its header is a valid empty package: success, with a null body
    // and size 0.
    if (!length) {
      LogPrint("QORPackagePrepareContents: [FAILED] Package is empty - Package: \"%s\"", package->path);
      return 1;
    }
    BYTE* block = PackageAllocBlock(length);
    DWORD read = 0;
    // The pointer is set explicitly, so it does not matter where the caller left it. A short read
    // is a failure like any other.
    if (!block || VFSSetFilePointer(file, 0, kPackageHeaderSize) == INVALID_SET_FILE_POINTER ||
        !VFSReadFile(length, file, block, &read) || read != length) {
      LogPrint("QORPackagePrepareContents: [FAILED] Unable to Read Package Content - Package: \"%s\"", package->path);
      PackageFreeBlock(block, length);
      return 0;
    }
    return LoadBody(package, block, length, flags);
  }
  if (!input) {
    LogPrint("QORPackagePrepareContents: [FAILED] No Input Data - Package: \"%s\"", package->path);
    return 0;
  }
  BYTE* block = PackageAllocBlock(inputSize);
  if (!block) {
    LogPrint("QORPackagePrepareContents: [FAILED] Unable to QORPackagePrepareInputData - Package: \"%s\"",
             package->path);
    return 0;
  }
  if (inputSize) std::memcpy(block, input, inputSize);
  return LoadBody(package, block, inputSize, flags);
}

namespace {
// Each thread sees the outcome of its own last open. The pointer is set to string literals, so the
// text needs no freeing and stays valid.
thread_local const char* t_openError = "";
}  // namespace

const char* QORPackageLastOpenError() { return t_openError; }

QORPackageFile* QORPackageOpen(const char* path, const char* password, QORPackageProgress progress,
                               LONG passwordLength) {
  t_openError = "";
  // An empty path hands out the shared application package itself, or null when none is set, and
  // not a new record.
  if (!path || !path[0]) return QORGetApplicationPackage();
  const char* dot = std::strrchr(path, '.');
  if (dot && _stricmp(dot + 1, "exe") == 0) {
    // Loaded once, so the test and the call use the same hook even if another thread replaces it
    // in between.
    QORPackageExecutableOpener opener = gExeOpener.load();
    QORPackageFile* package = opener ? opener(path, password) : nullptr;
    if (!package) {
      LogPrint("QORPackageOpen: [FAILED] \"%s\" - Unable to retieve embeded package", path);
      t_openError = "no package attached to the program";
    }
    return package;
  }
  // Only a regular file is read: a pipe or device could block for ever.
  DWORD attributes = GetFileAttributesA(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))) {
    LogPrint("QORPackageOpen: [FAILED] \"%s\" - Not a regular file", path);
    t_openError = "not a regular file";
    return nullptr;
  }
  HANDLE file = CreateFileExt(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, 0);
  if (file == INVALID_HANDLE_VALUE || !file) {
    LogPrint("QORPackageOpen: [FAILED] \"%s\" - Unable to open package", path);
    // The attributes fetched before the open choose the text here; their failure alone did not end
    // the call.
    t_openError = attributes == INVALID_FILE_ATTRIBUTES ? "file not found" : "file cannot be read";
    return nullptr;
  }
  // Holds the record until Release hands it to the caller. The early return on failure relies on
  // it for the cleanup.
  PackageRecordOwner owner(nullptr);
  BOOL ok = 0;
  // Allocation failures are caught so that control still reaches the VFSCloseHandle call below.
  try {
    owner.package = QORPackageFile::Create(kPackageTypeOpening, 0);
    QORPackageFile* package = owner.package;
    ok = package != nullptr;
    if (ok) {
      // A longer path is cut, and the byte strncpy does not reach is still zero from Create, so
      // the text stays terminated.
      strncpy(package->path, path, sizeof(package->path) - 1);
      // The key must be in place before the header check and the body decoding, which both use it.
      ok = QORPackageSetKey(package, password, passwordLength);
      if (!ok) t_openError = "invalid password";
    } else {
      t_openError = "out of memory";
    }
    if (ok) {
      DWORD read = 0;
      if (!VFSReadFile(kPackageHeaderSize, file, &package->header, &read)) {
        LogPrint("QORPackageOpen: [FAILED] \"%s\" - Unable to read package header", path);
        t_openError = "header cannot be read";
        ok = 0;
      } else if (read != kPackageHeaderSize) {
        LogPrint("QORPackageOpen: [FAILED] \"%s\" - Unable to read package header (size does not match)", path);
        t_openError = "file too short for a package";
        ok = 0;
      } else if (!QORPackageCheckHeader(package, package->key)) {
        LogPrint("QORPackageOpen: [FAILED] \"%s\" - Unable to validate package header", path);
        // QORPackageCheckHeader returns the same 0 for both causes, so the magic is compared again
        // to choose the text.
        t_openError = std::memcmp(package->header.magic, kPackageMagic, sizeof(kPackageMagic)) != 0
                          ? "not a package (bad header)"
                          : "wrong password";
        ok = 0;
      } else if (!QORPackagePrepareContents(package, nullptr, package->header.flags, 0, file)) {
        LogPrint("QORPackageOpen: [FAILED] \"%s\" - Unable to prepare contents", path);
        t_openError = "contents damaged or truncated";
        ok = 0;
      }
    }
  } catch (const std::bad_alloc&) {
    t_openError = "out of memory";
    ok = 0;
  }
  // The body is fully in memory by now, so the file is closed after success as well.
  VFSCloseHandle(&file);
  LogPrint("QORPackageOpen: %s \"%s\"", ok ? "[OK]" : "[FAILED]", path);
  if (!ok) return nullptr;
  QORPackageFile* package = owner.Release();
  package->progress = progress ? progress : DefaultProgress;
  return package;
}

// In memory a request beyond the end copies nothing, keeps the position and reports 0 bytes. From
// storage a short read also returns 0, but read then tells how many bytes arrived.
BOOL QORPackageReadFile(void* destination, DWORD* read, QORPackageFile* package, DWORD count) {
  if (read) *read = 0;
  if (!package) return 0;
  if (PackageInMemory(package)) {
    if (package->position > package->size || count > package->size - package->position) return 0;
    if (count) std::memcpy(destination, package->body + package->position, count);
    package->position += count;
    if (read) *read = count;
    return 1;
  }
  DWORD got = 0;
  if (!VFSReadFile(count, package->storage, destination, &got)) {
    LogPrint("QORPackageReadFile: [FAILED] #1");
    return 0;
  }
  if (read) *read = got;
  if (got != count) {
    LogPrint("QORPackageReadFile: [FAILED] #2");
    return 0;
  }
  return 1;
}

// Gives the bytes from the position to the end. A position or size that cannot be found counts as
// 0, so callers cannot tell that from the end of the data.
DWORD PackageRemaining(QORPackageFile* package) {
  if (PackageInMemory(package)) return package->position < package->size ? package->size - package->position : 0;
  DWORD current = VFSSetFilePointer(package->storage, 1, 0);
  DWORD end = VFSGetFileSize(package->storage);
  if (current == INVALID_SET_FILE_POINTER || end == INVALID_FILE_SIZE || current > end) return 0;
  return end - current;
}

// Reads a 4-byte length n and then n bytes: a type character and the path. The caller receives a
// string starting with a backslash and must free it with HeapFree on the process heap. length
// receives n, which counts the type character and need not equal the length of the returned text.
BOOL QORPackageReadPathRecord(QORPackageFile* package, char** path, char type[2], DWORD* length) {
  *path = nullptr;
  type[0] = type[1] = 0;
  uint32_t n = 0;
  if (!QORPackageReadFile(&n, nullptr, package, 4)) return 0;
  // The record must hold its type character and fit in what is left.
  if (n == 0 || n > PackageRemaining(package)) return 0;
  // One slot lies in front of the n record bytes and three zeros behind them, so the path is
  // terminated even when the record carries no terminator.
  char* text = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, static_cast<size_t>(n) + 4));
  if (!text) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (!QORPackageReadFile(text + 1, nullptr, package, n)) {
    HeapFree(GetProcessHeap(), 0, text);
    return 0;
  }
  // text+1 holds the record; its first byte is the type; the slot before it
  // takes the leading backslash when the path lacks one.
  type[0] = text[1];
  char* p = text + 2;
  // The type is saved by now, so its byte can be reused. "Fdir" becomes "\dir" by overwriting the
  // F and moving down one place; "F/dir" has its slash turned and moves down two. Separators
  // further on are left as they are.
  if (*p == '/') *p = '\\';
  if (*p == '\\') {
    std::memmove(text, p, std::strlen(p) + 1);
  } else {
    text[1] = '\\';
    std::memmove(text, text + 1, std::strlen(text + 1) + 1);
  }
  if (length) *length = n;
  *path = text;
  return 1;
}
