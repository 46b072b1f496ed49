// Packages: the container's archive format, the open package record, reading
// and writing.
//
// A package is a 176-byte header followed by a body. The body of a multiple
// package is a sequence of file and folder items; that of a single package is
// one piece of data. The body may be compressed (zlib, level 8) and then
// enciphered (Blowfish CBC, zero initial vector) under the package key text;
// the header's Custom field is enciphered under the same key and serves as the
// password check. All integers are little-endian.
//
// Every length and position taken from a package is checked against the data
// that is really there before it is used.
#pragma once
#include "core/crypto_key.h"

#include <plat/types.h>

#include <cstdint>

struct LLList;

// ---- Format ----

constexpr DWORD kPackageHeaderSize = 176;
constexpr char kPackageMagic[] = "QORPACKAGE";

constexpr LONG QORPKG_TYPE_SINGLE = 0;
constexpr LONG QORPKG_TYPE_MULTIPLE = 1;
constexpr LONG kPackageTypeOpening = -1;  // until a file's header replaces it

constexpr DWORD QORPKG_COMPRESS = 0x2;
constexpr DWORD QORPKG_ENCRYPT = 0x4;
constexpr DWORD QORPKG_TAGGED = 0x8;
constexpr DWORD kPackageFlagTransient = 0x10;            // cleared whenever the header is written
constexpr DWORD QORPKG_ENSUREQORRULES = 0x20000000u;     // text files added must be UTF-8 with a mark
constexpr DWORD kPackageOnFile = 0x40000000u;            // created directly on its file
constexpr DWORD kPackagePasswordIsKey = 0x80000000u;     // creation: the password is a key text

constexpr DWORD QORPKG_FOLDER_RECURSIVE = 0x1;           // AddFolder option
constexpr DWORD kPackageChangeRecursive = 0x80;          // ChangeEntry option: descend into nested packages

// Largest plain body the reader inflates per byte of zlib stream (deflate
// cannot do better than about 1032:1), plus a small allowance.
constexpr uint64_t kInflateMaxRatio = 1032;
constexpr uint64_t kInflateSlack = 1024;

#pragma pack(push, 1)
struct QORPackageHeader {
  char magic[11];       // "QORPACKAGE"
  char uuid[64];        // lower-case GUID text, NUL-padded
  char custom[64];      // Custom text; enciphered with QORPKG_ENCRYPT
  uint8_t zero[5];
  int32_t version;      // 3
  int32_t release;      // 7
  int32_t build;        // 132
  int32_t type;         // QORPKG_TYPE_*
  uint32_t flags;       // low 16 bits stored
  int32_t itemCount;    // file items (1 for a single package)
  double totalSize;     // bytes of all file items' data
};
#pragma pack(pop)
static_assert(sizeof(QORPackageHeader) == kPackageHeaderSize, "package header is 176 bytes");

// ---- The open package ----

struct QORPackageFile;
// Called before an item is added or extracted; the default does nothing and returns 1.
using QORPackageProgress = BOOL (*)(QORPackageFile* package, const char* text, DWORD reserved);

struct QORPackageFile {
  char path[MAX_PATH];         // used in log lines
  alignas(8) QORPackageHeader header;  // Custom is plain after the header check; flags hold the open flags
  HANDLE storage;              // 0 / INVALID_HANDLE_VALUE: body in memory; else the package's file
  BYTE* body;                  // plain body while held in memory
  DWORD size;                  // bytes in the body
  DWORD position;              // cursor
  DWORD capacity;              // bytes allocated for the body
  QORPackageProgress progress;
  void* owner;                 // the script object holding the package
  char key[kKeyTextSize];      // key text (a secret: never logged)
  char custom[65];             // plain Custom text, written into the header on close
  BYTE* extracted;             // data of the last item extracted without a target folder
  LONG extractedSize;
  DWORD extractErrorHandler;   // global-interface-table cookie, 0 when none
  LONG dirty;                  // makes closing write the package back
  LLList* temporaryFiles;      // paths deleted when the package is closed

  // A new record: magic, fresh UUID, version 3.7.132, the type and flags,
  // empty body in memory, an empty temporary-files list. Null when out of memory.
  static QORPackageFile* Create(LONG type, DWORD flags);
  // Destructor and free (null is ignored). The body is wiped before it is freed.
  static void Delete(QORPackageFile* package);
  // Closes the storage, wipes and frees the body and the extracted content,
  // zeroes the key, clears owner, progress and the dirty flag.
  void Wipe();

  // Moves the cursor on by count. A count beyond the end puts the cursor at
  // the end and fails (0), so the next read fails and no position wraps.
  BOOL Skip(DWORD count);
  // Origin 0 begin, 1 current, 2 end (the offset counts back from the end).
  // In memory the position is kept within 0..size and the previous position is
  // returned; with storage the file's new position.
  DWORD Seek(DWORD origin, LONG offset);
  // In memory the size becomes the position; on a file the end of file is set
  // at the cursor; a virtual file fails.
  BOOL Truncate();
};

// The application package (opened by start-up or the loader; never freed by
// its users). Null while there is none.
QORPackageFile* QORGetApplicationPackage();
void QORSetApplicationPackage(QORPackageFile* package);

// The executable branches (attached packages) live with the executable
// resources. Until they are installed, opening or closing an ".exe" package
// fails.
using QORPackageExecutableOpener = QORPackageFile* (*)(const char* executable, const char* password);
using QORPackageExecutableWriter = BOOL (*)(QORPackageFile* package);
void QORSetPackageExecutableHooks(QORPackageExecutableOpener opener, QORPackageExecutableWriter writer);

