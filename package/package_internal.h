// Helpers shared by the package reader and writer.
#pragma once
#include "package/package.h"

#include <atomic>
#include <cstddef>

// A process-heap block of size bytes (not zeroed), or null.
BYTE* PackageAllocBlock(size_t size);
// Overwrites the first wipe bytes with zero, then frees (null is ignored).
void PackageFreeBlock(BYTE* block, size_t wipe);
// The body is held in memory (no storage handle).
bool PackageInMemory(const QORPackageFile* package);
// Bytes between the cursor and the end of the body or the storage file.
DWORD PackageRemaining(QORPackageFile* package);

extern std::atomic<QORPackageExecutableWriter> gPackageExeWriter;

// Owners for the error paths: an exhausted heap may also throw
// std::bad_alloc half way, and what was taken goes back all the same.
struct PackageBlockOwner {
  BYTE* block = nullptr;
  size_t wipe = 0;
  PackageBlockOwner() = default;
  PackageBlockOwner(BYTE* b, size_t w) : block(b), wipe(w) {}
  PackageBlockOwner(const PackageBlockOwner&) = delete;
  PackageBlockOwner& operator=(const PackageBlockOwner&) = delete;
  ~PackageBlockOwner() { PackageFreeBlock(block, wipe); }
  BYTE* Release() {
    BYTE* b = block;
    block = nullptr;
    return b;
  }
};
struct PackageRecordOwner {
  QORPackageFile* package = nullptr;
  explicit PackageRecordOwner(QORPackageFile* p) : package(p) {}
  PackageRecordOwner(const PackageRecordOwner&) = delete;
  PackageRecordOwner& operator=(const PackageRecordOwner&) = delete;
  ~PackageRecordOwner() { QORPackageFile::Delete(package); }
  QORPackageFile* Release() {
    QORPackageFile* p = package;
    package = nullptr;
    return p;
  }
};
