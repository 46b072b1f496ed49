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