// ---- Keys and header ----

// Sets the key text: a negative length takes the password as the key text
// unchanged (a longer text than 64 characters is refused, 0); otherwise as
// MakePackageKey. Returns 1.
BOOL QORPackageSetKey(QORPackageFile* package, const char* password, LONG length);

// Checks the magic and, with QORPKG_ENCRYPT, deciphers the Custom field in
// place and requires plain text; keeps the plain Custom text in the record.
BOOL QORPackageCheckHeader(QORPackageFile* package, const char* keyText);
// The 176 bytes to store: low 16 bits of the flags, flag 0x10 cleared; a single
// package has flag 8 cleared, item count 1 and the plain size as total; the
// Custom field holds the record's Custom text zero-padded, enciphered with
// QORPKG_ENCRYPT.
BOOL QORPackageBuildHeader(QORPackageFile* package, DWORD plainSize, const char* keyText, DWORD flags,
                           QORPackageHeader* out);
// Builds the header and writes it at offset 0 of file. Also drops the high
// flag bits from the record.
BOOL QORPackageWriteHeader(QORPackageFile* package, DWORD plainSize, const char* keyText, DWORD flags, HANDLE file);

// ---- Body encodings ----
// Each takes a process-heap block of *length bytes, frees (and wipes) it in
// every case and returns a new block with *length set, or null.

// [32-bit plain length][zlib stream at level 8].
BYTE* QORPackageCompressData(BYTE* body, DWORD* length, QORPackageFile* package, const char* keyText);
// [32-bit length][data zero-padded by 1 to 8 bytes, Blowfish CBC].
BYTE* QORPackageEncryptData(BYTE* body, DWORD* length, QORPackageFile* package, const char* keyText);
// Compress (flag 2), then encipher (flag 4).
BYTE* QORPackageEncodeBody(BYTE* body, DWORD* length, QORPackageFile* package, const char* keyText, DWORD flags);
// Deciphers an enciphered block (package may be null: no log names it).
BYTE* QORPackageDecompressData(const char* keyText, BYTE* block, DWORD* length, QORPackageFile* package);
// Inflates a compressed block.
BYTE* QORPackageInflateData(DWORD* length, QORPackageFile* package, BYTE* block);
// Decipher (flag 4), then inflate (flag 2).
BYTE* QORPackageDecodeBody(BYTE* block, DWORD* length, const char* keyText, QORPackageFile* package, DWORD flags);

// The stored image: the encoded body with the header in front. A new heap block
// (free with HeapFree) and its size, or null.
BYTE* QORPackageBuildImage(QORPackageFile* package, DWORD* size);

// ---- Opening and reading ----

// An empty path gives the application package; an ".exe" its attached package;
// any other path is opened, its header checked and its body loaded into memory.
// A negative passwordLength takes the password as the key text.
QORPackageFile* QORPackageOpen(const char* path, const char* password, QORPackageProgress progress,
                               LONG passwordLength);
// Why the last QORPackageOpen on this thread failed, in a few words ("" after
// a success). Directories, pipes and devices are refused without being opened.
const char* QORPackageLastOpenError();
// Loads the body from file (after the header) or from input (inputSize bytes)
// and decodes it by flags. The body is then held in memory.
BOOL QORPackagePrepareContents(QORPackageFile* package, const BYTE* input, DWORD flags, DWORD inputSize, HANDLE file);
// count bytes at the cursor into destination; 0 when fewer are left.
BOOL QORPackageReadFile(void* destination, DWORD* read, QORPackageFile* package, DWORD count);
// Reads a path record: *path is a new heap text (HeapFree) with a leading
// backslash, type receives the type character and a NUL, *length the record's
// length. 0 when the record cannot be read; when no memory could be had for
// it, the last error is ERROR_NOT_ENOUGH_MEMORY.
BOOL QORPackageReadPathRecord(QORPackageFile* package, char** path, char type[2], DWORD* length);

// ---- Writing ----

// Flags QORPKG_*; with kPackageOnFile the package is created on its file,
// otherwise held in memory until closed.
QORPackageFile* QORPackageCreate(DWORD flags, const char* path, LONG type, const char* password);
// Writes count bytes at the cursor (in memory: inserts). Sets the dirty flag.
BOOL QORPackageWriteFile(DWORD count, QORPackageFile* package, const void* source);
// Type text "1" (file) or "0" (folder).
BOOL QORPackageAddRelativePath(QORPackageFile* package, const char* path, const char* type);
BOOL QORPackageAddData(QORPackageFile* package, const char* path, const char* type, const void* data, DWORD length);
BOOL QORPackageAddFolderItem(QORPackageFile* package, const char* path);
BOOL QORPackageAddFile(QORPackageFile* package, const char* path, const char* source);
BOOL QORPackageAddFolder(QORPackageFile* package, const char* path, const char* folder, const char* pattern,
                         DWORD options);
// 0 on success (also when nothing matched); else a result code (1, 2, 3, 6, 7,
// 8, 10, 21 for a package on a file).
LONG QORPackageChangeEntry(QORPackageFile* package, const char* path, const void* data, DWORD length, DWORD options);
// Encodes and writes the package back when it was changed (or force is set);
// output is used for a package held in memory when given. The record stays
// allocated (except the application package, which is wiped).
BOOL QORPackageClose(QORPackageFile* package, HANDLE output, BOOL force);
